// The virtual DM2's answers to the two requests, and its script language.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/dm2-panel/panel_model.h"
#include "tools/dm2-panel/script.h"

namespace {

using panel::findControl;

// Sends a 26-byte read request whose first byte is 0x02 and whose other bytes are 0x20, and checks
// that the model answers with 26 bytes starting with the same header.
std::vector<std::uint8_t> read(panel::PanelModel& model) {
  std::vector<std::uint8_t> request(26, 0x20), answer;
  request[0] = 0x02;
  EXPECT_TRUE(model.answer(dm2::kReadStateCode, request, answer));
  EXPECT_EQ(answer.size(), 26u);
  EXPECT_EQ(answer[0], 0x02);  // the header comes back as sent
  return answer;
}

// Each named control, pressed alone, must set exactly its one bit among bytes 16 to 19 of the read
// answer, and clear it again when released.
TEST(PanelModel, ControlsLandOnTheirResponseBytes) {
  panel::PanelModel model;
  struct Case {
    const char* name;
    int byte;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"stop", 18, 0x01},          {"play", 18, 0x02},         {"record", 18, 0x04},
      {"warp3", 18, 0x08},         {"warp2", 18, 0x10},        {"warp1", 18, 0x20},
      {"right-lock", 18, 0x40},    {"left-lock", 18, 0x80},    {"solo", 19, 0x02},
      {"b", 19, 0x04},             {"a", 19, 0x08},            {"macro4", 19, 0x10},
      {"macro3", 19, 0x20},        {"macro2", 19, 0x40},       {"macro1", 19, 0x80},
      {"l-upper-left", 17, 0x01},  {"l-upper", 17, 0x80},      {"r-upper-left", 16, 0x01},
      {"r-lower", 16, 0x08},       {"r-upper", 16, 0x80},
  };
  for (const Case& c : cases) {
    const panel::Control* control = findControl(c.name);
    ASSERT_NE(control, nullptr) << c.name;
    model.setPressed(*control, true);
    auto pressed = read(model);
    // All four bytes are checked, so a control that also set a bit elsewhere would fail the test.
    for (int byte = 16; byte < 20; ++byte)
      EXPECT_EQ(pressed[byte], byte == c.byte ? c.value : 0) << c.name << " byte " << byte;
    // Releasing before the next case keeps the cases independent on one shared model.
    model.setPressed(*control, false);
    auto released = read(model);
    EXPECT_EQ(released[c.byte], 0) << c.name;
  }
}

// Each pad carries its number, counted clockwise from the top pad of its ring, with
// the key that plays it: 1-8 on the left ring, Q W E R T Y U I on the right one.
TEST(PanelModel, PadsAreNumberedClockwiseFromTheTop) {
  struct Case {
    const char* name;
    int number;
    const char* key;
  };
  const Case cases[] = {
      {"l-upper", 1, "1"},       {"l-upper-right", 2, "2"}, {"l-right", 3, "3"},  {"l-lower-right", 4, "4"},
      {"l-lower", 5, "5"},       {"l-lower-left", 6, "6"},  {"l-left", 7, "7"},   {"l-upper-left", 8, "8"},
      {"r-upper", 1, "Q"},       {"r-upper-right", 2, "W"}, {"r-right", 3, "E"},  {"r-lower-right", 4, "R"},
      {"r-lower", 5, "T"},       {"r-lower-left", 6, "Y"},  {"r-left", 7, "U"},   {"r-upper-left", 8, "I"},
  };
  for (const Case& c : cases) {
    const panel::Control* control = findControl(c.name);
    ASSERT_NE(control, nullptr) << c.name;
    // Positions 1 to 8 run clockwise from the top pad, with the same numbering on both rings.
    EXPECT_EQ(panel::padNumber(*control), c.number) << c.name;
    EXPECT_STREQ(control->key, c.key) << c.name;
    // The help text must name the pad as "pad N" with a space after the number.
    EXPECT_NE(std::string(control->help).find("pad " + std::to_string(c.number) + " "), std::string::npos)
        << c.name << ": " << control->help;
  }
}

