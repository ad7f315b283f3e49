// DM2Device against the virtual DM2 running headless in its own process: controls
// played by a script reach the bridge, the bridge's lights reach the panel's rings, and
// the panel's Calibrate writes what the bridge reads.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/device/DM2Device.h"
#include "bridge/device/tests/child_process.h"
#include "bridge/device/tests/device_fixture.h"

namespace {

// dm2-panel headless with `script`, its output in a file in `folder`.
class Panel : public dm2test::Child {
 public:
  // The script is written inside the argument list, so the file exists and is complete before the
  // Child base constructor starts the panel. Every Panel in the same folder writes the same
  // script.txt, which is why CalibrateWritesWhatTheBridgeReads waits for the first panel to exit
  // before starting the second.
  Panel(const std::string& folder, const std::string& script)
      : Child(DM2_PANEL_PATH, {"--headless", "--script", writeScript(folder, script)}, folder + "/panel.log") {}

 private:
  static std::string writeScript(const std::string& folder, const std::string& script) {
    const std::string path = folder + "/script.txt";
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path) << script;
    return path;
  }
};

bool devicePresent() { return !dm2::presentDevices(dm2::kControllerClass).empty(); }

class PanelTest : public ::testing::Test {
 protected:
  dm2test::ScratchEnv env;
};

TEST_F(PanelTest, PlayedControlsReachTheBridgeAndLightsReachTheRings) {
  // A calibration is stored before the panel starts, so the panel does not store its own. With
  // these values, axis joyx 255 is expected to read as 1.0 and crossfader 0 as -1.0.
  dm2test::writeCalibration(0, 255, 127, 0, 255, 127, 0, 255, 127);
  Panel panel(env.root(),
              "wait-open\n"
              "press stop\n"
              "press l-upper      # left track 7\n"
              "press r-upper-left # right track 0 (track 8)\n"
              "axis joyx 255\n"
              "axis crossfader 0\n"
              "turn left 10       # clockwise: negative motion\n"
              "turn right -300    # more than one read can carry\n"
              "expect-lights 0x81 0x3C 5000\n"
              "release stop\n"
              "expect-lights 0x00 0x00 5000\n");
  ASSERT_TRUE(panel.spawned());
  ASSERT_TRUE(dm2test::waitFor(devicePresent)) << panel.log();

  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u) << DM2Device::startupMessage(device.lastError());
  DM2State s;
  int left = 0, right = 0, reads = 0;
  // Read as the bridge does until the scripted state and all the ring motion arrived.
  ASSERT_TRUE(dm2test::waitFor([&] {
    // A failed read ends the wait early; the lastError check after the wait then reports it.
    if (!device.readState(s)) return true;
    ++reads;
    // Each read carries only the ring motion since the previous read, so the totals are summed.
    // The script's turn left 10 must add up to -10, and turn right -300 to +300.
    left += s.ring[0];
    right += s.ring[1];
    // No single read carries more than 127. So 300 needs at least three reads, for example 127 +
    // 127 + 46.
    EXPECT_LE(std::abs(s.ring[1]), 127);
    return left == -10 && right == 300 && s.joyx == 1.0f && s.crossfader == -1.0f;
  })) << panel.log();
  ASSERT_EQ(device.lastError(), 0u);
  EXPECT_GE(reads, 3) << "300 takes three reads of at most 127";
  // The track presses land in lefttrack and righttrack, not in buttons. Left track 7 is bit 7
  // (0x80) and right track 0 is bit 0 (0x01).
  EXPECT_EQ(s.buttons, dm2button::stop);
  EXPECT_EQ(s.lefttrack, 0x80);
  EXPECT_EQ(s.righttrack, 0x01);
  // joyy is never scripted, so it stays at the centre.
  EXPECT_FLOAT_EQ(s.joyy, 0.0f);

  const std::uint32_t lights[2] = {0x81, 0x3C};
  // These values match the script's expect-lights 0x81 0x3C. The panel releases stop only once it
  // has seen them.
  ASSERT_TRUE(device.setLights(lights));
  // Stop going up is the sign that the panel's lights expectation passed.
  ASSERT_TRUE(dm2test::waitFor([&] {
    device.readState(s);
    return (s.buttons & dm2button::stop) == 0;
  })) << panel.log();
  device.close();  // lights off: the last expectation
  // The panel exits with 0 only if every expectation in its script held.
  EXPECT_EQ(panel.wait(), 0) << panel.log();
}

