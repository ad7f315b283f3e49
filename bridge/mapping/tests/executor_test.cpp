// The executor of events, parameters and rings, sending through the real MIDI port
// object to a recorded loopback port.
#include "bridge/mapping/executor.h"

#include "bridge/mapping/tests/play_fixture.h"

using namespace korvex;
using namespace playtest;

namespace {

// Registers the driver environment with gtest during static initialisation, so its setup runs
// before any test here; gtest owns the object, and the pointer is kept only so that the call is
// made.
const auto* const env = testing::AddGlobalTestEnvironment(new DriverEnvironment);

// A press then a release of `b`; what each sent.
struct PressRelease {
  // Each list holds exactly what one call sent, because tap drains the recording after every call.
  Messages press, release;
};
// Builds a fresh Executor for each tap, so anything that carries over between taps (a cycle
// position, entry states, the clock flag, virtual channel routing) must live in the button or the
// rig, not in the executor. Because out.take() empties the recording, the release list never
// contains the press's messages.
PressRelease tap(Rig& rig, button_t& b) {
  Executor ex = rig.executor();
  ex.executeEvent(b, true);
  PressRelease r;
  r.press = rig.out.take();
  ex.executeEvent(b, false);
  r.release = rig.out.take();
  return r;
}

}  // namespace

// Each case runs on its own Rig with two virtual channels, where channel 1 goes to MIDI channel
// index 4. So a controller on virtual channel 1 goes out with status 0xB0 | 4 = 0xB4. A release
// either repeats the note-on with velocity 0 or sends 0x80, depending on the rig's noteoff flag.
TEST(ExecuteEvent, SingleEventsByMode) {
  struct Case {
    const char* what;
    button_t event;
    bool noteoff;
    Messages press, release;
  };
  button_t prg;
  prg.mode = evmode_t::prg;
  prg.program = 9;
  button_t onCh5 = ctrlEvent(20, 100, 3);
  onCh5.vchannel = 1;
  button_t badChannel = keyEvent(61, 7);  // no such virtual channel: channel 0's
  Case cases[] = {
      {"key, releases as note-on 0", keyEvent(60), false, {msg(0x90, 60, 127)}, {msg(0x90, 60, 0)}},
      {"key, releases as note-off", keyEvent(60), true, {msg(0x90, 60, 127)}, {msg(0x80, 60, 0)}},
      {"controller on and off values", ctrlEvent(7, 90, 10), false, {msg(0xB0, 7, 90)}, {msg(0xB0, 7, 10)}},
      {"program change on press only", prg, false, {msg(0xC0, 9)}, {}},
      {"virtual channel 1 is MIDI channel 5", onCh5, false, {msg(0xB4, 20, 100)}, {msg(0xB4, 20, 3)}},
      {"unknown virtual channel falls back to 0", badChannel, false, {msg(0x90, 61, 127)}, {msg(0x90, 61, 0)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.ready());
    // With nchannels = 2, only virtual channels 0 and 1 are valid, so the key event on virtual
    // channel 7 in the table falls back to channel 0's routing.
    rig.m.vchannel.nchannels = 2;
    rig.m.vchannel.ch[1].cto = 4;
    // noteoff only changes how a key is released; controller and program cases come out the same
    // either way.
    rig.noteoff = c.noteoff;
    PressRelease got = tap(rig, c.event);
    EXPECT_EQ(got.press, c.press);
    EXPECT_EQ(got.release, c.release);
  }
}

// Start and continue set clockrunning to 1, and stop sets it to 0. Each message is sent on press
// only, so the release list stays empty. The steps run on one rig, so continue is checked after a
// stop, not from the initial state.
TEST(ExecuteEvent, RealTimeMessagesDriveTheClockFlag) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  struct Step {
    rtmsg_t what;
    DWORD sent;
    int running;
  } steps[] = {{rtmsg_t::start, 0xFA, 1}, {rtmsg_t::stop, 0xFC, 0}, {rtmsg_t::cont, 0xFB, 1}, {rtmsg_t::stop, 0xFC, 0}};
  for (const auto& s : steps) {
    button_t b;
    b.mode = evmode_t::midimsg;
    b.midimsg = s.what;
    PressRelease got = tap(rig, b);
    EXPECT_EQ(got.press, Messages{s.sent});
    EXPECT_TRUE(got.release.empty());
    EXPECT_EQ(rig.clockrunning.load(), s.running);
  }
}

