// The cable mirrored into JACK, between real processes: cable_peer processes on the
// cable's side, the mirror (tandixnt-jack) in its own process, a private JACK server,
// and a JACK client in this process on JACK's side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cable/tests/peer.h"
#include "platform/jack/testing/jackprobe.h"
#include "platform/jack/testing/jackserver.h"

namespace {

using cabletest::Peer;
using cabletest::RigEnv;
using rigjack::testing::kPatience;
using rigjack::testing::PrivateServer;
using rigjack::testing::Probe;
using Bytes = std::vector<unsigned char>;

// The peers' answers may wait on a loaded machine as long as anything in a JACK test.
constexpr int kPatienceMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count());

// tandixnt-jack in its own process, its standard output kept in a file.
class MirrorProcess {
 public:
  MirrorProcess(const std::string& name, const std::string& logPath) : log_(logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* args[] = {const_cast<char*>(MIRROR_PROGRAM), const_cast<char*>("--name"), const_cast<char*>(name.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, MIRROR_PROGRAM, &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MirrorProcess() { end(); }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (at most kPatience) until the output has `text` at least `times` times.
  bool awaitOutput(const std::string& text, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      std::string out = output();
      int found = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
      if (found >= times) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      usleep(50000);
    }
  }
  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // SIGTERM, then the exit code.
  int end() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

Bytes sysexOf(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i % 128);
  b.front() = 0xF0;
  b.back() = 0xF7;
  return b;
}

unsigned dataOf(const std::string& line) {
  unsigned msg = 0, ms = 0;
  std::sscanf(line.c_str(), "data %x %u", &msg, &ms);
  return msg;
}

class CableMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "jackd did not start";
    ASSERT_TRUE(mirror.awaitOutput("mirroring as JACK client")) << mirror.output();
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.connect("mirror:port 1 out", probe.recPort()));
    ASSERT_TRUE(probe.connect(probe.playPort(), "mirror:port 1 in"));
  }
  RigEnv env;  // the cable installed in a private registry; default feedback guard
  PrivateServer server;
  MirrorProcess mirror{"mirror", env.root() + "/mirror.log"};
  Probe probe{"probe"};
};

TEST_F(CableMirror, WhatProgramsSendToAPortReachJackInOrder) {
  Peer writer;
  ASSERT_EQ("out 0", writer.ask("out 0", "out ", kPatienceMs));  // device 0: cable port 1
  EXPECT_EQ("send 0", writer.ask("send 7F3C90", "send ", kPatienceMs));
  EXPECT_EQ("send 0", writer.ask("send 400BB0", "send ", kPatienceMs));
  EXPECT_EQ("sysex 0", writer.ask("sysex 20000", "sysex ", kPatienceMs));
  EXPECT_EQ("send 0", writer.ask("send 0000F8", "send ", kPatienceMs));
  auto got = probe.messages(4);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ((Bytes{0x90, 0x3C, 0x7F}), got[0]);
  EXPECT_EQ((Bytes{0xB0, 0x0B, 0x40}), got[1]);
  EXPECT_EQ(sysexOf(20000), got[2]);
  EXPECT_EQ((Bytes{0xF8}), got[3]);
}

TEST_F(CableMirror, WhatJackSendsReachesTheCablesReadersAndIsNotEchoed) {
  Peer reader;
  ASSERT_EQ("in 0", reader.ask("in 0", "in ", kPatienceMs));
  ASSERT_EQ("buffers 0", reader.ask("buffers 4 8192", "buffers ", kPatienceMs));
  ASSERT_EQ("start 0", reader.ask("start", "start ", kPatienceMs));
  for (int k = 0; k < 200; ++k) probe.play({0x90, static_cast<unsigned char>(k % 128), 0x7F});
  probe.play(sysexOf(20000));
  probe.play({0xFC});
  // In order: the notes, the long message (20000 bytes in buffers of 8192), the
  // real-time message.
  std::vector<std::string> lines;
  while (lines.size() < 204) {
    auto line = reader.line(kPatienceMs);
    if (!line) break;
    if (line->rfind("data", 0) == 0 || line->rfind("longdata", 0) == 0) lines.push_back(*line);
  }
  ASSERT_EQ(204u, lines.size());
  for (int k = 0; k < 200; ++k) ASSERT_EQ(0x7F0090u | unsigned(k % 128) << 8, dataOf(lines[k])) << lines[k];
  unsigned total = 0;
  for (int k = 200; k < 203; ++k) {
    char letter = 0;
    unsigned bytes = 0;
    ASSERT_EQ(2, std::sscanf(lines[k].c_str(), "longdata %c %u", &letter, &bytes)) << lines[k];
    total += bytes;
  }
  EXPECT_EQ(20000u, total);
  EXPECT_EQ(0xFCu, dataOf(lines[203])) << lines[203];
  // Nothing of it came back out to JACK, and the feedback guard stayed quiet.
  usleep(500000);
  EXPECT_TRUE(probe.messages(1, std::chrono::milliseconds(0)).empty());
  EXPECT_TRUE(env.boxes().empty());
}