TEST_F(PanelTest, MissingLightsFailTheScript) {
  Panel panel(env.root(), "wait-open\nexpect-lights 0x01 0x00 200\n");
  ASSERT_TRUE(dm2test::waitFor(devicePresent)) << panel.log();
  // Opening the device sends lights off, so the expectation of 0x01 times out after 200. A failed
  // expectation exits with 1, while script errors exit with 2.
  DM2Device device;  // switches the lights off, never on
  EXPECT_EQ(panel.wait(), 1);
  EXPECT_NE(panel.log().find("expected lights left 0x01 right 0x00, saw left 0x00 right 0x00"), std::string::npos)
      << panel.log();
}

TEST_F(PanelTest, CalibrateWritesWhatTheBridgeReads) {
  Panel panel(env.root(), "calibrate 200 400 300 10 250 100 -5 300 128\n");
  // The calibrate script does not wait for the bridge, so this panel exits by itself.
  ASSERT_EQ(panel.wait(), 0) << panel.log();
  Panel serving(env.root(), "wait-open\nwait 100000\n");
  ASSERT_TRUE(dm2test::waitFor(devicePresent)) << serving.log();
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  // The values outside 0 to 255 (-5 and 300) must come back exactly as the panel wrote them.
  dm2test::expectCalibration(device, {200, 400, 300, 10, 250, 100, -5, 300, 128});
}

TEST_F(PanelTest, OnAFreshMachineThePanelStoresItsOwnCalibration) {
  // Nothing stored: the bridge would refuse the controller, so the panel stores its values.
  Panel serving(env.root(), "wait-open\nwait 100000\n");
  ASSERT_TRUE(dm2test::waitFor(devicePresent)) << serving.log();
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u) << DM2Device::startupMessage(device.lastError());
  // These are the same nine values the other tests store with writeCalibration.
  dm2test::expectCalibration(device, {0, 255, 127, 0, 255, 127, 0, 255, 127});
  EXPECT_NE(serving.log().find("no calibration was stored; stored the panel's"), std::string::npos) << serving.log();
}

TEST_F(PanelTest, PresentAnswersWhetherAControllerIsServed) {
  // Run before any panel serves, so no controller is present.
  dm2test::Child none(DM2_PANEL_PATH, {"--present"}, env.root() + "/none.txt");
  EXPECT_EQ(none.wait(), 1) << none.log();
  EXPECT_EQ(none.log(), "");

  Panel serving(env.root(), "wait-open\nwait 100000\n");
  ASSERT_TRUE(dm2test::waitFor(devicePresent)) << serving.log();
  dm2test::Child one(DM2_PANEL_PATH, {"--present"}, env.root() + "/one.txt");
  EXPECT_EQ(one.wait(), 0) << one.log();
  // The single output line must be the first name the bridge's own listing gives.
  EXPECT_EQ(one.log(), dm2::presentDevices(dm2::kControllerClass).at(0) + "\n");
}

TEST_F(PanelTest, HelpNamesEveryControl) {
  dm2test::Child help(DM2_PANEL_PATH, {"--help"}, env.root() + "/help.txt");
  ASSERT_EQ(help.wait(), 0);
  const std::string text = help.log();
  // The checks only look for substrings, so "r-upper" is also satisfied by the text
  // "r-upper-left".
  for (const char* name : {"l-upper-left", "r-upper", "stop", "play", "record", "warp1", "warp3", "left-lock",
                           "right-lock", "solo", "macro4", "joyx", "joyy", "crossfader", "expect-lights"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
}

TEST_F(PanelTest, ScriptErrorsAreReportedBeforeServing) {
  Panel panel(env.root(), "press stop\npress nosuchbutton\n");
  EXPECT_EQ(panel.wait(), 2);
  EXPECT_NE(panel.log().find("line 2: unknown control \"nosuchbutton\""), std::string::npos) << panel.log();
  // The script is checked in full before serving, so no controller ever appeared.
  EXPECT_FALSE(devicePresent());
}

}  // namespace
