/*
 * Checks the mapping record as a whole. The default table is tested field by field, and
 * mappingEqual is checked to see stored fields but not runtime state. copyMapping and assignment
 * are checked to make deep copies whose redefinition pointers point into the copy. linkMapping is
 * checked for what it resolves: virtual channels out of range, redefinition targets by name, and
 * the reset of multi states and cycle positions. The lookups findMulti and multiNames are checked
 * for which items they visit, in what order, and which match wins.
 */
#include "bridge/mapping/mapping.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvex;

namespace {

// Turns a char array or pointer into std::string, so that EXPECT_EQ compares text rather than
// addresses.
std::string str(const char* s) { return s; }

// Resolved by default, so the redefinition pointers are set. Tests that feed linkMapping or
// compare against a plain reset pass false.
mapping_t defaults(bool resolved = true) {
  mapping_t m;
  resetMapping(m);
  if (resolved) resolveMapping(m);
  return m;
}

// One row of the default table for a single key event: name, note, controller.
struct KeyRow {
  const char* what;
  const button_t& (*get)(const mapping_t&);
  const char* name;
  int key;
  int controller;
};

}  // namespace

// Every row must be a single key event with its own note and controller, on value 127, off value
// 0, virtual channel 0 and an empty entry list. play and rec appear twice (as states and as
// buttons) with the same note and controller.
TEST(DefaultMapping, SingleKeyEventsMatchTheTable) {
  const mapping_t m = defaults();
  const KeyRow rows[] = {
      {"play state", [](const mapping_t& x) -> const button_t& { return x.playrec.play; }, "playevent", 44, 24},
      {"record state", [](const mapping_t& x) -> const button_t& { return x.playrec.rec; }, "recevent", 45, 25},
      {"stop", [](const mapping_t& x) -> const button_t& { return x.playrec.button[0]; }, "stop", 43, 23},
      {"play", [](const mapping_t& x) -> const button_t& { return x.playrec.button[1]; }, "play", 44, 24},
      {"rec", [](const mapping_t& x) -> const button_t& { return x.playrec.button[2]; }, "rec", 45, 25},
      {"fader A", [](const mapping_t& x) -> const button_t& { return x.fader.a; }, "fader A", 38, 14},
      {"fader B", [](const mapping_t& x) -> const button_t& { return x.fader.b; }, "fader B", 39, 15},
      {"left lock", [](const mapping_t& x) -> const button_t& { return x.tracks.button[0]; }, "L lock", 50, 30},
      {"right lock", [](const mapping_t& x) -> const button_t& { return x.tracks.button[1]; }, "R lock", 51, 31},
      {"solo", [](const mapping_t& x) -> const button_t& { return x.tracks.button[2]; }, "solo", 52, 32},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const button_t& b = r.get(m);
    EXPECT_EQ(b.type, kind_t::single);
    EXPECT_EQ(b.mode, evmode_t::key);
    EXPECT_EQ(str(b.multiname), r.name);
    EXPECT_EQ(b.key, r.key);
    EXPECT_EQ(b.controller, r.controller);
    EXPECT_EQ(b.onvalue, 127);
    EXPECT_EQ(b.offvalue, 0);
    EXPECT_EQ(b.vchannel, 0);
    EXPECT_TRUE(b.multi.empty());
  }
  EXPECT_EQ(m.playrec.mode, playrecmode_t::playrec);
  EXPECT_EQ(m.fader.mode, fadermode_t::trafo);
  EXPECT_EQ(m.tracks.mode, trackmode_t::mix);
  EXPECT_EQ(m.macro.mode, macromode_t::mix);
}

