// The looper's preset played as a DJ plays it: the virtual DM2's controls (its model,
// served as a device) are read by korvex's DM2Device and run through korvex's mapping
// pass with the preset; what comes out of korvex's MIDI port is what the looper gets.
// Each test checks the MIDI against what the control must do in the looper.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "bridge/device/DM2Device.h"
#include "bridge/mapping/tests/play_fixture.h"
#include "bridge/presets/dm2picture.h"
#include "bridge/presets/vantorpreset.h"
#include "tools/dm2-panel/panel_model.h"

using namespace korvex;
using namespace playtest;

namespace {

// The MIDI test drivers (they also give the process a private registry), then a
// private device folder and the panel's calibration in that registry.
class PanelEnvironment : public DriverEnvironment {
 public:
  void SetUp() override {
    DriverEnvironment::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "preset-play-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("RIG_DM2_DIR", folder_.c_str(), 1);
    ::setenv("RIG_DM2_USB", "0", 1);  // a real controller on this machine stays out of the test
    std::string error;
    ASSERT_TRUE(panel::writeCalibration(panel::Calibration{}, &error)) << error;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};
const auto* const env = testing::AddGlobalTestEnvironment(new PanelEnvironment);

DWORD on(int note) { return msg(0x90, note, 127); }
DWORD off(int note) { return msg(0x90, note, 0); }
DWORD cc(int controller, int value) { return msg(0xB0, controller, value); }

// The panel serving its device, korvex's DM2Device reading it, and a rig playing the
// preset: every step changes the panel, then runs one processing pass.
class PresetPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(model.startDevice("preset", &error)) << error;
    device = std::make_unique<DM2Device>();
    ASSERT_EQ(device->lastError(), 0u) << DM2Device::startupMessage(device->lastError());
    ASSERT_TRUE(rig.ready());
    rig.m = vantorPreset();
    resolveMapping(rig.m);
  }
  void TearDown() override {
    if (device) device->close();
    model.stopDevice();
  }

  // One processing pass on what the controller reports now.
  Messages pass() {
    DM2State state;
    EXPECT_TRUE(device->readState(state));
    rig.now += 2;
    return rig.pass(state);
  }
  // The first pass, with every control at rest, then nothing left over.
  Messages start() {
    Messages first = pass();
    EXPECT_EQ(pass(), Messages{}) << "a second pass at rest sends nothing";
    return first;
  }
  Messages after(const std::function<void()>& act) {
    act();
    return pass();
  }
  void press(const char* name, bool down) { model.setPressed(*panel::findControl(name), down); }

  panel::PanelModel model;
  std::unique_ptr<DM2Device> device;
  Rig rig;
};

bool choosesLoopPoint(DWORD m) {
  const int status = m & 0xFF, note = (m >> 8) & 0xFF;
  return status == 0x90 && note >= 60 && note <= 75;
}

}  // namespace

// A bridge that starts (or restarts) while the controller rests leaves the looper's
// loop points alone, opens the filter and leaves the echo off.
TEST_F(PresetPlay, AtRestNothingChoosesALoopPointAndTheFilterIsOpen) {
  const Messages first = start();
  for (DWORD m : first) EXPECT_FALSE(choosesLoopPoint(m)) << std::hex << m;
  // The stick: delay amount 63 (the looper sends nothing at 63), filter 0 (open); the
  // crossfader in the middle: a middle delay time.
  for (DWORD m : {cc(7, 63), cc(1, 0), cc(10, 63)})
    EXPECT_NE(std::find(first.begin(), first.end(), m), first.end()) << std::hex << m;
  for (DWORD m : first) {
    const int status = m & 0xFF, number = (m >> 8) & 0xFF, value = (m >> 16) & 0xFF;
    if (status == 0x90) {
      EXPECT_EQ(value, 0) << "the first pass presses nothing: note " << number;
    } else {
      // Controllers of the rings at rest would bend a playing deck.
      EXPECT_EQ(status, 0xB0);
      EXPECT_TRUE(number == 7 || number == 1 || number == 10) << "controller " << number;
    }
  }
}

