// The mapping's part of a processing pass: everything between reading the controller
// and sending the light report. In order: the MIDI input and its mappings, the warp
// buttons, play/record, joystick and crossfader, tracks, macros, the MIDI-driven
// light modes, and both scratch rings with their release events and ring lights.
//
// Runs on the processing thread only, against the live mapping; allocates nothing and
// blocks only in the MIDI sends.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/device/DM2Device.h"
#include "bridge/mapping/mapping.h"
#include "bridge/mapping/prevstate.h"
#include "bridge/midi/midiport.h"

namespace korvex {

// What one pass works on besides the previous-state record.
struct PassContext {
  MidiPort& midi;
  mapping_t& mapping;
  std::atomic<int>& clockrunning;
  bool noteoff;    // releases of "key" events as note-offs
  msclock_t now;   // the millisecond clock at this pass
};

// Runs the mapping for one controller state and composes the two light bytes
// (lights[0] left ring, lights[1] right ring; both start at 0). Does not clear the
// first-pass flag: the caller does that after the light report.
void mappingPass(const PassContext& ctx, PrevState& prev, const DM2State& state, std::uint32_t lights[2]);

}  // namespace korvex