// A program that repeats itself into "port 1 in" (a clock) looks like traffic coming
// back: the mirror probes, the probe does not come back, and nothing is shut.
TEST_F(CableMirror, ARepeatingProgramIsNoLoop) {
  Peer reader;
  ASSERT_EQ("in 0", reader.ask("in 0", "in ", kPatienceMs));
  ASSERT_EQ("start 0", reader.ask("start", "start ", kPatienceMs));
  for (int k = 0; k < 100; ++k) probe.play({0xF8});
  probe.play({0x90, 0x3C, 0x7F});
  unsigned clocks = 0, probes = 0, notes = 0, others = 0;
  for (const std::string& l : reader.collect("data", 102, 3000)) {
    const unsigned m = dataOf(l);
    (m == 0xF8u ? clocks : m == 0x0067B0u ? probes : m == 0x7F3C90u ? notes : others) += 1;
  }
  EXPECT_EQ(100u, clocks);
  EXPECT_EQ(1u, notes);
  EXPECT_LE(probes, 1u);
  EXPECT_EQ(0u, others);
  EXPECT_TRUE(env.boxes().empty());
  EXPECT_EQ(mirror.output().find("feedback"), std::string::npos) << mirror.output();
}

TEST_F(CableMirror, OutlivesTheServerAndMirrorsAgainWhenItReturns) {
  server.stop();
  ASSERT_TRUE(mirror.awaitOutput("the JACK server has gone")) << mirror.output();
  EXPECT_TRUE(mirror.running());
  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(mirror.awaitOutput("mirroring as JACK client", 2)) << mirror.output();
  Probe again("probe2");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.connect("mirror:port 1 out", again.recPort()));
  Peer writer;
  ASSERT_EQ("out 0", writer.ask("out 0", "out ", kPatienceMs));
  EXPECT_EQ("send 0", writer.ask("send 7F3C90", "send ", kPatienceMs));
  auto got = again.messages(1);
  ASSERT_EQ(1u, got.size()) << mirror.output();
  EXPECT_EQ((Bytes{0x90, 0x3C, 0x7F}), got[0]);
  EXPECT_EQ(0, mirror.end());
}

// A loop that leaves the cable through one mirror and comes back through another: a
// second mirror's "port 1 out" (everything sent to cable port 1) wired to the first's
// "port 1 in" (sent into cable port 1) hands every message back to the cable once per
// period, for ever. The guard catches it in every mode that detects feedback: the
// port is shut down with the warning, and the note stops circulating.
class CableMirrorLoop : public ::testing::TestWithParam<int> {};