// Pressing a vchannel event sends nothing. It rewrites the target channel's cto in the live
// mapping, so a later key on virtual channel 1 goes out on MIDI channel index 9 (status 0x99).
TEST(ExecuteEvent, VirtualChannelEventMovesLaterEventsToTheNewChannel) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  rig.m.vchannel.nchannels = 2;
  rig.m.vchannel.ch[1].cto = 0;
  button_t redirect;
  redirect.mode = evmode_t::vchannel;
  redirect.vcfrom = 1;
  redirect.cto = 9;
  button_t note = keyEvent(64, 1);
  PressRelease got = tap(rig, redirect);
  EXPECT_TRUE(got.press.empty());
  EXPECT_EQ(rig.m.vchannel.ch[1].cto, 9);
  EXPECT_EQ(tap(rig, note).press, Messages{msg(0x99, 64, 127)});
}

// In all mode, entries run in list order and a nested all-mode multi runs in place, depth first.
// Here that gives a, x, y, c; the release repeats the same order with each entry's off form.
TEST(ExecuteEvent, AllRunsEveryEntryInOrderAndNests) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  button_t inner = multiEvent(multimode_t::all, {entry("x", keyEvent(70)), entry("y", keyEvent(71))});
  button_t outer =
      multiEvent(multimode_t::all, {entry("a", keyEvent(60)), entry("in", inner), entry("c", ctrlEvent(5, 1, 2))});
  PressRelease got = tap(rig, outer);
  EXPECT_EQ(got.press, (Messages{msg(0x90, 60, 127), msg(0x90, 70, 127), msg(0x90, 71, 127), msg(0xB0, 5, 1)}));
  EXPECT_EQ(got.release, (Messages{msg(0x90, 60, 0), msg(0x90, 70, 0), msg(0x90, 71, 0), msg(0xB0, 5, 2)}));
}

// The entries send notes 60, 61 and 62 by index. The first press plays 61, so a press advances
// cycle_pos before it runs the entry. The release runs the entry the press ran, and after 62 the
// position wraps to 60. An empty cycle list sends nothing on either call.
TEST(ExecuteEvent, CycleAdvancesOnPressAndReleasesTheSameEntry) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  button_t cycle = multiEvent(multimode_t::cycle, abc());
  for (int note : {61, 62, 60, 61}) {
    PressRelease got = tap(rig, cycle);
    EXPECT_EQ(got.press, Messages{msg(0x90, note, 127)});
    EXPECT_EQ(got.release, Messages{msg(0x90, note, 0)});
  }
  button_t empty = multiEvent(multimode_t::cycle, {});
  PressRelease none = tap(rig, empty);
  EXPECT_TRUE(none.press.empty() && none.release.empty());
}

// In one mode, every entry that is held (kEntryHeld) or latched (kEntryLatched) runs, in list
// order, and inactive entries are skipped. Here that is entries 1 and 2, notes 61 and 62.
TEST(ExecuteEvent, OneRunsTheActiveEntriesOrLatchesTheFirst) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  button_t one = multiEvent(multimode_t::one, abc());
  one.multi[0].state = kEntryInactive;
  one.multi[1].state = kEntryHeld;
  one.multi[2].state = kEntryLatched;
  EXPECT_EQ(tap(rig, one).press, (Messages{msg(0x90, 61, 127), msg(0x90, 62, 127)}));

  // With nothing active, the first entry is latched and run. The new latched state stays in the
  // button, which the next assertion checks.
  for (auto& e : one.multi) e.state = kEntryInactive;
  EXPECT_EQ(tap(rig, one).press, Messages{msg(0x90, 60, 127)});
  EXPECT_EQ(one.multi[0].state, kEntryLatched);

  // A single entry switched off by a redefinition: nothing to fall back on.
  button_t single = multiEvent(multimode_t::one, {entry("A", keyEvent(60))});
  single.multi[0].state = kEntryInactive;
  PressRelease got = tap(rig, single);
  EXPECT_TRUE(got.press.empty() && got.release.empty());
}

