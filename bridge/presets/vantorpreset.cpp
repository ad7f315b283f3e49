#include "bridge/presets/vantorpreset.h"

#include <string>

namespace korvex {

namespace {

// A plain note on the default virtual channel (MIDI channel 1).
button_t note(const std::string& name, int key) {
  button_t b;
  setName(b.multiname, name);
  b.type = kind_t::single;
  b.mode = evmode_t::key;
  b.key = key;
  b.controller = key;  // not sent in note mode; kept equal so the editor shows one number
  return b;
}

parameter_t controller(const std::string& name, int number, int minvalue = 0, int maxvalue = 127) {
  parameter_t p;
  setName(p.multiname, name);
  p.type = kind_t::single;
  p.mode = parmode_t::ctrl;
  p.controller = number;
  p.minvalue = minvalue;
  p.maxvalue = maxvalue;
  return p;
}

// The joystick's axes keep the default banks (three entries each, switched by the
// warp buttons), with the controllers of the looper's effects: bank 1 deck A, bank 2
// both decks, bank 3 deck B. The range runs from 127 down to 0 so that right and up
// give the high values.
void effectAxis(parameter_t& axis, const char* name, int firstController) {
  axis = controller(name, firstController);
  axis.type = kind_t::multi;
  axis.multi.clear();
  for (int i = 0; i < 3; ++i) {
    multiparam_t e;
    setName(e.name, "bank " + std::to_string(i + 1));
    e.parameter = controller("", firstController + i, 127, 0);
    axis.multi.push_back(e);
  }
}

}  // namespace

mapping_t vantorPreset() {
  mapping_t m;
  resetMapping(m);  // one virtual channel on MIDI channel 1, the warp buttons' bank switching

  for (int side = 0; side < 2; ++side) {
    scratch_t& s = m.scratch[side];
    s.scratch = controller(side == 0 ? "A jog" : "B jog", 12 + side);
    s.invert = false;
    // The jog wheel reacts to the direction of change, so the ring turns endlessly.
    s.mode = scratchmode_t::overflow;
    s.sens = sens_t::high;
    s.enable_relevent = false;
  }

  m.playrec.mode = playrecmode_t::button;
  m.playrec.button[0] = note("stop", 0);
  m.playrec.button[1] = note("restart", 1);
  m.playrec.button[2] = note("next track", 2);

  effectAxis(m.joy.axis[0], "joy X", 7);  // delay amount
  effectAxis(m.joy.axis[1], "joy Y", 1);  // filter

  m.fader.mode = fadermode_t::button;
  m.fader.fader = controller("delay time", 10);
  m.fader.a = note("deck A", 38);
  m.fader.b = note("deck B", 39);

  m.tracks.mode = trackmode_t::button;
  for (int t = 0; t < 16; ++t) {
    const int side = t / 8, loop = loopPointOfPad(t % 8);
    m.tracks.track[t] = note(std::string(side == 0 ? "A" : "B") + " loop " + std::to_string(loop + 1),
                             60 + 8 * side + loop);
  }
  m.tracks.button[0] = note("shift L", 80);
  m.tracks.button[1] = note("shift R", 80);
  m.tracks.button[2] = note("shift", 80);

  m.macro.mode = macromode_t::button;
  for (int i = 0; i < 4; ++i) {
    m.macro.button[i] = note("FX " + std::to_string(i + 1), 40 + i);
    m.macro.macro[i] = trackmacro_t{};
  }

  // Each ring lights the pad of the loop point last chosen on its deck, and shows the
  // ring's position while it turns.
  for (lights_t& l : m.lights) {
    l.mode = lightmode_t::tracklast;
    l.showringquick = true;
  }

  resolveMapping(m);
  return m;
}

}  // namespace korvex
