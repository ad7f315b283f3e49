// What the processing thread remembers from one pass to the next: the last state sent
// for every edge-executed control, the play/record state machine, the track latches,
// the macro timing, the last continuous values sent and the incoming MIDI tables the
// lights read. Created when the thread starts and owned by it alone.
#pragma once

#include <cstdint>

namespace korvex {

// Readings of the millisecond clock. The clock may wrap: only differences are
// meaningful, and they are taken as signed 32-bit values.
using msclock_t = std::uint32_t;
inline msclock_t msClock(long long ms) { return static_cast<msclock_t>(ms); }
inline std::int32_t msSince(msclock_t now, msclock_t then) { return static_cast<std::int32_t>(now - then); }

// Rows of the incoming MIDI tables: one per channel, and one for "any channel".
inline constexpr int kAnyChannelRow = 16;

struct PrevState {
  int firstpass = 1;  // every control counts as changed while set

  // buttons
  bool warp[3] = {};          // warp button 1..3
  bool playrecbutton[3] = {}; // stop, play, record (individual buttons)
  bool playstate = false;     // "playrec" state machine
  bool recstate = false;
  bool fadera = false;        // crossfader A and B (button mode)
  bool faderb = false;
  bool trackpressed[16] = {}; // raw bit at the previous pass
  bool tracklatch[16] = {};   // latched by a lock button (mix mode)
  bool trackoutput[16] = {};  // last on/off state executed
  int lasttrack[2] = {-1, -1};
  bool locksolo[3] = {};      // left lock, right lock, solo (button mode)
  bool lockheld[2] = {};      // left, right lock at the previous pass (mix mode)
  bool macropressed[4] = {};  // macro 1..4
  msclock_t macrotime[4] = {};

  // continuous controls: the last value executed (-1 before the first pass)
  float joyx = -1.0f;
  float joyy = -1.0f;
  float crossfader = -1.0f;
  msclock_t ringmotion[2] = {};  // when each ring last moved
  bool ringmoved[2] = {};        // whether it has moved at all since the thread started

  // incoming MIDI: last controller value and note velocity per channel, row 16 for
  // the last value on any channel
  int inctrl[17][128] = {};
  int innote[17][128] = {};
};

}  // namespace korvex
