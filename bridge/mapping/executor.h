// The one executor of the mapping: an event (button_t) on a press or release, a
// parameter (parameter_t) at an absolute value, and a scratch ring's parameter moved by
// a relative motion. Every on/off input (buttons, ring release events, incoming notes)
// and every continuous input (axes, fader, rings, incoming controllers) ends here.
//
// Runs on the processing thread only. Executing changes the live mapping's runtime
// state (multi-event entries, cycle positions, the virtual-channel table, ring
// positions) and the clock-running flag; it allocates nothing.
#pragma once

#include <atomic>
#include <climits>

#include "bridge/mapping/mapping.h"
#include "bridge/midi/midiport.h"

namespace korvex {

class Executor {
 public:
  // executeRing's answer when a multi-parameter ran no entry: no position to show.
  static constexpr int kNoPosition = INT_MIN;
  // Ring positions run 0 ... kRingRange.
  static constexpr int kRingRange = 3000;

  // noteoff: releases of "key" events are note-offs (true) or note-ons with
  // velocity 0 (false).
  Executor(MidiPort& midi, mapping_t& mapping, std::atomic<int>& clockrunning, bool noteoff)
      : midi_(midi), mapping_(mapping), clockrunning_(clockrunning), noteoff_(noteoff) {}

  void executeEvent(button_t& event, bool pressed);
  // x in -1.0 ... +1.0.
  void executeParameter(parameter_t& parameter, float x);
  // Moves the ring's parameter by d (after sensitivity). Returns the position for the
  // lights: |position| for the absolute forms, -position for the offset form, or
  // kNoPosition when nothing ran.
  int executeRing(parameter_t& parameter, int d, const scratch_t& scratch);

  // The MIDI channel a virtual channel maps to now (index out of range: channel 0).
  int midiChannel(int vchannel) const;

 private:
  void redefine(button_t& event, int state);
  void sendSingleEvent(button_t& event, bool pressed);
  int ringSingle(parameter_t& p, int d, const scratch_t& scratch);

  MidiPort& midi_;
  mapping_t& mapping_;
  std::atomic<int>& clockrunning_;
  bool noteoff_;
};

// The range rule of a ring's mode, applied to a position (and, for "reflect", its
// direction).
void applyRingRange(scratchmode_t mode, int& position, int& direction);

}  // namespace korvex
