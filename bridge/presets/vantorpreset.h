// The mapping that plays the looper from the DM2 ("vantor.dm2"), built here in code so
// that the committed file and this model never drift apart: the file is written from
// it by the bridge's own writer, and a test compares the two.
//
// Everything goes out on MIDI channel 1, as the looper reads it:
//   left ring's eight pads    notes 60-67, deck A's loop points 1-8 (with Shift 9-16)
//   right ring's eight pads   notes 68-75, deck B's loop points
//                             (clockwise from the top pad, like a clock face; a pad
//                             sends its note when pressed and nothing when let go)
//   Stop / Play / Rec         notes 0 / 1 / 2: stop, restart at the loop point (Shift:
//                             speed back to normal), next track (Shift: previous)
//   left lock, Solo, right lock   note 80: Shift, under either hand and in the middle
//   A / B                     notes 38 / 39: select deck A / B and cut the FX sample
//                             (Shift: loop mode of that deck)
//   macro 1-4                 notes 40-43: FX samples of the bank (Shift: choose bank)
//   left / right ring         controllers 12 / 13: jog wheels, clockwise up (Shift: speed)
//   joystick X                delay amount, controllers 7 / 8 / 9 (deck A / both / B);
//                             63 at rest, where the echo is off
//   joystick Y                filter, controllers 1 / 2 / 3 (deck A / both / B), from
//                             the centre: 0 (open) at rest, 127 (closed) pushed down
//   warp 1 / 2 / 3            point the joystick at deck A / both decks / deck B
//   crossfader                delay time of both decks, controller 10
#pragma once

#include "bridge/mapping/mapping.h"

namespace korvex {

mapping_t vantorPreset();

// The looper's loop point (0-7) that the pad at ring position `bit` (the controller's
// order: upper-left, left, lower-left, lower, lower-right, right, upper right, upper)
// selects: clockwise from the top pad.
constexpr int loopPointOfPad(int bit) { return 7 - bit; }

}  // namespace korvex