// Side 0 uses controller 12 and side 1 uses controller 13. Each ring's release event uses the
// ring's controller with on and off values of 0. Its key is the side's 42 or 43.
TEST(DefaultMapping, ScratchRings) {
  const mapping_t m = defaults();
  struct Row {
    const char* name;
    const char* rel;
    int controller;
    int key;
  } rows[] = {{"L scratch", "L scratch rel", 12, 42}, {"R scratch", "R scratch rel", 13, 43}};
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    const scratch_t& s = m.scratch[side];
    EXPECT_EQ(str(s.scratch.multiname), rows[side].name);
    EXPECT_EQ(s.scratch.type, kind_t::single);
    EXPECT_EQ(s.scratch.mode, parmode_t::ctrl);
    EXPECT_EQ(s.scratch.controller, rows[side].controller);
    EXPECT_EQ(s.scratch.minvalue, 0);
    EXPECT_EQ(s.scratch.maxvalue, 127);
    EXPECT_FALSE(s.scratch.inc);
    EXPECT_EQ(s.scratch.vchannel, 0);
    EXPECT_EQ(s.scratch.position, 0);
    // The runtime fields start at position 0, direction +1 and last_move -1.
    EXPECT_EQ(s.scratch.direction, 1);
    EXPECT_FALSE(s.invert);
    EXPECT_EQ(s.mode, scratchmode_t::limit);
    EXPECT_EQ(s.sens, sens_t::normal);
    EXPECT_FALSE(s.enable_relevent);
    EXPECT_EQ(s.rel_delay, 20);
    EXPECT_EQ(s.last_move, -1);
    EXPECT_EQ(str(s.relevent.multiname), rows[side].rel);
    EXPECT_EQ(s.relevent.type, kind_t::single);
    EXPECT_EQ(s.relevent.mode, evmode_t::ctrl);
    EXPECT_EQ(s.relevent.controller, rows[side].controller);
    EXPECT_EQ(s.relevent.onvalue, 0);
    EXPECT_EQ(s.relevent.offvalue, 0);
    EXPECT_EQ(s.relevent.key, rows[side].key);
  }
}

// Both axes are multis of three banks, and each bank is its own controller parameter. Note that
// joy X itself is in bend mode with controller 7, while its banks are controller mode on 7, 8 and
// 9.
TEST(DefaultMapping, JoystickAndFader) {
  const mapping_t m = defaults();
  struct Row {
    const char* name;
    int controller;
    parmode_t mode;
    int banks[3];
  } rows[] = {{"joy X", 7, parmode_t::bend, {7, 8, 9}}, {"joy Y", 1, parmode_t::ctrl, {1, 2, 3}}};
  for (int a = 0; a < 2; ++a) {
    SCOPED_TRACE(rows[a].name);
    const parameter_t& p = m.joy.axis[a];
    EXPECT_EQ(str(p.multiname), rows[a].name);
    EXPECT_EQ(p.type, kind_t::multi);
    EXPECT_EQ(p.controller, rows[a].controller);
    EXPECT_EQ(p.mode, rows[a].mode);
    ASSERT_EQ(p.multi.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(str(p.multi[i].name), "bank " + std::to_string(i + 1));
      EXPECT_EQ(p.multi[i].parameter.type, kind_t::single);
      EXPECT_EQ(p.multi[i].parameter.mode, parmode_t::ctrl);
      EXPECT_EQ(p.multi[i].parameter.controller, rows[a].banks[i]);
      EXPECT_EQ(p.multi[i].parameter.minvalue, 0);
      EXPECT_EQ(p.multi[i].parameter.maxvalue, 127);
      // A state of 2 is latched and 0 is inactive, so only the first bank of each axis starts
      // active.
      EXPECT_EQ(p.multi[i].state, i == 0 ? 2 : 0);
    }
  }
  EXPECT_EQ(str(m.fader.fader.multiname), "Fader");
  EXPECT_EQ(m.fader.fader.type, kind_t::single);
  EXPECT_EQ(m.fader.fader.controller, 10);
  EXPECT_EQ(m.fader.fader.minvalue, 0);
  EXPECT_EQ(m.fader.fader.maxvalue, 127);
}