TEST(PanelModel, AxesAndRingsAsTheHardwareReportsThem) {
  panel::PanelModel model;
  // Untouched, the three axis bytes 21 to 23 read 127.
  auto rest = read(model);
  EXPECT_EQ(rest[21], 127);
  EXPECT_EQ(rest[22], 127);
  EXPECT_EQ(rest[23], 127);
  // Values outside 0..255 are held to the byte's range: 300 becomes 255 and -4 becomes 0.
  model.setAxis(0, 300);  // held to the byte's range
  model.setAxis(1, -4);
  model.setAxis(2, 200);
  model.turnRing(0, 10);    // clockwise
  model.turnRing(1, -300);  // counter-clockwise
  auto first = read(model);
  EXPECT_EQ(first[21], 255);
  EXPECT_EQ(first[22], 0);
  EXPECT_EQ(first[23], 200);
  // Ring 0 turned 10 clockwise goes out as -10, which is 0xF6 in a byte.
  EXPECT_EQ(first[24], 0xF6);  // clockwise counts down on the wire: -10
  // Ring 1 turned 300 counter-clockwise goes out as +300, more than a signed byte holds. It sends
  // 127 now and the rest on later reads.
  EXPECT_EQ(first[25], 127);   // what a signed byte holds; the rest follows
  // Ring 0's whole motion went out in the first read, so the second read shows 0 for it.
  auto second = read(model);
  EXPECT_EQ(second[24], 0);  // motion since the previous read only
  EXPECT_EQ(second[25], 127);
  // Since 300 = 127 + 127 + 46, the third read carries 46 and the fourth nothing.
  auto third = read(model);
  EXPECT_EQ(third[25], 46);
  EXPECT_EQ(read(model)[25], 0);
  // The turn as the player made it: clockwise positive.
  EXPECT_EQ(model.snapshot().ringTurned[0], 10);
  EXPECT_EQ(model.snapshot().ringTurned[1], -300);
  // Five reads were answered: the one at rest and the four after the moves.
  EXPECT_EQ(model.snapshot().reads, 5u);
}

// The DM2 reports a clockwise turn as negative motion: the bridge negates the motion
// of a ring that is not inverted, so that clockwise raises the ring's value.
TEST(PanelModel, ClockwiseIsNegativeMotionOnTheWire) {
  struct Case {
    int ring, clockwise;
    int byte;
    std::uint8_t value;
  };
  // Each case turns one ring once on a new model. +1 clockwise gives 0xFF (-1), -1 gives 0x01, 5
  // gives 0xFB (-5), and 200 clockwise is held to -127, 0x81.
  const Case cases[] = {
      {0, 1, 24, 0xFF},   {0, -1, 24, 0x01}, {1, 5, 25, 0xFB},
      {1, -5, 25, 0x05},  {0, 200, 24, 0x81},  // -127, a signed byte's worth
  };
  for (const Case& c : cases) {
    panel::PanelModel model;
    model.turnRing(c.ring, c.clockwise);
    auto answer = read(model);
    EXPECT_EQ(answer[c.byte], c.value) << "ring " << c.ring << " turned " << c.clockwise;
    // The other ring's byte stays 0.
    EXPECT_EQ(answer[c.byte == 24 ? 25 : 24], 0);
  }
}

TEST(PanelModel, HugeTurnsDoNotOverflow) {
  panel::PanelModel model;
  // Four turns of 999999999 add up to about four billion in each direction, more than a 32-bit int
  // holds. The test asks that the sums keep their signs.
  for (int i = 0; i < 4; ++i) {
    model.turnRing(0, 999999999);  // the largest a script step takes
    model.turnRing(1, -999999999);
  }
  EXPECT_GT(model.snapshot().ringTurned[0], 0);
  EXPECT_LT(model.snapshot().ringTurned[1], 0);
  auto answer = read(model);
  EXPECT_EQ(answer[24], 0x81);  // still clockwise: -127, a signed byte's worth
  EXPECT_EQ(answer[25], 127);   // still counter-clockwise
}

