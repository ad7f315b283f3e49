// miditool as a user runs it: real processes over a private registry and the
// loopback test driver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/midi/tests/support.h"
#include "platform/registry/registry.h"

namespace {

using miditest::Child;
using miditest::TempDir;
using Lines = std::vector<std::string>;

struct Outcome {
  int code;
  Lines out;
};

// A private rig: its own registry, loopback folder and driver log.
class Miditool : public ::testing::Test {
 protected:
  // Creates the loop and run folders before any test starts miditool. The registry folder is not
  // made here. Mode 0700 limits both to the current user.
  Miditool() {
    ::mkdir((dir_ / "loop").c_str(), 0700);
    ::mkdir((dir_ / "run").c_str(), 0700);
  }

  // Appends the rig's variables after any extra ones the caller passes, so every child sees this
  // rig's registry, runtime folder, UI log, loopback folder and driver log. Qt's offscreen
  // platform keeps windows from opening.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("RIG_REGISTRY_DIR=" + (dir_ / "registry"));
    extra.push_back("RIG_RUNTIME_DIR=" + (dir_ / "run"));
    extra.push_back("RIG_UI_LOG=" + (dir_ / "boxes.log"));
    extra.push_back("QT_QPA_PLATFORM=offscreen");
    extra.push_back("RIG_LOOPBACK_DIR=" + (dir_ / "loop"));
    extra.push_back("RIG_LOOPBACK_LOG=" + log());
    return extra;
  }