// Warp i is an all-mode multi on controller 19 + i and key 39 + i (warp 1 uses 20 and 40). Its two
// entries redefine joy X and joy Y to "bank i", which resolves to that axis with index i - 1.
TEST(DefaultMapping, WarpButtonsRedefineTheJoystick) {
  mapping_t m = defaults();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const button_t& w = m.warp.button[i - 1];
    EXPECT_EQ(str(w.multiname), "warp " + std::to_string(i));
    EXPECT_EQ(w.type, kind_t::multi);
    EXPECT_EQ(w.multimode, multimode_t::all);
    EXPECT_EQ(w.mode, evmode_t::key);
    EXPECT_EQ(w.controller, 19 + i);
    EXPECT_EQ(w.key, 39 + i);
    ASSERT_EQ(w.multi.size(), 2u);
    const char* axes[2] = {"joy X", "joy Y"};
    for (int e = 0; e < 2; ++e) {
      const multievent_t& entry = w.multi[e];
      EXPECT_EQ(str(entry.name), "warp bank " + std::to_string(i));
      EXPECT_EQ(entry.button.mode, evmode_t::event);
      EXPECT_EQ(str(entry.button.eventname), axes[e]);
      EXPECT_EQ(str(entry.button.eventtarget), "bank " + std::to_string(i));
      // resolved: the joystick axis, entry i-1
      EXPECT_EQ(entry.button.target_param, &m.joy.axis[e]);
      EXPECT_EQ(entry.button.target_event, nullptr);
      EXPECT_EQ(entry.button.target_index, i - 1);
    }
  }
}

// Track t, bank j sends key 60 + t + 16 * j and controller 64 + t + 16 * j. For example, track 3,
// bank 2 (j = 1) gives key 79 and controller 83.
TEST(DefaultMapping, TracksAndMacros) {
  mapping_t m = defaults();
  const char* names[16] = {"L upper-left", "L left", "L lower-left", "L lower", "L lower-right", "L right",
                           "L upper right", "L upper", "R upper-left", "R left", "R lower-left", "R lower",
                           "R lower-right", "R right", "R upper right", "R upper"};
  for (int t = 0; t < 16; ++t) {
    SCOPED_TRACE(t);
    const button_t& b = m.tracks.track[t];
    EXPECT_EQ(str(b.multiname), names[t]);
    EXPECT_EQ(b.type, kind_t::multi);
    EXPECT_EQ(b.multimode, multimode_t::one);
    EXPECT_EQ(b.key, 60 + t);
    EXPECT_EQ(b.controller, 64 + t);
    ASSERT_EQ(b.multi.size(), 4u);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(str(b.multi[j].name), "bank " + std::to_string(j + 1));
      EXPECT_EQ(b.multi[j].button.type, kind_t::single);
      EXPECT_EQ(b.multi[j].button.mode, evmode_t::key);
      EXPECT_EQ(b.multi[j].button.key, 60 + t + 16 * j);
      EXPECT_EQ(b.multi[j].button.controller, 64 + t + 16 * j);
      EXPECT_EQ(b.multi[j].button.onvalue, 127);
      EXPECT_EQ(b.multi[j].state, j == 0 ? 2 : 0);
    }
  }
  // Macro i has one entry per track, and each entry redefines that track to "bank i". Resolution
  // points each entry at &m.tracks.track[t] with index i - 1.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const button_t& b = m.macro.button[i - 1];
    EXPECT_EQ(str(b.multiname), "macro " + std::to_string(i));
    EXPECT_EQ(b.type, kind_t::multi);
    EXPECT_EQ(b.multimode, multimode_t::all);
    EXPECT_EQ(b.mode, evmode_t::key);
    EXPECT_EQ(b.controller, 25 + i);
    EXPECT_EQ(b.key, 45 + i);
    ASSERT_EQ(b.multi.size(), 16u);
    for (int t = 0; t < 16; ++t) {
      EXPECT_EQ(str(b.multi[t].name), "set bank " + std::to_string(i));
      EXPECT_EQ(str(b.multi[t].button.eventname), names[t]);
      EXPECT_EQ(str(b.multi[t].button.eventtarget), "bank " + std::to_string(i));
      EXPECT_EQ(b.multi[t].button.target_event, &m.tracks.track[t]);
      EXPECT_EQ(b.multi[t].button.target_index, i - 1);
    }
    // No macro starts with a track latched.
    for (int t = 0; t < 16; ++t) EXPECT_FALSE(m.macro.macro[i - 1].track[t]);
  }
}