TEST(PanelModel, LightReportsLightTheRingsAndBadRequestsFail) {
  panel::PanelModel model;
  // A 20-byte light report whose ring bytes are at 16 and 17.
  std::vector<std::uint8_t> report = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFE, 0xFF, 0xFF};
  std::vector<std::uint8_t> answer;
  // The model takes the report and echoes it back as its answer.
  ASSERT_TRUE(model.answer(dm2::kSetLightsCode, report, answer));
  EXPECT_EQ(answer, report);
  // Byte 17 is 0xFE; inverted, only bit 0 is set, giving 0x01.
  EXPECT_EQ(model.snapshot().lights[0], 0x01);  // left: byte 17, active-low
  // Byte 16 is 0x7F; inverted, it is 0x80, one lit position at bit 7.
  EXPECT_EQ(model.snapshot().lights[1], 0x80);  // right: byte 16
  EXPECT_EQ(model.snapshot().lightReports, 1u);

  // Requests of the wrong length are refused: 19 bytes for a light report and 25 for a read.
  EXPECT_FALSE(model.answer(dm2::kSetLightsCode, std::vector<std::uint8_t>(19, 0), answer));
  EXPECT_FALSE(model.answer(dm2::kReadStateCode, std::vector<std::uint8_t>(25, 0), answer));
  // A code that is neither of the two request codes is refused too.
  EXPECT_FALSE(model.answer(0x220014, std::vector<std::uint8_t>(26, 0), answer));
  EXPECT_EQ(model.snapshot().lights[0], 0x01);  // a refused report changes nothing
}

TEST(PanelScript, BadLinesAreNamed) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"jump stop", "line 1: unknown step \"jump\""},
      {"press", "line 1: \"press\" needs a control name"},
      {"\n\npress nothing", "line 3: unknown control \"nothing\""},
      {"press joyx", "line 1: \"press\" does not apply to \"joyx\""},
      {"axis stop 3", "line 1: \"axis\" does not apply to \"stop\""},
      {"turn joyx 3", "line 1: \"turn\" does not apply to \"joyx\""},
      {"axis joyx 256", "line 1: raw axis values run from 0 to 255"},
      {"axis joyx", "line 1: \"axis\" takes 1 number(s)"},
      {"press stop extra", "line 1: \"press\" takes nothing after the control name, found \"extra\""},
      {"tap a 3", "line 1: \"tap\" takes nothing after the control name, found \"3\""},
      {"turn left ten", "line 1: not a number: \"ten\""},
      {"wait -5", "line 1: negative time"},
      {"expect-lights 0x100 0", "line 1: light bytes run from 0 to 255"},
      {"expect-lights 1", "line 1: \"expect-lights\" takes 2 to 3 number(s)"},
      {"calibrate 1 2 3", "line 1: \"calibrate\" takes 9 number(s)"},
      {"wait 0x", "line 1: not a number: \"0x\""},
      {"wait-reads -1 100", "line 1: negative count"},
      {"wait-file", "line 1: \"wait-file\" needs a file path"},
      {"wait-file /tmp/go -5", "line 1: negative time"},
      {"wait-file /tmp/go 5 6", "line 1: \"wait-file\" takes 0 to 1 number(s)"},
      {"calibrate 0 40000 127 0 255 127 0 255 127", "line 1: calibration values run from -32768 to 32767"},
      {"calibrate 0 255 127 0 255 127 -32769 255 127", "line 1: calibration values run from -32768 to 32767"},
  };
  for (const Case& c : cases) {
    std::vector<panel::Step> steps;
    std::string error;
    EXPECT_FALSE(panel::parseScript(c.text, steps, &error)) << c.text;
    // rfind(c.error, 0) == 0 holds when the error starts with the expected text, so a message may
    // go on after it, as the unknown-control message does with its hint.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
}