  // The virtual cable as the only driver, with a feedback setting of this rig's user.
  void installCable(const char* setting = nullptr, DWORD value = 0) {
    // The cable is installed through miditool itself. With no setting named, nothing is written to
    // the registry.
    ASSERT_EQ(0, run({"install", CABLE_LIBRARY}).code);
    if (!setting) return;
    // The registry calls below run in the test process, so the variable is set only around them
    // and removed before returning. putenv keeps a pointer into `registry`, which stays alive
    // until the unsetenv.
    std::string registry = "RIG_REGISTRY_DIR=" + (dir_ / "registry");
    ::putenv(registry.data());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // The DWORD is stored as its raw four bytes under the driver's Parameters key, for the driver
    // to find on its next load.
    RegSetValueExA(key, setting, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    ::unsetenv("RIG_REGISTRY_DIR");
  }
  // The same path goes to the children as RIG_LOOPBACK_LOG, which is how logged() can read what
  // the drivers were sent.
  std::string log() const { return dir_ / "driver.log"; }

  // Runs miditool to the end; standard error is collected with the output when asked.
  Outcome run(std::vector<std::string> args, bool withStderr = false, std::vector<std::string> extraEnv = {}) {
    // The program path goes in front, so args is the command line without argv[0]. All output is
    // read before waiting for the exit code.
    args.insert(args.begin(), MIDITOOL);
    Child child(args, env(extraEnv), withStderr);
    Lines out = child.readAll();
    return {child.wait(), out};
  }
  // Leaves the child running, with standard error merged, for the test to read line by line and
  // end. It always uses the rig's default environment.
  Child start(std::vector<std::string> args) {
    args.insert(args.begin(), MIDITOOL);
    return Child(args, env(), true);
  }
  void install() {
    Outcome r = run({"install", LOOPBACK_A});
    ASSERT_EQ(0, r.code);
  }
  // Drops everything up to and including the first tab of each log line. A line without a tab is
  // kept whole, since npos + 1 wraps to 0.
  Lines logged() const {
    Lines lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t') + 1));
    return lines;
  }

  TempDir dir_;
};

// Substring match on any line, so tests check fragments of messages instead of whole lines.
bool contains(const Lines& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(Miditool, InstallAddsTheDriverAndListShowsItsPorts) {
  Outcome installed = run({"install", LOOPBACK_A});
  ASSERT_EQ(0, installed.code);
  ASSERT_EQ(1u, installed.out.size());
  EXPECT_NE(std::string::npos, installed.out[0].find("as midi"));
  // One install run loads driver a, installs it under the name midi and frees it again.
  EXPECT_EQ((Lines{"a\tDRV_LOAD", "a\tDRV_INSTALL midi", "a\tDRV_FREE"}), logged());

  Outcome list = run({"list"});
  EXPECT_EQ(0, list.code);
  // list prints direction, index, port name and library, separated by tabs.
  EXPECT_EQ((Lines{"in\t0\tLoopback Port 1\tlibmidi_loopback_a.so", "out\t0\tLoopback Port 1\tlibmidi_loopback_a.so"}),
            list.out);

  Outcome drivers = run({"drivers"});
  // The installed driver, then the built-in ALSA and JACK ports.
  ASSERT_EQ(3u, drivers.out.size());
  // rfind(prefix, 0) == 0 is a starts-with test, used the same way below.
  EXPECT_EQ(0u, drivers.out[0].rfind("midi\t/", 0)) << drivers.out[0];
  EXPECT_NE(std::string::npos, drivers.out[0].find("\tloaded\t1/1"));
  EXPECT_EQ(0u, drivers.out[1].rfind("host\t-\tloaded\t", 0));
  EXPECT_EQ(0u, drivers.out[2].rfind("jack\t-\tloaded\t", 0));
}

// Every refusal exits with 1, and its reason appears in the output with standard error. The extra
// variable for LOOPBACK_B asks the loopback driver to decline.
TEST_F(Miditool, InstallRefusesTwiceNonDriversMissingFilesAndDeclines) {
  install();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {{"install", LOOPBACK_A}, {}, "already installed as midi"},
      {{"install", NOT_A_DRIVER}, {}, "not a MIDI driver"},
      {{"install", "/nonexistent/driver.so"}, {}, "no such driver library"},
      {{"install", LOOPBACK_B}, {"RIG_LOOPBACK_DECLINE_INSTALL=1"}, "declined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Outcome r = run(c.args, true, c.env);
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(contains(r.out, c.says)) << (r.out.empty() ? "" : r.out[0]);
  }
  Outcome drivers = run({"drivers"});
  // Three lines means the one installed driver plus the host and jack lines, so no refused install
  // added an entry.
  EXPECT_EQ(3u, drivers.out.size()) << "only the first install is listed";
}

// Eight copies at distinct paths keep the installs from being refused as duplicates. All processes
// start before any is waited for, so they overlap.
TEST_F(Miditool, InstallsRacingFromManyProcessesEachGetTheirOwnEntry) {
  constexpr int kInstalls = 8;
  std::vector<std::string> copies;
  for (int i = 0; i < kInstalls; ++i) {
    copies.push_back(dir_ / ("driver" + std::to_string(i) + ".so"));
    std::filesystem::copy_file(LOOPBACK_A, copies.back());
  }
  std::vector<std::unique_ptr<Child>> installs;
  for (const std::string& copy : copies)
    installs.push_back(std::make_unique<Child>(std::vector<std::string>{MIDITOOL, "install", copy}, env()));
  for (auto& child : installs) EXPECT_EQ(0, child->wait());

  Outcome drivers = run({"drivers"});
  // Eight drivers plus the two built-in lines; each copy's path must appear, so no concurrent
  // install overwrote another's entry.
  ASSERT_EQ(kInstalls + 2u, drivers.out.size());
  for (const std::string& copy : copies) EXPECT_TRUE(contains(drivers.out, copy)) << copy << " was lost";
}

TEST_F(Miditool, RemoveTellsTheDriverAndTakesItOffTheList) {
  install();
  // remove takes the library's base name here and the installed name midi below. The second
  // attempt fails because the entry is gone.
  Outcome removed = run({"remove", "libmidi_loopback_a"});
  EXPECT_EQ(0, removed.code);
  EXPECT_TRUE(contains(removed.out, "removed midi"));
  EXPECT_TRUE(contains(logged(), "DRV_REMOVE midi"));
  EXPECT_EQ((Lines{}), run({"list"}).out);
  Outcome again = run({"remove", "midi"}, true);
  EXPECT_EQ(1, again.code);
  EXPECT_TRUE(contains(again.out, "no installed driver is named midi"));
}

// The library is deleted after install, so remove cannot reach the driver ("could not be told")
// but still drops the entry, leaving only the two built-in lines.
TEST_F(Miditool, RemoveTakesAVanishedLibraryOffTheListToo) {
  std::string copy = dir_ / "copy.so";
  std::filesystem::copy_file(LOOPBACK_A, copy);
  ASSERT_EQ(0, run({"install", copy}).code);
  std::filesystem::remove(copy);
  Outcome removed = run({"remove", "midi"});
  EXPECT_EQ(0, removed.code);
  EXPECT_TRUE(contains(removed.out, "could not be told"));
  EXPECT_EQ(2u, run({"drivers"}).out.size());
}

TEST_F(Miditool, ConfigureAsksTheLoadedDriver) {
  install();
  Outcome configured = run({"configure", "midi"});
  EXPECT_EQ(0, configured.code);
  EXPECT_TRUE(contains(configured.out, "configuration of midi saved"));
  Lines sent = logged();
  EXPECT_TRUE(contains(sent, "DRV_QUERYCONFIGURE"));
  EXPECT_TRUE(contains(sent, "DRV_CONFIGURE midi"));
  Outcome unknown = run({"configure", "nothing"}, true);
  EXPECT_EQ(1, unknown.code);
  EXPECT_TRUE(contains(unknown.out, "no installed driver is named nothing"));
}

TEST_F(Miditool, SendReachesADumpInAnotherProcess) {
  install();
  // The banner line confirms which input the dump opened before anything is sent. The dump ends on
  // its own after 3 seconds.
  Child dump = start({"dump", "loopback port 1", "--seconds", "3"});
  ASSERT_EQ("dumping input 0 (Loopback Port 1)", dump.readLine().value_or(""));
  std::string syx = dir_ / "patch.syx";
  std::ofstream(syx, std::ios::binary).write("\xF0\x7D\x01\x02\xF7", 5);
  // A malformed command sends nothing at all, not even its good messages.
  Outcome malformed = run({"send", "0", "note-on", "1", "60", "127", "90", "3C"}, true);
  EXPECT_EQ(2, malformed.code);
  EXPECT_TRUE(contains(malformed.out, "malformed message"));
  // "Loopback" picks the output by part of its name. Traced: note-on 1 60 127 gives 90 3C 7F,
  // 803C40 is hex for 80 3C 40, and pitch-bend on channel 2 with value 0 gives E1 00 00.
  Outcome sent = run({"send", "Loopback", "note-on", "1", "60", "127", "803C40", "sysex", syx, "pitch-bend", "2", "0",
                  "clock"});
  EXPECT_EQ(0, sent.code);

  Lines expected = {"90 3C 7F", "80 3C 40", "F0 7D 01 02 F7", "E1 00 00", "F8"};
  Lines got;
  // Each dump line is "milliseconds<TAB>hex bytes". The loop stops at five messages or when the
  // dump's output ends.
  while (got.size() < expected.size()) {
    auto line = dump.readLine();
    if (!line) break;
    auto tab = line->find('\t');
    ASSERT_NE(std::string::npos, tab) << *line;
    EXPECT_LT(std::stoul(line->substr(0, tab)), 5000ul) << "milliseconds since the dump started";
    got.push_back(line->substr(tab + 1));
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(0, dump.wait());
}

TEST_F(Miditool, DumpWithoutATimeRunsUntilInterrupted) {
  install();
  Child dump = start({"dump", "0"});
  // Without --seconds the banner mentions Ctrl-C. SIGINT below ends the dump with code 0.
  ASSERT_EQ("dumping input 0 (Loopback Port 1); Ctrl-C ends", dump.readLine().value_or(""));
  ASSERT_EQ(0, run({"send", "0", "program", "3", "9"}).code);
  auto line = dump.readLine();
  ASSERT_TRUE(line);
  // Program 9 on channel 3 gives C2 09: the channel goes in the low nibble as channel - 1.
  EXPECT_NE(std::string::npos, line->find("\tC2 09"));
  ::kill(dump.pid(), SIGINT);
  EXPECT_EQ(0, dump.wait());
}

TEST_F(Miditool, UnknownAndAmbiguousDevicesAreNamedInTheError) {
  install();
  // A second driver makes two outputs, so "Port 1" matches both names and the error lists each
  // with its index.
  ASSERT_EQ(0, run({"install", LOOPBACK_B}).code);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"send", "7", "clock"}, "there is no MIDI output 7 (there are 2"},
      {{"send", "Nothing", "clock"}, "no MIDI output named 'Nothing'"},
      {{"send", "Port 1", "clock"}, "'Port 1' matches more than one MIDI output: 0 (Loopback Port 1) 1 (Second Port 1)"},
      {{"dump", "9"}, "there is no MIDI input 9"},
      {{"bench", "0", "Nothing"}, "no MIDI input named 'Nothing'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Outcome r = run(c.args, true);
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(contains(r.out, c.says)) << (r.out.empty() ? "" : r.out[0]);
  }
}

// Usage mistakes exit with 2 and help exits with 0. A folder given to sysex counts as bad input
// here, so it also exits with 2.
TEST_F(Miditool, UsageMistakesExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "usage: miditool COMMAND"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--help"}, 0, "usage: miditool COMMAND"},
      {{"send", "--help"}, 0, "usage: miditool send DEVICE"},
      {{"dump", "--help"}, 0, "usage: miditool dump DEVICE"},
      {{"bench", "--help"}, 0, "usage: miditool bench OUT IN"},
      {{"list", "--help"}, 0, "usage: miditool list"},
      {{"install", "--help"}, 0, "miditool install LIBRARY"},
      {{"send"}, 2, "send needs a device"},
      {{"dump", "0", "--seconds", "x"}, 2, "--seconds must be a number"},
      {{"bench", "0"}, 2, "bench needs an output and an input"},
      {{"remove"}, 2, "remove takes one argument"},
      {{"list", "extra"}, 2, "list takes no arguments"},
      {{"send", "0", "sysex", "/"}, 2, "/ is a folder, not a system exclusive file"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Outcome r = run(c.args, true);
    EXPECT_EQ(c.code, r.code);
    EXPECT_TRUE(contains(r.out, c.says)) << (r.out.empty() ? "" : r.out[0]);
  }
}

TEST_F(Miditool, BenchPrintsLatencyAndThroughput) {
  install();
  // With --count 50 there are exactly two output lines, and the throughput line reports 500
  // messages sent.
  Outcome r = run({"bench", "0", "0", "--count", "50"}, true);
  EXPECT_EQ(0, r.code);
  ASSERT_EQ(2u, r.out.size());
  EXPECT_EQ(0u, r.out[0].rfind("latency (50 messages, one at a time): min ", 0)) << r.out[0];
  EXPECT_EQ(0u, r.out[1].rfind("throughput (500 messages sent): ", 0)) << r.out[1];
  EXPECT_NE(std::string::npos, r.out[1].find("500 received, 0 lost"));
}

// Ports that do not meet: the bench says the message did not arrive in time, not that
// a device is busy.
TEST_F(Miditool, BenchBetweenPortsThatDoNotMeetSaysNothingArrived) {
  install();
  ASSERT_EQ(0, run({"install", LOOPBACK_B}).code);
  // Output 0 belongs to driver a and input 1 to driver b, so nothing crosses. The first message
  // times out after 2 s and bench exits with 1.
  Outcome r = run({"bench", "0", "1", "--count", "5"}, true);
  EXPECT_EQ(1, r.code);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ("miditool: message 1 did not arrive within 2 s (does OUT reach IN?)", r.out[0]);
}

// Over the cable with its data-rate limit passed, the cable hands a feedback probe
// ahead of messages: the bench counts only its own messages as received, and the
// probes apart.
TEST_F(Miditool, BenchOverTheCableCountsFeedbackProbesApart) {
  // DataRate 50 is written before the bench runs. The driver's extra messages must show up on
  // their own count and not as received or lost.
  installCable("DataRate", 50);  // the default detection: probes above the rate
  Outcome r = run({"bench", "0", "0", "--count", "50"}, true);
  EXPECT_EQ(0, r.code);
  ASSERT_EQ(2u, r.out.size());
  EXPECT_EQ(0u, r.out[1].rfind("throughput (500 messages sent): ", 0)) << r.out[1];
  EXPECT_NE(std::string::npos, r.out[1].find(" 500 received, 0 lost, ")) << r.out[1];
  EXPECT_NE(std::string::npos, r.out[1].find(" other messages (the driver's own, such as feedback probes)"))
      << r.out[1];
}

// A burst of system exclusive messages over the cable reaches the dump whole, and the
// dump says how many it printed and lost.
TEST_F(Miditool, DumpKeepsUpWithABurstOfSystemExclusive) {
  installCable();
  // 10000 messages of 13 bytes each. Bytes 3 and 4 hold the index split into 7-bit halves so they
  // stay data bytes: i = 300 gives 02 2C.
  constexpr int kMessages = 10000;
  std::string syx = dir_ / "burst.syx";
  {
    std::ofstream out(syx, std::ios::binary);
    for (int i = 0; i < kMessages; ++i) {
      const char m[] = {'\xF0', '\x7D', char((i >> 7) & 0x7F), char(i & 0x7F), 1, 2, 3, 4, 5, 6, 7, 8, '\xF7'};
      out.write(m, sizeof m);
    }
  }
  // The 20 s limit is a safety stop; the test sends SIGINT after the last message so the dump
  // prints its "dump: " summary, which ends the loop.
  Child dump = start({"dump", "0", "--seconds", "20"});
  ASSERT_EQ("dumping input 0 (Tandix NT:  1)", dump.readLine().value_or(""));
  ASSERT_EQ(0, run({"send", "0", "sysex", syx}).code);
  int got = 0;
  std::string summary;
  while (auto line = dump.readLine()) {
    if (line->rfind("dump: ", 0) == 0) {
      summary = *line;
      break;
    }
    // The dump's hex for message `got`, rebuilt the same way as the file. Messages must arrive in
    // order.
    char expected[64];
    std::snprintf(expected, sizeof expected, "\tF0 7D %02X %02X 01 02 03 04 05 06 07 08 F7", (got >> 7) & 0x7F,
                  got & 0x7F);
    ASSERT_NE(std::string::npos, line->find(expected)) << "message " << got << ": " << *line;
    if (++got == kMessages) ::kill(dump.pid(), SIGINT);
  }
  EXPECT_EQ(kMessages, got);
  EXPECT_EQ("dump: 10000 message(s) printed, 0 lost", summary);
  EXPECT_EQ(0, dump.wait());
}

}  // namespace