// Redefinitions through a mapping, as Link resolves them: the joystick's Y axis is a
// multi-parameter, the first track a multi-event, each with entries "bank 1" ... .
TEST(ExecuteEvent, RedefineButtonsHoldAndLatchTheirEntries) {
  Rig rig(true);
  ASSERT_TRUE(rig.ready());
  button_t& target = rig.m.tracks.track[0];  // "L upper-left", entries bank 1..4
  // Builds an event-mode button that names a multi and one of its entries by text. Resolving the
  // mapping later turns these names into a target pointer and index.
  auto redef = [&](const char* bank) {
    button_t b;
    b.mode = evmode_t::event;
    setName(b.eventname, "L upper-left");
    setName(b.eventtarget, bank);
    return b;
  };
  // The redefining buttons are MIDI input mappings, so Link resolves them.
  midiinmapping_t r1, r2;
  r1.button = redef("bank 2");
  r2.button = redef("bank 3");
  rig.m.midiin.map = {r1, r2};
  // Resolution is what fills target_event and target_index. The references R1 and R2 are taken
  // only after the assignment to map, because assigning to the vector can move its elements.
  resolveMapping(rig.m);
  button_t& R1 = rig.m.midiin.map[0].button;
  button_t& R2 = rig.m.midiin.map[1].button;
  ASSERT_EQ(R1.target_event, &target);
  // Index 1 is the position of "bank 2" in the track's four-entry list.
  ASSERT_EQ(R1.target_index, 1);
  auto states = [&] {
    std::vector<int> s;
    for (auto& e : target.multi) s.push_back(e.state);
    return s;
  };
  // Resolution leaves entry 0 latched (2) and the rest inactive (0).
  EXPECT_EQ(states(), (std::vector<int>{2, 0, 0, 0}));
  Executor ex = rig.executor();
  // The states in the steps show this rule: pressing a redefining button holds (1) its entry and
  // drops the latch on entry 0. A second press adds another hold. Releasing one entry while
  // another is still held just clears it. Releasing the last held entry latches it (2).
  struct Step {
    const char* what;
    button_t* button;
    bool pressed;
    std::vector<int> states;
  } steps[] = {
      {"press R1", &R1, true, {0, 1, 0, 0}},
      {"press R2", &R2, true, {0, 1, 1, 0}},
      {"release R1", &R1, false, {0, 0, 1, 0}},
      {"release R2", &R2, false, {0, 0, 2, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ex.executeEvent(*s.button, s.pressed);
    EXPECT_EQ(states(), s.states);
    EXPECT_TRUE(rig.out.take().empty());  // redefining sends nothing itself
  }
  // The track now plays bank 3: note 60 + 0 + 16 * 2.
  ex.executeEvent(target, true);
  EXPECT_EQ(rig.out.take(), Messages{msg(0x90, 92, 127)});
}

TEST(ExecuteEvent, RedefineReachesAMultiParameter) {
  Rig rig(true);
  ASSERT_TRUE(rig.ready());
  // Warp 2 redefines both joystick axes to "bank 2" (controllers 8 and 2).
  Executor ex = rig.executor();
  ex.executeEvent(rig.m.warp.button[1], true);
  // The press and the release both run, so "bank 2" of each axis ends latched rather than held.
  // Only that entry runs afterwards, which is why controller 8 is sent and controller 7 (bank 1)
  // is not.
  ex.executeEvent(rig.m.warp.button[1], false);
  ex.executeParameter(rig.m.joy.axis[0], 1.0f);
  ex.executeParameter(rig.m.joy.axis[1], -1.0f);
  EXPECT_EQ(rig.out.take(), (Messages{msg(0xB0, 8, 127), msg(0xB0, 2, 0)}));
}

// x runs from -1 to +1 over the minimum to the maximum. For example, 0-127 at 0 gives 63, and
// 20-40 at +0.5 gives 20 + 0.75 * 20 = 35. Bend is 14-bit and sent as its low then high 7 bits: +1
// gives 16383 (0x7F, 0x7F), and the centre gives 8191 (127, 63). The offset form moves from 64, so
// ±0.5 gives 96 and 32. Half mode spreads 0..+1 over the range and sends the minimum for any x at
// or below 0.
TEST(ExecuteParameter, ModesAndValues) {
  struct Case {
    const char* what;
    parameter_t p;
    float x;
    Messages sent;
  };
  parameter_t bend;
  bend.mode = parmode_t::bend;
  parameter_t inc = ctrlParam(12);
  inc.inc = true;
  // From the centre: the minimum at the centre and below it, the maximum at +1.
  auto half = [](int minvalue, int maxvalue) {
    parameter_t p = ctrlParam(1, minvalue, maxvalue);
    p.mode = parmode_t::half;
    return p;
  };
  Case cases[] = {
      {"bend at +1", bend, 1.0f, {msg(0xE0, 0x7F, 0x7F)}},
      {"bend at centre", bend, 0.0f, {msg(0xE0, 8191 & 0x7F, 8191 >> 7)}},
      {"controller 0-127 at -1", ctrlParam(7), -1.0f, {msg(0xB0, 7, 0)}},
      {"controller 0-127 at centre", ctrlParam(7), 0.0f, {msg(0xB0, 7, 63)}},
      {"controller 0-127 at +1", ctrlParam(7), 1.0f, {msg(0xB0, 7, 127)}},
      {"controller 20-40 at +0.5", ctrlParam(7, 20, 40), 0.5f, {msg(0xB0, 7, 35)}},
      {"reversed range 127-0 at +1", ctrlParam(7, 127, 0), 1.0f, {msg(0xB0, 7, 0)}},
      {"offset form, too small to send", inc, 0.01f, {}},
      {"offset form up", inc, 0.5f, {msg(0xB0, 12, 96)}},
      {"offset form down", inc, -0.5f, {msg(0xB0, 12, 32)}},
      {"offset form at -1 stays in range", inc, -1.0f, {msg(0xB0, 12, 0)}},
      {"from the centre, at the centre", half(0, 127), 0.0f, {msg(0xB0, 1, 0)}},
      {"from the centre, halfway out", half(0, 127), 0.5f, {msg(0xB0, 1, 63)}},
      {"from the centre, at +1", half(0, 127), 1.0f, {msg(0xB0, 1, 127)}},
      {"from the centre, the other side", half(0, 127), -0.7f, {msg(0xB0, 1, 0)}},
      {"from the centre, at -1", half(0, 127), -1.0f, {msg(0xB0, 1, 0)}},
      {"from the centre, 20-40 at +0.5", half(20, 40), 0.5f, {msg(0xB0, 1, 30)}},
      {"from the centre, reversed 127-0 at centre", half(127, 0), 0.0f, {msg(0xB0, 1, 127)}},
      {"from the centre, reversed 127-0 at +1", half(127, 0), 1.0f, {msg(0xB0, 1, 0)}},
  };
  // A fresh rig for each case keeps an earlier case's value from suppressing an unchanged bend
  // (see the next test).
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.ready());
    rig.executor().executeParameter(c.p, c.x);
    EXPECT_EQ(rig.out.take(), c.sent);
  }
}