TEST(PanelScript, StepsDriveTheControls) {
  const char* text =
      "# a comment line\n"
      "press stop   # held\n"
      "press l-upper\n"
      "release l-upper\n"
      "axis crossfader 0b11\n"
      "turn right -0x10\n"
      "tap a\n"
      "wait 1\n";
  std::vector<panel::Step> steps;
  std::string error;
  ASSERT_TRUE(panel::parseScript(text, steps, &error)) << error;
  // Eight lines give seven steps, because the comment-only line makes none.
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0].line, 2);
  panel::PanelModel model;
  std::ostringstream log;
  // Nobody reads, so "tap" gives up waiting after a second and lets go.
  ASSERT_TRUE(panel::runScript(model, steps, log, &error)) << error;
  const panel::Snapshot s = model.snapshot();
  // Only stop is still held; tap released a.
  EXPECT_EQ(s.buttons, 0x0001);
  // l-upper was pressed and then released, so its track byte is back to 0.
  EXPECT_EQ(s.track[0], 0);
  // 0b11, parsed as binary, sets the crossfader to 3.
  EXPECT_EQ(s.axis[2], 3);
  EXPECT_EQ(s.ringTurned[1], -16);
  // The log shows -0x10 as the parsed value -16.
  EXPECT_NE(log.str().find("line 6: turn right -16"), std::string::npos) << log.str();
}

TEST(PanelScript, StampedLinesCarryTheWallClockOfEachStep) {
  std::vector<panel::Step> steps;
  std::string error;
  ASSERT_TRUE(panel::parseScript("press stop\nwait 30\nrelease stop\n", steps, &error)) << error;
  panel::PanelModel model;
  std::ostringstream log;
  // Uses the same clock and unit as the stamps from runScript, so before and after bound them.
  const auto msNow = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = msNow();
  ASSERT_TRUE(panel::runScript(model, steps, log, &error, true)) << error;
  const long long after = msNow();
  std::istringstream lines(log.str());
  std::vector<long long> stamps;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line[0], '@') << line;
    std::size_t used = 0;
    // stoll reports how many characters the number took, so the text right after it can be
    // checked.
    stamps.push_back(std::stoll(line.substr(1), &used));
    EXPECT_EQ(line.substr(1 + used, 6), " line ") << line;
  }
  ASSERT_EQ(stamps.size(), 3u) << log.str();
  EXPECT_GE(stamps[0], before);
  // The third step's stamp is taken after the 30 ms wait has ended.
  EXPECT_GE(stamps[2] - stamps[1], 30) << "the release comes after the wait";
  EXPECT_LE(stamps[2], after);
}

TEST(PanelScript, ExpectationsAndWaitsFailWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each case times out within 20 ms on a new model that no client has opened or read. That is why
  // the light message reports zero light reports and 0x00 bytes.
  const Case cases[] = {
      {"expect-lights 0x10 0 20", "line 1: expected lights left 0x10 right 0x00, saw left 0x00 right 0x00 after 0 light report(s)"},
      {"wait-open 20", "line 1: no client opened the device within 20 ms"},
      {"wait-reads 2 20", "line 1: 2 reads did not come within 20 ms"},
      {"wait-file /nonexistent/go 20", "line 1: /nonexistent/go did not appear within 20 ms"},
  };
  for (const Case& c : cases) {
    std::vector<panel::Step> steps;
    std::string error;
    ASSERT_TRUE(panel::parseScript(c.text, steps, &error)) << error;
    panel::PanelModel model;
    std::ostringstream log;
    EXPECT_FALSE(panel::runScript(model, steps, log, &error)) << c.text;
    // The error must match exactly, including the formatted light bytes.
    EXPECT_EQ(error, c.error);
  }
}

