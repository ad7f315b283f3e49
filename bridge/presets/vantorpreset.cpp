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
// both decks, bank 3 deck B.
//   X, the delay amount: the range runs from 127 down to 0, so that with X inverted
//     the right gives 127 (a filtered echo), the left 0 (a plain echo) and the centre
//     63, where the looper's echo is off.
//   Y, the filter: from the centre, so that the stick at rest (it springs back) sends
//     0, the filter open; pushed down it rises to 127, the filter closed; pushed up it
//     stays open.
void effectAxis(parameter_t& axis, const char* name, int firstController, parmode_t mode, int minvalue,
                int maxvalue) {
  axis = controller(name, firstController);
  axis.type = kind_t::multi;
  axis.multi.clear();
  for (int i = 0; i < 3; ++i) {
    multiparam_t e;
    setName(e.name, "bank " + std::to_string(i + 1));
    e.parameter = controller("", firstController + i, minvalue, maxvalue);
    e.parameter.mode = mode;
    axis.multi.push_back(e);
  }
}

// A redefinition of the multi-event `target` to its entry `entry`.
button_t choose(const std::string& target, const char* entry) {
  button_t b;
  b.mode = evmode_t::event;
  setName(b.eventname, target);
  setName(b.eventtarget, entry);
  return b;
}

multievent_t entry(const char* name, const button_t& b) {
  multievent_t e;
  setName(e.name, name);
  e.button = b;
  return e;
}

// A pad that sends its note when pressed and nothing when let go. The looper chooses
// a loop point on a release as on a press, so a release must not reach it: letting go
// with Shift changed would choose another loop point, and the release that a starting
// bridge sends for every pad at rest would move the decks' loops.
//
// Built from the bridge's redefinitions: the pad runs, in order,
//   1. "play" chosen: the note entry of the pad's own multi-event becomes active,
//   2. "rest" chosen: its silent entry becomes active too,
//   3. the multi-event, which runs its active entries.
// On a press both entries are active and the note sounds. On a release, (1) finds the
// silent entry still held and drops the note entry, so only the silent one runs; (2)
// leaves it latched. On the first pass (only releases) the same order ends with the
// silent entry alone. The silent entry is a redefinition of nothing.
button_t silentReleasePad(const std::string& name, int key) {
  const std::string target = name + " note";
  button_t pad;
  pad.type = kind_t::multi;
  pad.multimode = multimode_t::all;
  setName(pad.multiname, name);
  pad.mode = evmode_t::key;
  pad.key = key;
  pad.controller = key;
  button_t sound;
  sound.type = kind_t::multi;
  sound.multimode = multimode_t::one;
  setName(sound.multiname, target);
  sound.mode = evmode_t::key;
  sound.key = key;
  sound.controller = key;
  button_t nothing;  // a redefinition without a target does nothing
  nothing.mode = evmode_t::event;
  sound.multi = {entry("rest", nothing), entry("play", note("", key))};
  pad.multi = {entry("choose play", choose(target, "play")), entry("choose rest", choose(target, "rest")),
               entry("sound", sound)};
  return pad;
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

  effectAxis(m.joy.axis[0], "joy X", 7, parmode_t::ctrl, 127, 0);  // delay amount
  effectAxis(m.joy.axis[1], "joy Y", 1, parmode_t::half, 0, 127);  // filter

  m.fader.mode = fadermode_t::button;
  m.fader.fader = controller("delay time", 10);
  m.fader.a = note("deck A", 38);
  m.fader.b = note("deck B", 39);

  m.tracks.mode = trackmode_t::button;
  for (int t = 0; t < 16; ++t) {
    const int side = t / 8, loop = loopPointOfPad(t % 8);
    m.tracks.track[t] = silentReleasePad(std::string(side == 0 ? "A" : "B") + " loop " + std::to_string(loop + 1),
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