// On one executor, +1 sends 16383 and -1 sends 0. The repeated -1 is dropped because the port does
// not resend an unchanged bend.
TEST(ExecuteParameter, BendRunsFromTopToBottom) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  parameter_t bend;
  bend.mode = parmode_t::bend;
  Executor ex = rig.executor();
  ex.executeParameter(bend, 1.0f);
  ex.executeParameter(bend, -1.0f);
  ex.executeParameter(bend, -1.0f);  // the port sends an unchanged bend only once
  EXPECT_EQ(rig.out.take(), (Messages{msg(0xE0, 0x7F, 0x7F), msg(0xE0, 0, 0)}));
}

// Unlike bend, a controller value goes out every time, even when it is the same as the last one
// sent.
TEST(ExecuteParameter, ControllerIsSentEvenWhenUnchanged) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  parameter_t p = ctrlParam(7);
  Executor ex = rig.executor();
  ex.executeParameter(p, 0.0f);
  ex.executeParameter(p, 0.0f);
  EXPECT_EQ(rig.out.take(), (Messages{msg(0xB0, 7, 63), msg(0xB0, 7, 63)}));
}

// A default multiparam_t entry counts as inactive here. The first call latches entry 0 and sends
// controller 1 at 127. Then, with entry 0 latched and entry 1 held, both run at -1 and each sends
// 0. Finally, a lone inactive entry sends nothing.
TEST(ExecuteParameter, MultiRunsActiveEntriesOrLatchesTheFirst) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  parameter_t p;
  p.type = kind_t::multi;
  multiparam_t a, b;
  a.parameter = ctrlParam(1);
  b.parameter = ctrlParam(2);
  p.multi = {a, b};
  Executor ex = rig.executor();
  ex.executeParameter(p, 1.0f);  // none active: the first is latched and runs
  EXPECT_EQ(rig.out.take(), Messages{msg(0xB0, 1, 127)});
  EXPECT_EQ(p.multi[0].state, kEntryLatched);
  p.multi[1].state = kEntryHeld;
  ex.executeParameter(p, -1.0f);
  EXPECT_EQ(rig.out.take(), (Messages{msg(0xB0, 1, 0), msg(0xB0, 2, 0)}));
  p.multi.pop_back();
  p.multi[0].state = kEntryInactive;
  ex.executeParameter(p, 0.0f);  // a single inactive entry: nothing
  EXPECT_TRUE(rig.out.take().empty());
}