// A script can hold its next step until another program creates a file.
TEST(PanelScript, WaitFileHoldsTheStepsAfterItUntilTheFileExists) {
  // mkdtemp replaces the XXXXXX to make a fresh folder; the file named go inside it does not exist
  // yet.
  char pattern[] = "/tmp/panel_wait_file_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path go = std::filesystem::path(pattern) / "go";
  std::vector<panel::Step> steps;
  std::string error;
  // The 60000 ms limit is long enough that the step should end only when the file appears.
  ASSERT_TRUE(panel::parseScript("press stop\nwait-file " + go.string() + " 60000\nrelease stop\n", steps, &error))
      << error;
  panel::PanelModel model;
  std::ostringstream log;
  bool ok = false;
  // The script runs on its own thread, so this thread can watch the model and create the file.
  std::thread runner([&] { ok = panel::runScript(model, steps, log, &error); });
  // The stop button stays held while the file is missing...
  ASSERT_TRUE(model.waitUntil([](const panel::Snapshot& s) { return s.buttons == 0x0001; }, 20000));
  // After another 100 ms the release must still not have happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(model.snapshot().buttons, 0x0001) << "a step after wait-file ran before the file existed";
  // ...and is let go once it is there.
  std::ofstream{go};
  runner.join();
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(model.snapshot().buttons, 0);
  EXPECT_NE(log.str().find("line 2: wait-file " + go.string() + " 60000"), std::string::npos) << log.str();
  // Removes the temporary folder together with the file.
  std::filesystem::remove_all(pattern);
}

TEST(PanelScript, ShippedExamplesParse) {
  for (const char* name : {"demo.txt", "performance.txt"}) {
    // RIG_SOURCE_DIR is a macro from the build that points at the source tree holding the
    // examples.
    std::ifstream in(std::string(RIG_SOURCE_DIR) + "/tools/dm2-panel/examples/" + name);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    std::vector<panel::Step> steps;
    std::string error;
    EXPECT_TRUE(panel::parseScript(text.str(), steps, &error)) << name << ": " << error;
    EXPECT_FALSE(steps.empty()) << name;
  }
}

// Only a regular file of a size a script could need is read as a script: a folder is
// no empty script, and a device or pipe is never read without end or waited on.
TEST(PanelScript, ScriptFilesAreRegularFilesOfBoundedSize) {
  // mkdtemp makes a fresh folder to hold the files, the pipe and a missing name.
  char pattern[] = "/tmp/panel_script_test_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "good.txt") << "press stop\n";
  // One byte over kMaxScriptBytes, so the size check refuses it.
  std::ofstream(dir / "big.txt") << std::string(panel::kMaxScriptBytes + 1, '#');
  // A named pipe with no writer, which readScriptFile must refuse without blocking on open or
  // read.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {dir.string(), " is a folder, not a script"},
      {(dir / "pipe").string(), " is not a regular file"},
      {"/dev/zero", " is not a regular file"},
      {(dir / "big.txt").string(), " is larger than a script can be (1024 KiB)"},
      {(dir / "none.txt").string(), " cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string text, error;
    EXPECT_FALSE(panel::readScriptFile(c.path, text, &error)) << c.path;
    // The message is the path, a colon and the reason.
    EXPECT_EQ(error, c.path + ":" + c.error);
  }
  std::string text, error;
  EXPECT_TRUE(panel::readScriptFile((dir / "good.txt").string(), text, &error)) << error;
  EXPECT_EQ(text, "press stop\n");

  // The program refuses them before it serves anything: a usage error.
  std::string cmd = "RIG_DM2_DIR='" + (dir / "dm2").string() + "' '" DM2_PANEL_PATH "' --headless --script '" +
                    dir.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 512> buf{};
  std::string out;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(p);
  // Expects exit status 2 and exactly one line naming the folder.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
  EXPECT_EQ(out, "dm2-panel: " + dir.string() + ": is a folder, not a script\n");
  std::filesystem::remove_all(dir);
}

TEST(PanelScript, HelpListsEveryControl) {
  const std::string help = panel::controlHelp();
  for (const panel::Control& c : panel::controls())
    EXPECT_NE(help.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
  // The count must be 36: 16 pads, 15 buttons, 3 axes and 2 rings.
  EXPECT_EQ(panel::controls().size(), 36u) << "16 pads, 15 buttons, 3 axes, 2 rings";
}

}  // namespace