TEST_P(CableMirrorLoop, ThroughTwoMirrorsIsCaught) {
  RigEnv env;
  env.setSetting("FeedBackDetect", DWORD(GetParam()));
  PrivateServer server;
  ASSERT_TRUE(server.ok()) << "jackd did not start";
  MirrorProcess first{"first", env.root() + "/first.log"};
  MirrorProcess second{"second", env.root() + "/second.log"};
  ASSERT_TRUE(first.awaitOutput("mirroring as JACK client")) << first.output();
  ASSERT_TRUE(second.awaitOutput("mirroring as JACK client")) << second.output();
  Probe probe{"probe"};
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(0, jack_connect(probe.client(), "second:port 1 out", "first:port 1 in"));
  ASSERT_TRUE(rigjack::awaitConnection(jack_port_by_name(probe.client(), "first:port 1 in"), "second:port 1 out",
                                       kPatience));

  Peer writer;
  ASSERT_EQ("out 0", writer.ask("out 0", "out ", kPatienceMs));
  EXPECT_EQ("send 0", writer.ask("send 7F3C90", "send ", kPatienceMs));
  // Round and round once per period (about 190 a second here) until the guard stops it.
  const std::string warning = "MIDI LoopBack\tMIDI Feedback detected! - Disabling Port: 1";
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (env.boxes().empty() && std::chrono::steady_clock::now() < until) usleep(20000);
  const std::vector<std::string> boxes = env.boxes();
  ASSERT_FALSE(boxes.empty()) << first.output() << second.output();
  EXPECT_EQ(warning, boxes[0]);
  // Nothing circulates any more: a reader opened now hears nothing of the note.
  Peer reader;
  ASSERT_EQ("in 0", reader.ask("in 0", "in ", kPatienceMs));
  ASSERT_EQ("start 0", reader.ask("start", "start ", kPatienceMs));
  EXPECT_TRUE(reader.collect("data", 1, 1000).empty());
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

// In the data-rate modes the mirror that found the loop shuts its "port 1 in" until it
// is wired anew; then what JACK sends into it reaches the cable again.
TEST(CableMirrorLoopBroken, TheInputTakesMessagesAgainOnceWiredAnew) {
  RigEnv env;  // the default guard: data rate, then controller ID
  PrivateServer server;
  ASSERT_TRUE(server.ok()) << "jackd did not start";
  MirrorProcess first{"first", env.root() + "/first.log"};
  MirrorProcess second{"second", env.root() + "/second.log"};
  ASSERT_TRUE(first.awaitOutput("mirroring as JACK client")) << first.output();
  ASSERT_TRUE(second.awaitOutput("mirroring as JACK client")) << second.output();
  Probe probe{"probe"};
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(0, jack_connect(probe.client(), "second:port 1 out", "first:port 1 in"));
  ASSERT_TRUE(rigjack::awaitConnection(jack_port_by_name(probe.client(), "first:port 1 in"), "second:port 1 out",
                                       kPatience));
  Peer writer;
  ASSERT_EQ("out 0", writer.ask("out 0", "out ", kPatienceMs));
  EXPECT_EQ("send 0", writer.ask("send 7F3C90", "send ", kPatienceMs));
  ASSERT_TRUE(first.awaitOutput("stays shut until it is wired anew")) << first.output();

  Peer reader;
  ASSERT_EQ("in 0", reader.ask("in 0", "in ", kPatienceMs));
  ASSERT_EQ("start 0", reader.ask("start", "start ", kPatienceMs));
  // Still shut: a note sent now reaches the reader once, from the writer, and does not
  // come round again through the loop that is still wired.
  EXPECT_EQ("send 0", writer.ask("send 7F4090", "send ", kPatienceMs));
  auto once = reader.collect("data", 2, 1000);
  ASSERT_EQ(1u, once.size());
  EXPECT_EQ(0x7F4090u, dataOf(once[0]));
  // Unwired from the loop and wired anew: it takes messages again.
  ASSERT_EQ(0, jack_disconnect(probe.client(), "second:port 1 out", "first:port 1 in"));
  ASSERT_TRUE(probe.connect(probe.playPort(), "first:port 1 in"));
  ASSERT_TRUE(first.awaitOutput("is wired anew")) << first.output();
  probe.play({0x90, 0x41, 0x7F});
  auto got = reader.collect("data", 1, kPatienceMs);
  ASSERT_EQ(1u, got.size()) << first.output();
  EXPECT_EQ(0x7F4190u, dataOf(got[0]));
  EXPECT_EQ(0, first.end());
  EXPECT_NE(first.output().find("1 feedback loops broken"), std::string::npos) << first.output();
}

INSTANTIATE_TEST_SUITE_P(Modes, CableMirrorLoop, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1   ? "controller_id"
                                              : info.param == 2 ? "data_rate"
                                                                : "rate_then_id");
                         });

}  // namespace