// A ring's parameter moved step by step: each step's motion, what it sent and the
// position result returned for the lights.
TEST(ExecuteRing, ModesRangesAndResults) {
  // d is one pass's motion of the ring. result is what executeRing returns for the lights: the
  // absolute position, or minus the position for the offset form.
  struct Step {
    int d;
    Messages sent;
    int result;
  };
  struct Case {
    const char* what;
    scratchmode_t mode;
    parameter_t p;
    std::vector<Step> steps;
  };
  parameter_t inc = ctrlParam(12);
  inc.inc = true;
  parameter_t bend;
  bend.mode = parmode_t::bend;
  // Limit clamps the absolute position to 0..3000. For example, 3000 + 50 stays at 3000, and since
  // the value is unchanged nothing is sent. Overflow wraps: 2900 + 200 becomes 99. Reflect bounces
  // and flips direction: 2900 + 200 becomes 2900 again, and the next +2000 then runs down to 900.
  // Then +1000 goes to -100, which bounces to 100, and +100 goes on up to 200. In the offset form,
  // 0 - 6 wraps to 2994, which is returned as -2994.
  Case cases[] = {
      {"offset form: one unit is too small, six send 67 and 61",
       scratchmode_t::limit,
       inc,
       {{1, {}, 0}, {6, {msg(0xB0, 12, 67)}, -6}, {-6, {msg(0xB0, 12, 61)}, 0}, {-6, {msg(0xB0, 12, 61)}, -2994}}},
      {"absolute, limit: stops at the top and sends nothing new there",
       scratchmode_t::limit,
       ctrlParam(12),
       {{3000, {msg(0xB0, 12, 127)}, 3000}, {50, {}, 3000}, {-1500, {msg(0xB0, 12, 63)}, 1500}, {-2000, {msg(0xB0, 12, 0)}, 0}}},
      {"absolute, overflow: wraps past the top",
       scratchmode_t::overflow,
       ctrlParam(12),
       {{2900, {msg(0xB0, 12, 123)}, 2900}, {200, {msg(0xB0, 12, 4)}, 99}}},
      {"absolute, reflect: bounces at the top (the same value, not re-sent), runs back down, bounces at 0",
       scratchmode_t::reflect,
       ctrlParam(12),
       {{2900, {msg(0xB0, 12, 123)}, 2900}, {200, {}, 2900}, {2000, {msg(0xB0, 12, 38)}, 900},
        {1000, {msg(0xB0, 12, 4)}, 100}, {100, {msg(0xB0, 12, 8)}, 200}}},
      {"pitch bend, limit",
       scratchmode_t::limit,
       bend,
       {{1500, {msg(0xE0, 8191 & 0x7F, 8191 >> 7)}, 1500}, {2000, {msg(0xE0, 0x7F, 0x7F)}, 3000}, {-3100, {msg(0xE0, 0, 0)}, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.ready());
    scratch_t s;
    s.mode = c.mode;
    Executor ex = rig.executor();
    int i = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(i++);
      EXPECT_EQ(ex.executeRing(c.p, step.d, s), step.result);
      EXPECT_EQ(rig.out.take(), step.sent);
    }
  }
}

// The ring's absolute position starts from the value last sent on its controller by any control.
// Here 127 maps to 3000, so a move of -1500 lands at 1500 and sends 63.
TEST(ExecuteRing, AbsolutePositionFollowsWhatAnotherControlSent) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  scratch_t s;
  parameter_t ring = ctrlParam(12);
  Executor ex = rig.executor();
  rig.port.sendController(12, 127, 0);  // e.g. a button on the same controller
  rig.out.take();
  EXPECT_EQ(ex.executeRing(ring, -1500, s), 1500);
  EXPECT_EQ(rig.out.take(), Messages{msg(0xB0, 12, 63)});
}

