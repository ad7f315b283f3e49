// The rig's MIDI road as a whole, with real parts in real processes: the bridge's MIDI
// port object sends through the virtual cable, and the looper's MIDI input, started
// from its settings file, reads the matching port in another process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rigcheck/tests/child.h"

namespace {

namespace fs = std::filesystem;
using rigcheck::Child;

const char* const kPort1 = "Tandix NT:  1";
const char* const kPort2 = "Tandix NT:  2";

// A private rig for each test: registry, runtime folder and box log in a fresh
// temporary folder (the helpers inherit them), the cable installed as a user does it.
class RigcheckRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rigcheck-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The named objects' folder must be this user's alone, or the kernel layer refuses it.
    ASSERT_EQ(::mkdir((root_ / "run").c_str(), 0700), 0);
    ::setenv("RIG_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ::setenv("RIG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("RIG_UI_LOG", (root_ / "boxes.log").c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("RIG_UI_ANSWERS");
    if (installCable()) {
      const rigcheck::Ran installed = rigcheck::run({MIDITOOL, "install", CABLE_LIBRARY});
      ASSERT_EQ(installed.code, 0) << installed.output;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  virtual bool installCable() const { return true; }

  // A looper folder whose settings file names MIDI input `index`.
  std::string looperFolder(int index) {
    const fs::path dir = root_ / ("looper" + std::to_string(folders_++));
    fs::create_directory(dir);
    std::ofstream(dir / "vantor.ini") << "[settings]\nmidiInDevice=" << index << "\nshowhelp=1\n";
    return dir.string();
  }

  // The boxes shown so far by any process, one "caption<TAB>text" line each.
  std::vector<std::string> boxes() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "boxes.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  int folders_ = 0;
};

// The looper side, started and ready on the port its settings name.
std::unique_ptr<Child> startLooper(const std::string& folder) {
  auto looper = std::make_unique<Child>(std::vector<std::string>{RIGCHECK_SIDE, "looper", folder});
  EXPECT_TRUE(looper->started());
  return looper;
}

std::unique_ptr<Child> startBridge(const std::string& name) {
  auto bridge = std::make_unique<Child>(std::vector<std::string>{RIGCHECK_SIDE, "bridge", name});
  EXPECT_TRUE(bridge->started());
  return bridge;
}

// The lines starting with one of `prefixes`: waits up to ten seconds for each of the
// first `expected`, then keeps reading until the output stays quiet for `quietMs`, so
// that anything arriving beyond what was expected shows too.
std::vector<std::string> collect(Child& child, const std::vector<std::string>& prefixes, size_t expected,
                                 int quietMs) {
  auto wanted = [&](const std::string& l) {
    for (const std::string& p : prefixes)
      if (l.rfind(p, 0) == 0) return true;
    return false;
  };
  std::vector<std::string> found;
  while (found.size() < expected) {
    auto l = child.line(10000);
    if (!l) break;
    if (wanted(*l)) found.push_back(*l);
  }
  for (const std::string& l : child.drain(quietMs))
    if (wanted(l)) found.push_back(l);
  return found;
}

// What a looper's polls took, with nothing else it printed.
std::vector<std::string> polled(Child& looper, size_t expected, int quietMs = 100) {
  return collect(looper, {"note ", "controller ", "dropped"}, expected, quietMs);
}

// The pad press, its release (note-on with velocity 0, the bridge's default) and a
// controller, sent by name (in any letter case) to one port of the cable while the
// looper reading that port holds its polls: once it polls again it takes them one per
// poll, in order, with their bytes; the looper on the other port gets nothing.
TEST_F(RigcheckRoad, BridgeMessagesReachTheLooperOnTheMatchingPortOnly) {
  auto looper1 = startLooper(looperFolder(0));
  auto looper2 = startLooper(looperFolder(1));
  ASSERT_EQ(looper1->await("ready"), std::string("ready 1 0 ") + kPort1);
  ASSERT_EQ(looper2->await("ready"), std::string("ready 1 1 ") + kPort2);

  struct Case {
    const char* name;  // as the bridge's settings hold it
    int outIndex;
    Child* reading;
    Child* other;
  };
  const Case cases[] = {
      {kPort1, 0, looper1.get(), looper2.get()},
      {"TANDIX NT:  2", 1, looper2.get(), looper1.get()},
      {"tandix nt:  1", 0, looper1.get(), looper2.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bridge = startBridge(c.name);
    ASSERT_EQ(bridge->await("open"), "open " + std::to_string(c.outIndex) + " " + c.name);
    // The reading looper holds its polls while the three arrive, so that all of them
    // wait in its queue when it takes them.
    ASSERT_EQ(c.reading->ask("hold", "holding"), "holding");
    EXPECT_EQ(bridge->ask("note 60 127", "sent"), "sent 1");
    EXPECT_EQ(bridge->ask("note 60 0", "sent"), "sent 1");
    EXPECT_EQ(bridge->ask("cc 12 64", "sent"), "sent 1");
    EXPECT_EQ(polled(*c.reading, 0), std::vector<std::string>{});
    c.reading->send("go");
    EXPECT_EQ(polled(*c.reading, 3), (std::vector<std::string>{
                                           "note 90 3C 7F calls 1",
                                           "note 90 3C 00 calls 1",
                                           "controller B0 0C 40 calls 1",
                                       }));
    EXPECT_EQ(polled(*c.other, 0), std::vector<std::string>{});
    EXPECT_EQ(bridge->finish(), 0);
  }
  EXPECT_EQ(looper1->finish(), 0);
  EXPECT_EQ(looper2->finish(), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{});
}

// The bridge's MIDI clock at tempo 120 travels through the cable: a plain reader of the
// port receives every tick, while the looper's input drops timing messages, so its
// polls take nothing until the next note.
TEST_F(RigcheckRoad, ClockReachesAPlainReaderWhileTheLooperDropsIt) {
  auto looper = startLooper(looperFolder(0));
  ASSERT_EQ(looper->await("ready"), std::string("ready 1 0 ") + kPort1);
  Child reader({RIGCHECK_SIDE, "reader", "0"});
  ASSERT_EQ(reader.await("reading"), std::string("reading ") + kPort1);
  auto bridge = startBridge(kPort1);
  ASSERT_EQ(bridge->await("open"), std::string("open 0 ") + kPort1);

  // 24 ticks per quarter note, two quarter notes a second: about 24 in half a second.
  const std::string ticksLine = bridge->ask("clock 500", "ticks");
  int ticks = 0;
  ASSERT_EQ(std::sscanf(ticksLine.c_str(), "ticks %d", &ticks), 1) << ticksLine;
  EXPECT_GE(ticks, 20);
  EXPECT_LE(ticks, 27);
  EXPECT_EQ(collect(reader, {"got "}, ticks, 100), std::vector<std::string>(ticks, "got 000000F8"));
  EXPECT_EQ(polled(*looper, 0), std::vector<std::string>{});

  EXPECT_EQ(bridge->ask("note 61 100", "sent"), "sent 1");
  EXPECT_EQ(polled(*looper, 1), std::vector<std::string>{"note 90 3D 64 calls 1"});
  EXPECT_EQ(collect(reader, {"got "}, 1, 100), std::vector<std::string>{"got 00643D90"});
  EXPECT_EQ(bridge->finish(), 0);
  EXPECT_EQ(reader.finish(), 0);
  EXPECT_EQ(looper->finish(), 0);
}

// A looper killed while reading leaves its reader slot behind; the next looper started
// on the same port gets the port and the messages, again and again, more times than a
// port has reader slots; what was sent in between reaches no one.
TEST_F(RigcheckRoad, LooperRestartedAfterAKillReadsThePortAgain) {
  const std::string folder = looperFolder(0);
  auto bridge = startBridge(kPort1);
  ASSERT_EQ(bridge->await("open"), std::string("open 0 ") + kPort1);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto looper = startLooper(folder);
    ASSERT_EQ(looper->await("ready"), std::string("ready 1 0 ") + kPort1);
    EXPECT_EQ(bridge->ask("note " + std::to_string(60 + round) + " 127", "sent"), "sent 1");
    char expected[32];
    std::snprintf(expected, sizeof(expected), "note 90 %02X 7F calls 1", 60 + round);
    EXPECT_EQ(polled(*looper, 1), std::vector<std::string>{expected});
    looper->kill();
    // A send while the port's only reader is a dead one is no failure, and the next
    // looper does not get it.
    EXPECT_EQ(bridge->ask("note 100 1", "sent", 2000), "sent 1");
  }
  EXPECT_EQ(bridge->finish(), 0);
}

// Installing, listing and removing the cable with miditool, in a registry where it is
// not installed yet.
class RigcheckTool : public RigcheckRoad {
 protected:
  bool installCable() const override { return false; }

  // The lines of `miditool list` that name the cable's ports.
  static std::vector<std::string> cablePorts() {
    const rigcheck::Ran listed = rigcheck::run({MIDITOOL, "list"});
    EXPECT_EQ(listed.code, 0) << listed.output;
    std::vector<std::string> ports;
    std::istringstream in(listed.output);
    for (std::string line; std::getline(in, line);)
      if (line.find("Tandix NT:") != std::string::npos) ports.push_back(line);
    return ports;
  }
};

TEST_F(RigcheckTool, InstallListAndRemoveTheCableLikeAUser) {
  EXPECT_EQ(cablePorts(), std::vector<std::string>{});

  const rigcheck::Ran installed = rigcheck::run({MIDITOOL, "install", CABLE_LIBRARY});
  ASSERT_EQ(installed.code, 0) << installed.output;
  std::vector<std::string> expected;
  for (const char* direction : {"in", "out"})
    for (int p = 0; p < 8; ++p)
      expected.push_back(std::string(direction) + "\t" + std::to_string(p) + "\tTandix NT:  " + std::to_string(p + 1) +
                         "\t" + fs::path(CABLE_LIBRARY).filename().string());
  EXPECT_EQ(cablePorts(), expected);

  const rigcheck::Ran drivers = rigcheck::run({MIDITOOL, "drivers"});
  EXPECT_EQ(drivers.code, 0);
  EXPECT_NE(drivers.output.find(std::string("midi\t") + CABLE_LIBRARY + "\tloaded\t8/8"), std::string::npos)
      << drivers.output;

  const rigcheck::Ran removed = rigcheck::run({MIDITOOL, "remove", "libtandixnt.so"});
  EXPECT_EQ(removed.code, 0) << removed.output;
  EXPECT_EQ(cablePorts(), std::vector<std::string>{});
  const rigcheck::Ran again = rigcheck::run({MIDITOOL, "remove", "libtandixnt.so"});
  EXPECT_NE(again.code, 0) << again.output;
}

}  // namespace
