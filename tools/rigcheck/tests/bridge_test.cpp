// The bridge playing a performance, with every part in a process of its own: the
// virtual DM2 runs a script (pads, buttons, the joystick, a ring, a lock), korvex reads
// it and plays the default mapping into port 1 of the virtual cable, and a plain MIDI
// reader dumps what arrives there. The ring lights korvex composes come back to the
// virtual DM2, whose script waits for them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/rigcheck/tests/child.h"

namespace {

namespace fs = std::filesystem;
using rigcheck::Child;

const char* const kPort1 = "Tandix NT:  1";
const char* const kPort2 = "Tandix NT:  2";

class BridgePlays : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bridgeplay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::mkdir((root_ / "run").c_str(), 0700), 0);
    ::setenv("RIG_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ::setenv("RIG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("RIG_DM2_DIR", (root_ / "dm2").c_str(), 1);
    ::setenv("RIG_UI_LOG", (root_ / "boxes.log").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("RIG_UI_ANSWERS");
    const rigcheck::Ran installed = rigcheck::run({MIDITOOL, "install", CABLE_LIBRARY});
    ASSERT_EQ(installed.code, 0) << installed.output;
    // korvex's profile: output to cable port 1, input from port 2.
    fs::create_directories(root_ / "config" / "halvik");
    std::ofstream(root_ / "config" / "halvik" / "korvex.conf")
        << "[Settings]\nMidi_out_port=" << kPort1 << "\nMidi_in_port=" << kPort2 << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string writeScript(const std::string& name, const std::string& text) {
    const fs::path path = root_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // The boxes shown, but the one korvex shows when the panel leaves at the end of its
  // script before korvex is ended (the controller really went away then).
  std::string boxes() {
    std::ifstream in(root_ / "boxes.log");
    std::string shown;
    for (std::string line; std::getline(in, line);)
      if (line.find("controller stopped answering") == std::string::npos) shown += line + "\n";
    return shown;
  }

  fs::path root_;
};

// The bytes of a dump line ("ms<TAB>90 3C 7F").
std::string bytesOf(const std::string& line) {
  auto tab = line.find('\t');
  return tab == std::string::npos ? line : line.substr(tab + 1);
}

}  // namespace

TEST_F(BridgePlays, PanelToKorvexToCableInOrderWithLightsBack) {
  // The calibration tool's values, as the panel writes them: every axis 0 ... 255 round 127.
  const rigcheck::Ran calibrated = rigcheck::run(
      {DM2_PANEL, "--headless", "--script", writeScript("calibrate.txt", "calibrate 0 255 127 0 255 127 0 255 127\n")});
  ASSERT_EQ(calibrated.code, 0) << calibrated.output;

  Child dump({MIDITOOL, "dump", kPort1, "--seconds", "120"});
  ASSERT_TRUE(dump.started());
  // The dump must be reading before korvex plays: a marker sent into the port until
  // the dump shows it (on a busy machine the dump may take a while to open).
  bool dumpReads = false;
  for (int attempt = 0; attempt < 40 && !dumpReads; ++attempt) {
    rigcheck::run({MIDITOOL, "send", kPort1, "B07700"});
    while (auto l = dump.line(500))
      if (bytesOf(*l) == "B0 77 00") dumpReads = true;
  }
  ASSERT_TRUE(dumpReads) << "the dump never showed what was sent to the port";
  const std::string performance =
      "wait-open 30000\n"
      "wait-reads 20 10000\n"
      "press l-lower\n"
      "expect-lights 0x08 0x00 5000\n"  // the held pad lights its position
      "release l-lower\n"
      "expect-lights 0x00 0x00 5000\n"
      "tap play\n"
      "wait-reads 2\n"
      "tap stop\n"
      "wait-reads 2\n"
      "axis joyx 255\n"
      "wait-reads 2\n"
      "turn left 100\n"  // clockwise
      "wait-reads 2\n"
      "press left-lock\n"
      "tap r-lower\n"  // a right pad: the left lock does not latch it
      "wait-reads 2\n"
      "tap l-upper\n"  // a left pad: latched
      "wait-reads 2\n"
      "release left-lock\n"
      "expect-lights 0x80 0x00 5000\n"  // the latched pad stays lit
      "axis joyx 127\n"                 // the joystick back in the middle: once the
      "wait-reads 5\n";                 // panel leaves, its reads fail and read as rest
  Child panel({DM2_PANEL, "--headless", "--script", writeScript("performance.txt", performance)});
  ASSERT_TRUE(panel.started());
  // korvex looks for its controller once at start: the panel must be there first.
  std::vector<std::string> panelLog;
  while (auto l = panel.line(20000)) {
    panelLog.push_back(*l);
    if (l->find("serving") != std::string::npos) break;
  }
  ASSERT_FALSE(panelLog.empty());
  ASSERT_NE(panelLog.back().find("serving"), std::string::npos) << panelLog.back();
  Child korvex({KORVEX});
  ASSERT_TRUE(korvex.started());

  const int scriptCode = panel.wait(60000);
  for (const auto& l : panel.drain(200)) panelLog.push_back(l);
  std::string panelText;
  for (const auto& l : panelLog) panelText += l + "\n";
  EXPECT_EQ(scriptCode, 0) << panelText;

  korvex.terminate();
  EXPECT_EQ(korvex.wait(20000), 0);
  EXPECT_EQ(boxes(), "");  // no controller or MIDI trouble reported

  std::vector<std::string> got;
  for (const auto& l : dump.drain(1000)) got.push_back(bytesOf(l));
  dump.kill();
  // What the first pass sent (the controls at rest) may come before the reader was
  // ready; the performance starts with the first pad.
  auto first = std::find(got.begin(), got.end(), "90 3F 7F");
  ASSERT_NE(first, got.end()) << ::testing::PrintToString(got);
  const std::vector<std::string> performed(first, got.end());
  const std::vector<std::string> expected = {
      "90 3F 7F", "90 3F 00",  // the left ring's lower pad (track 3): note 63 on, released as note-on 0
      "90 2C 7F",              // Play starts the play state (note 44)
      "90 2C 00",              // Stop ends it
      "B0 07 00",              // joystick right (X is inverted): bank 1's controller 7 at 0
      "B0 0C 04",              // left ring turned clockwise by 100: controller 12 up
      "90 47 7F", "90 47 00",  // the right ring's lower pad (track 11, note 71), not latched by the left lock
      "90 43 7F",              // the left ring's top pad (track 7, note 67): latched, so no release
      "B0 07 3F",              // the joystick back in the middle
  };
  EXPECT_EQ(performed, expected);
}