// There is one virtual channel, which sends on MIDI channel 0. There are no input mappings and no
// thru. The left ring's notes are 41..48 and the right ring's are 51..58, on any channel (midich
// -1).
TEST(DefaultMapping, ChannelsInputAndLights) {
  const mapping_t m = defaults();
  EXPECT_EQ(m.vchannel.nchannels, 1);
  EXPECT_EQ(m.vchannel.ch[0].cto, 0);
  EXPECT_EQ(str(m.vchannel.ch[0].name), "Default");
  EXPECT_TRUE(m.midiin.map.empty());
  EXPECT_EQ(m.midiin.thru_mode, thrumode_t::none);
  const int firstNote[2] = {41, 51};
  for (int side = 0; side < 2; ++side) {
    const lights_t& l = m.lights[side];
    EXPECT_EQ(l.mode, lightmode_t::dm2);
    EXPECT_EQ(l.midictrl, 1);
    EXPECT_EQ(l.midich, -1);
    EXPECT_FALSE(l.showringquick);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(l.midibutton[k], firstNote[side] + k);
  }
}

// After a reset, lists that had grown or been added go back to their default sizes, and the
// channel count returns to 1. The result must match a fresh, unresolved default mapping.
TEST(DefaultMapping, ResetFreesWhatWasThere) {
  mapping_t m = defaults();
  m.midiin.map.resize(5);
  m.warp.button[0].multi.resize(40);
  m.vchannel.nchannels = 7;
  resetMapping(m);
  EXPECT_TRUE(m.midiin.map.empty());
  EXPECT_EQ(m.warp.button[0].multi.size(), 2u);
  EXPECT_EQ(m.vchannel.nchannels, 1);
  EXPECT_TRUE(mappingEqual(m, defaults(false)));
}

// ---------------------------------------------------------------------------