// Key n of the panel (1-8 left, Q-I right) is pad n, counted clockwise from the top,
// and chooses loop point n of its deck (note 59+n, 67+n); letting go sends nothing,
// so a release never chooses again.
TEST_F(PresetPlay, KeysAndPadsChooseTheirLoopPointsAndLettingGoSendsNothing) {
  start();
  const std::string keys[2] = {"12345678", "QWERTYUI"};
  for (int side = 0; side < 2; ++side)
    for (int n = 1; n <= 8; ++n) {
      const panel::Control* pad = nullptr;
      for (const panel::Control& c : panel::controls())
        if (c.kind == panel::ControlKind::track && c.key == keys[side].substr(n - 1, 1)) pad = &c;
      ASSERT_NE(pad, nullptr) << "no pad on key " << keys[side][n - 1];
      SCOPED_TRACE(pad->name);
      EXPECT_EQ(panel::padNumber(*pad), n);
      const int note = (side == 0 ? 59 : 67) + n;
      EXPECT_EQ(looperNote(note), std::string(side == 0 ? "A" : "B") + " loop " + std::to_string(n));
      EXPECT_EQ(after([&] { model.setPressed(*pad, true); }), Messages{on(note)});
      EXPECT_EQ(after([&] { model.setPressed(*pad, false); }), Messages{});
      // Again: the pad chooses each time it is pressed.
      EXPECT_EQ(after([&] { model.setPressed(*pad, true); }), Messages{on(note)});
      EXPECT_EQ(after([&] { model.setPressed(*pad, false); }), Messages{});
    }
}

TEST_F(PresetPlay, TwoPadsHeldTogetherEachChooseOnce) {
  start();
  EXPECT_EQ(after([&] { press("l-upper", true); }), Messages{on(60)});
  EXPECT_EQ(after([&] { press("r-lower", true); }), Messages{on(72)});
  EXPECT_EQ(after([&] { press("l-upper", false); }), Messages{});
  EXPECT_EQ(after([&] { press("l-right", true); }), Messages{on(62)});
  EXPECT_EQ(after([&] { press("r-lower", false); press("l-right", false); }), Messages{});
}

// The joystick drives the filter from its centre: open at rest and after every return
// to the centre, closing as it is pushed down; up leaves it open.
TEST_F(PresetPlay, TheStickClosesTheFilterDownAndOpensItAtRest) {
  start();
  struct Step {
    int raw;  // joystick Y: 0 top, 127 centre, 255 bottom
    Messages sent;
  } steps[] = {
      {191, {cc(1, 64)}},   // halfway down: (191 - 127) / 127 of the way
      {255, {cc(1, 127)}},  // fully down: closed
      {127, {cc(1, 0)}},    // let go: open
      {0, {cc(1, 0)}},      // up: still open
      {127, {cc(1, 0)}},
      {255, {cc(1, 127)}},
      {127, {cc(1, 0)}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.raw);
    EXPECT_EQ(after([&] { model.setAxis(1, s.raw); }), s.sent);
  }
  EXPECT_EQ(looperController(1), "filter A");
}

// The warp buttons point the stick at deck A, both decks or deck B; left-right is the
// delay amount: a plain echo to the left, off in the middle, a filtered echo right.
TEST_F(PresetPlay, WarpButtonsPointTheStickAtTheDecks) {
  start();
  struct Case {
    const char* warp;
    int delay, filter;
  } cases[] = {{"warp3", 9, 3}, {"warp2", 8, 2}, {"warp1", 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warp);
    EXPECT_EQ(after([&] { press(c.warp, true); }), Messages{});
    EXPECT_EQ(after([&] { press(c.warp, false); }), Messages{});
    EXPECT_EQ(after([&] { model.setAxis(0, 255); }), Messages{cc(c.delay, 127)});  // right
    EXPECT_EQ(after([&] { model.setAxis(0, 0); }), Messages{cc(c.delay, 0)});      // left
    EXPECT_EQ(after([&] { model.setAxis(0, 127); }), Messages{cc(c.delay, 63)});   // off
    EXPECT_EQ(after([&] { model.setAxis(1, 255); }), Messages{cc(c.filter, 127)});
    EXPECT_EQ(after([&] { model.setAxis(1, 127); }), Messages{cc(c.filter, 0)});
  }
}