// When the minimum equals the maximum, every move maps to 40. A ring sends only when its value
// changes, so three moves give a single message.
TEST(ExecuteRing, EqualMinimumAndMaximumSendsThatValueAndNeverFails) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  scratch_t s;
  parameter_t ring = ctrlParam(12, 40, 40);
  Executor ex = rig.executor();
  for (int d : {100, -5000, 3000}) ex.executeRing(ring, d, s);
  EXPECT_EQ(rig.out.take(), Messages{msg(0xB0, 12, 40)});
}

// A multi whose only entry is inactive runs nothing. The call then returns kNoPosition instead of
// a position and sends nothing.
TEST(ExecuteRing, MultiWithNothingToRunHasNoPosition) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  scratch_t s;
  parameter_t p;
  p.type = kind_t::multi;
  multiparam_t only;
  only.parameter = ctrlParam(12);
  p.multi = {only};
  EXPECT_EQ(rig.executor().executeRing(p, 100, s), Executor::kNoPosition);
  EXPECT_TRUE(rig.out.take().empty());
}

// For each start, one move sends exactly once. After that, fifty passes with no motion must keep
// returning the same position and send nothing.
TEST(ExecuteRing, AbsoluteRingAtRestKeepsItsPositionAndSendsNothing) {
  for (int start : {112, 253, 277, 419, 1511}) {
    SCOPED_TRACE(start);
    Rig rig;
    ASSERT_TRUE(rig.ready());
    scratch_t s;
    parameter_t ring = ctrlParam(12);
    Executor ex = rig.executor();
    EXPECT_EQ(ex.executeRing(ring, start, s), start);
    ASSERT_EQ(rig.out.take().size(), 1u);
    for (int pass = 0; pass < 50; ++pass) EXPECT_EQ(ex.executeRing(ring, 0, s), start);
    EXPECT_TRUE(rig.out.take().empty());
  }
}