TEST(MappingEquality, StoredFieldsCountRuntimeFieldsDoNot) {
  // The first nine changes touch stored fields, so the mappings must differ. The rest touch
  // runtime state, or a channel slot at or above nchannels, so the mappings must still compare
  // equal. Each case is checked in both argument orders so that a one-sided comparison shows up.
  const mapping_t base = defaults();
  struct Case {
    const char* what;
    void (*change)(mapping_t&);
    bool equal;
  } cases[] = {
      {"a vchannel event's cto", [](mapping_t& m) { m.tracks.track[3].multi[2].button.cto = 5; }, false},
      {"a virtual channel's cto", [](mapping_t& m) { m.vchannel.ch[0].cto = 9; }, false},
      {"an entry name", [](mapping_t& m) { setName(m.warp.button[1].multi[0].name, "other"); }, false},
      {"a multi list's length", [](mapping_t& m) { m.joy.axis[1].multi.pop_back(); }, false},
      {"thru mode", [](mapping_t& m) { m.midiin.thru_mode = thrumode_t::all; }, false},
      {"a macro latch", [](mapping_t& m) { m.macro.macro[2].track[15] = true; }, false},
      {"a light note", [](mapping_t& m) { m.lights[1].midibutton[7] = 3; }, false},
      {"old-file showlight", [](mapping_t& m) { m.scratch[0].showlight = true; }, false},
      {"an input mapping", [](mapping_t& m) { m.midiin.map.emplace_back(); }, false},
      {"ring position", [](mapping_t& m) { m.scratch[0].scratch.position = 1500; }, true},
      {"ring direction", [](mapping_t& m) { m.scratch[1].scratch.direction = -1; }, true},
      {"last-move time", [](mapping_t& m) { m.scratch[1].last_move = 1234; }, true},
      {"entry state", [](mapping_t& m) { m.tracks.track[0].multi[0].state = 0; }, true},
      {"cycle position", [](mapping_t& m) { m.warp.button[0].cycle_pos = 1; }, true},
      {"target index", [](mapping_t& m) { m.warp.button[0].multi[0].button.target_index = -1; }, true},
      {"unused channel slot", [](mapping_t& m) { m.vchannel.ch[5].cto = 3; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mapping_t changed = base;
    c.change(changed);
    EXPECT_EQ(mappingEqual(base, changed), c.equal);
    EXPECT_EQ(mappingEqual(changed, base), c.equal);
  }
}

// ---------------------------------------------------------------------------

TEST(MappingCopy, IsDeepAndPointsTargetsIntoTheCopy) {
  // Runtime state, such as a ring position and an entry state, is copied too, even though equality
  // ignores it.
  mapping_t src = defaults();
  src.scratch[0].scratch.position = 777;
  src.tracks.track[2].multi[1].state = 1;
  mapping_t dst;
  copyMapping(dst, src);
  EXPECT_TRUE(mappingEqual(dst, src));
  EXPECT_EQ(dst.scratch[0].scratch.position, 777);
  EXPECT_EQ(dst.tracks.track[2].multi[1].state, 1);
  // redefinitions of the copy reach the copy's own objects
  EXPECT_EQ(dst.warp.button[0].multi[0].button.target_param, &dst.joy.axis[0]);
  EXPECT_EQ(dst.macro.button[3].multi[9].button.target_event, &dst.tracks.track[9]);
  EXPECT_EQ(dst.macro.button[3].multi[9].button.target_index, 3);
  // and the copy owns its lists
  dst.tracks.track[0].multi.clear();
  EXPECT_EQ(src.tracks.track[0].multi.size(), 4u);
  mapping_t assigned;
  assigned = src;
  // After the source is overwritten, the assigned copy's redefinition pointer must still reach its
  // own axis with three entries. So assignment rebinds the targets as well.
  src = mapping_t{};  // the source goes away; the copy stays intact
  EXPECT_EQ(assigned.warp.button[2].multi[1].button.target_param, &assigned.joy.axis[1]);
  EXPECT_EQ(assigned.warp.button[2].multi[1].button.target_param->multi.size(), 3u);
}

// ---------------------------------------------------------------------------

TEST(MappingLink, ReportsWhetherTheRecordChanged) {
  // linkMapping returns true only when the applied record differs from the live one. Linking the
  // same record again therefore returns false.
  mapping_t live = defaults();
  mapping_t same = defaults();
  EXPECT_FALSE(linkMapping(live, same));
  mapping_t other = defaults();
  other.vchannel.ch[0].cto = 4;
  EXPECT_TRUE(linkMapping(live, other));
  EXPECT_EQ(live.vchannel.ch[0].cto, 4);
  EXPECT_FALSE(linkMapping(live, other));
}

// When linking, a virtual channel reference at or above nchannels, or below 0, becomes 0. This
// covers event channels, parameter channels, entries at any depth and a vchannel event's vcfrom.
// With 3 channels, 2 stays valid; after dropping to 2 channels, it no longer does.
TEST(MappingLink, VirtualChannelsOutOfRangeFallBackToZero) {
  mapping_t m = defaults();
  m.vchannel.nchannels = 3;
  m.playrec.play.vchannel = 2;
  m.playrec.rec.vcfrom = 2;
  m.fader.fader.vchannel = 2;
  m.joy.axis[0].multi[1].parameter.vchannel = 2;
  m.tracks.track[5].multi[3].button.vchannel = 2;
  m.warp.button[0].vchannel = -4;
  mapping_t live = defaults();
  linkMapping(live, m);
  EXPECT_EQ(live.playrec.play.vchannel, 2);
  EXPECT_EQ(live.warp.button[0].vchannel, 0);

  // delete the last channel but one: everything above now sends on channel 0
  m.vchannel.nchannels = 2;
  linkMapping(live, m);
  EXPECT_EQ(live.playrec.play.vchannel, 0);
  EXPECT_EQ(live.playrec.rec.vcfrom, 0);
  EXPECT_EQ(live.fader.fader.vchannel, 0);
  EXPECT_EQ(live.joy.axis[0].multi[1].parameter.vchannel, 0);
  EXPECT_EQ(live.tracks.track[5].multi[3].button.vchannel, 0);
}

// An unknown or unusable name clears eventname, keeps the entry text and sets the index to -1. An
// unknown entry keeps the name but clears eventtarget. Only a multi in one mode (or a
// multi-parameter) is a target, so all-mode multis and single events never resolve.
TEST(MappingLink, RedefinitionTargetsResolveOrClear) {
  struct Case {
    const char* what;
    const char* eventname;
    const char* eventtarget;
    const char* wantName;
    const char* wantTarget;
    int wantIndex;
    bool event;  // the target is an event (else a parameter)
  } cases[] = {
      {"event and entry", "R lower", "bank 3", "R lower", "bank 3", 2, true},
      {"parameter and entry", "joy Y", "bank 2", "joy Y", "bank 2", 1, false},
      {"unknown name", "nobody", "bank 1", "", "bank 1", -1, false},
      {"unknown entry", "L left", "bank 9", "L left", "", -1, true},
      {"entry names are case-sensitive", "L left", "Bank 1", "L left", "", -1, true},
      {"an all-mode multi is no target", "warp 1", "warp bank 1", "", "warp bank 1", -1, false},
      {"a single event is no target", "stop", "x", "", "x", -1, false},
      {"empty name", "", "bank 1", "", "bank 1", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An unresolved mapping is linked into an empty live record, so every target comes from this
    // linkMapping call alone.
    mapping_t m = defaults(false);
    button_t& b = m.playrec.button[0];
    b.mode = evmode_t::event;
    setName(b.eventname, c.eventname);
    setName(b.eventtarget, c.eventtarget);
    mapping_t live;
    linkMapping(live, m);
    const button_t& r = live.playrec.button[0];
    EXPECT_EQ(str(r.eventname), c.wantName);
    EXPECT_EQ(str(r.eventtarget), c.wantTarget);
    EXPECT_EQ(r.target_index, c.wantIndex);
    if (str(c.wantName).empty()) {
      EXPECT_EQ(r.target_event, nullptr);
      EXPECT_EQ(r.target_param, nullptr);
    } else if (c.event) {
      ASSERT_NE(r.target_event, nullptr);
      EXPECT_EQ(str(r.target_event->multiname), c.eventname);
      EXPECT_EQ(r.target_param, nullptr);
    } else {
      ASSERT_NE(r.target_param, nullptr);
      EXPECT_EQ(str(r.target_param->multiname), c.eventname);
    }
  }
}

// Linking latches the first entry of every multi and clears the rest, including multis nested
// inside entries. A cycle_pos that is not below the entry count is reset to 0; a valid position,
// such as 1 of 2, is kept.
TEST(MappingLink, FirstEntryOfEveryMultiIsLatchedAndCycleWraps) {
  mapping_t m = defaults();
  for (auto& e : m.tracks.track[7].multi) e.state = 1;
  m.tracks.track[7].multi[0].state = 0;
  m.joy.axis[1].multi[2].state = 2;
  m.joy.axis[1].multi[0].state = 0;
  m.warp.button[1].multimode = multimode_t::cycle;
  m.warp.button[1].cycle_pos = 2;  // not below the entry count (2)
  m.warp.button[2].multimode = multimode_t::cycle;
  m.warp.button[2].cycle_pos = 1;
  // a nested multi-event inside an entry is reset too
  button_t nested = m.tracks.track[0];
  nested.multi[3].state = 2;
  m.tracks.track[1].multi[0].button = nested;
  mapping_t live;
  linkMapping(live, m);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(live.tracks.track[7].multi[j].state, j == 0 ? 2 : 0);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(live.joy.axis[1].multi[j].state, j == 0 ? 2 : 0);
  EXPECT_EQ(live.warp.button[1].cycle_pos, 0);
  EXPECT_EQ(live.warp.button[2].cycle_pos, 1);
  const button_t& n = live.tracks.track[1].multi[0].button;
  for (int j = 0; j < 4; ++j) EXPECT_EQ(n.multi[j].state, j == 0 ? 2 : 0);
}

// Only the half of an input mapping that its mode uses is resolved. In key mode, the button's
// channel 5 drops to 0 and its redefinition resolves ("L upper" is track 7, "bank 4" is index 3),
// while the parameter's channel stays 5. Ctrl mode is the reverse.
TEST(MappingLink, InputMappingsAreResolvedByMode) {
  mapping_t m = defaults();
  m.vchannel.nchannels = 1;
  midiinmapping_t key;
  key.mode = inmode_t::key;
  key.button.vchannel = 5;
  key.button.mode = evmode_t::event;
  setName(key.button.eventname, "L upper");
  setName(key.button.eventtarget, "bank 4");
  key.parameter.vchannel = 5;  // not in use in key mode: left alone
  midiinmapping_t ctrl;
  ctrl.mode = inmode_t::ctrl;
  ctrl.parameter.vchannel = 5;
  ctrl.button.vchannel = 5;
  m.midiin.map = {key, ctrl};
  mapping_t live;
  linkMapping(live, m);
  EXPECT_EQ(live.midiin.map[0].button.vchannel, 0);
  EXPECT_EQ(live.midiin.map[0].button.target_event, &live.tracks.track[7]);
  EXPECT_EQ(live.midiin.map[0].button.target_index, 3);
  EXPECT_EQ(live.midiin.map[0].parameter.vchannel, 5);
  EXPECT_EQ(live.midiin.map[1].parameter.vchannel, 0);
  EXPECT_EQ(live.midiin.map[1].button.vchannel, 5);
}

// ---------------------------------------------------------------------------

TEST(MappingLookup, LastMatchInLookupOrderWins) {
  // Lookup visits the crossfader before the tracks and input mappings after everything else, and
  // the last match found wins.
  mapping_t m = defaults();
  // A track (visited late) and the crossfader (visited first) both named "twin".
  m.fader.fader.type = kind_t::multi;
  setName(m.fader.fader.multiname, "twin");
  setName(m.tracks.track[4].multiname, "twin");
  multi_ref r = findMulti(m, "twin");
  EXPECT_EQ(r.event, &m.tracks.track[4]);
  EXPECT_EQ(r.param, nullptr);
  // an input mapping comes last of all
  midiinmapping_t in;
  in.mode = inmode_t::ctrl;
  in.parameter.type = kind_t::multi;
  setName(in.parameter.multiname, "twin");
  m.midiin.map.push_back(in);
  r = findMulti(m, "twin");
  EXPECT_EQ(r.param, &m.midiin.map[0].parameter);
  EXPECT_EQ(r.event, nullptr);
  // a redefinition by that name reaches the last one after Link
  setName(m.playrec.play.eventname, "twin");
  m.playrec.play.mode = evmode_t::event;
  mapping_t live;
  linkMapping(live, m);
  EXPECT_EQ(live.playrec.play.target_param, &live.midiin.map[0].parameter);
}

// Items not in use in the current modes are skipped. So are single parameters, cycle multis and
// the lists of single events. findMulti and multiNames must agree for every case.
TEST(MappingLookup, OnlyItemsInUseAreVisited) {
  struct Case {
    const char* what;
    void (*setup)(mapping_t&);  // names a multi "probe" somewhere
    bool found;
  } cases[] = {
      {"fader A in trafo mode",
       [](mapping_t& m) { m.fader.a.type = kind_t::multi; setName(m.fader.a.multiname, "probe"); }, false},
      {"fader A in button mode",
       [](mapping_t& m) {
         m.fader.mode = fadermode_t::button;
         m.fader.a.type = kind_t::multi;
         setName(m.fader.a.multiname, "probe");
       },
       true},
      {"disabled release event",
       [](mapping_t& m) { m.scratch[1].relevent.type = kind_t::multi; setName(m.scratch[1].relevent.multiname, "probe"); },
       false},
      {"enabled release event",
       [](mapping_t& m) {
         m.scratch[1].enable_relevent = true;
         m.scratch[1].relevent.type = kind_t::multi;
         setName(m.scratch[1].relevent.multiname, "probe");
       },
       true},
      {"macro button in mix mode", [](mapping_t& m) { m.macro.button[0].multimode = multimode_t::one; setName(m.macro.button[0].multiname, "probe"); }, false},
      {"macro button in button mode",
       [](mapping_t& m) {
         m.macro.mode = macromode_t::button;
         m.macro.button[0].multimode = multimode_t::one;
         setName(m.macro.button[0].multiname, "probe");
       },
       true},
      {"stop button in playrec mode", [](mapping_t& m) { m.playrec.button[0].type = kind_t::multi; setName(m.playrec.button[0].multiname, "probe"); }, false},
      {"play state in playrec mode", [](mapping_t& m) { m.playrec.play.type = kind_t::multi; setName(m.playrec.play.multiname, "probe"); }, true},
      {"play state in button mode",
       [](mapping_t& m) {
         m.playrec.mode = playrecmode_t::button;
         m.playrec.play.type = kind_t::multi;
         setName(m.playrec.play.multiname, "probe");
       },
       false},
      {"solo in mix mode", [](mapping_t& m) { m.tracks.button[2].type = kind_t::multi; setName(m.tracks.button[2].multiname, "probe"); }, false},
      {"solo in button mode",
       [](mapping_t& m) {
         m.tracks.mode = trackmode_t::button;
         m.tracks.button[2].type = kind_t::multi;
         setName(m.tracks.button[2].multiname, "probe");
       },
       true},
      {"a single parameter", [](mapping_t& m) { setName(m.fader.fader.multiname, "probe"); }, false},
      {"a cycle multi-event", [](mapping_t& m) { m.tracks.track[0].multimode = multimode_t::cycle; setName(m.tracks.track[0].multiname, "probe"); }, false},
      {"nested multi-event",
       [](mapping_t& m) {
         button_t& inner = m.tracks.track[9].multi[2].button;
         inner.type = kind_t::multi;
         setName(inner.multiname, "probe");
         inner.multi.resize(2);
       },
       true},
      {"entry of a single event's unused list",
       [](mapping_t& m) {
         button_t& b = m.playrec.play;  // single: its list is not visited
         b.multi.resize(1);
         b.multi[0].button.type = kind_t::multi;
         setName(b.multi[0].button.multiname, "probe");
       },
       false},
      {"input mapping's button in ctrl mode",
       [](mapping_t& m) {
         midiinmapping_t in;
         in.mode = inmode_t::ctrl;
         in.button.type = kind_t::multi;
         setName(in.button.multiname, "probe");
         m.midiin.map.push_back(in);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mapping_t m = defaults();
    c.setup(m);
    EXPECT_EQ(static_cast<bool>(findMulti(m, "probe")), c.found);
    bool listed = false;
    for (const auto& n : multiNames(m)) listed |= n == "probe";
    EXPECT_EQ(listed, c.found);
  }
}

// Only the joystick axes and the sixteen one-mode tracks are listed. Warp and macro buttons are
// all-mode multis, and the rest are single, so none of them appear.
TEST(MappingLookup, NamesOfTheDefaultMappingInOrder) {
  mapping_t m = defaults();
  std::vector<std::string> want = {"joy X", "joy Y"};
  for (const char* side : {"L ", "R "})
    for (const char* pos : {"upper-left", "left", "lower-left", "lower", "lower-right", "right", "upper right", "upper"})
      want.push_back(std::string(side) + pos);
  EXPECT_EQ(multiNames(m), want);
  // An empty name never matches, and names are compared exactly, so "joy x" does not find "joy X".
  EXPECT_FALSE(findMulti(m, ""));
  EXPECT_FALSE(findMulti(m, "joy x"));  // exact comparison
}

// setName truncates to the field's capacity: 16 characters for a multi name and 15 for a virtual
// channel name.
TEST(MappingNames, AreTruncatedToTheirLength) {
  button_t b;
  setName(b.multiname, "0123456789abcdefXYZ");
  EXPECT_EQ(str(b.multiname), "0123456789abcdef");
  vch_t v;
  setName(v.name, "0123456789abcdefXYZ");
  EXPECT_EQ(str(v.name), "0123456789abcde");
}