// Clockwise is forward on both rings: the jog wheel's value rises (the looper bends
// up, and with Shift speeds up); counter-clockwise it falls.
TEST_F(PresetPlay, RingsTurnedClockwiseRaiseTheirJogWheels) {
  start();
  for (int ring = 0; ring < 2; ++ring) {
    SCOPED_TRACE(ring);
    const int controller = 12 + ring;
    auto turned = [&](int clockwise) {
      const Messages sent = after([&] { model.turnRing(ring, clockwise); });
      EXPECT_EQ(sent.size(), 1u);
      return sent.empty() ? -1 : int((sent[0] >> 16) & 0x7F);
    };
    int last = turned(30);
    EXPECT_EQ(after([] {}).size(), 0u) << "a ring at rest sends nothing";
    for (int i = 0; i < 5; ++i) {
      const int now = turned(30);
      EXPECT_GT(now, last) << "clockwise must rise";
      last = now;
    }
    for (int i = 0; i < 5; ++i) {
      const int now = turned(-30);
      EXPECT_LT(now, last) << "counter-clockwise must fall";
      last = now;
    }
    EXPECT_EQ(looperController(controller), ring == 0 ? "jog A" : "jog B");
  }
}

// The buttons: press and release reach the looper (its held flags and Shift need the
// release).
TEST_F(PresetPlay, ButtonsSendTheLoopersNotes) {
  start();
  struct Case {
    const char* control;
    int note;
    const char* looper;
  } cases[] = {
      {"stop", 0, "stop"},        {"play", 1, "restart"},     {"record", 2, "next track"},
      {"a", 38, "deck A"},        {"b", 39, "deck B"},        {"macro1", 40, "FX 1"},
      {"macro2", 41, "FX 2"},     {"macro3", 42, "FX 3"},     {"macro4", 43, "FX 4"},
      {"left-lock", 80, "Shift"}, {"right-lock", 80, "Shift"}, {"solo", 80, "Shift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(after([&] { press(c.control, true); }), Messages{on(c.note)});
    EXPECT_EQ(after([&] { press(c.control, false); }), Messages{off(c.note)});
    EXPECT_EQ(looperNote(c.note), c.looper);
  }
}

// The crossfader: the delay time of both decks, short at A, long at B.
TEST_F(PresetPlay, TheCrossfaderSetsTheDelayTime) {
  start();
  EXPECT_EQ(after([&] { model.setAxis(2, 0); }), Messages{cc(10, 0)});
  EXPECT_EQ(after([&] { model.setAxis(2, 255); }), Messages{cc(10, 127)});
  EXPECT_EQ(looperController(10), "delay time");
}

// Each ring lights the pad of the loop point last chosen on its deck.
TEST_F(PresetPlay, EachRingLightsItsDecksLastChosenPad) {
  start();
  std::uint32_t lights[2] = {0, 0};
  auto lit = [&](const char* pad) {
    press(pad, true);
    DM2State state;
    EXPECT_TRUE(device->readState(state));
    rig.pass(state, lights);
    press(pad, false);
    EXPECT_TRUE(device->readState(state));
    rig.pass(state, lights);
    return std::pair<std::uint32_t, std::uint32_t>(lights[0], lights[1]);
  };
  EXPECT_EQ(lit("l-right"), std::make_pair(0x20u, 0x00u));  // pad 3 of the left ring
  EXPECT_EQ(lit("r-upper"), std::make_pair(0x20u, 0x80u));  // pad 1 of the right ring
  EXPECT_EQ(lit("l-upper-left"), std::make_pair(0x01u, 0x80u));
}
