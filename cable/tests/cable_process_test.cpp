// The cable between real processes: each peer is its own process using the MIDI
// client functions, with the cable installed in a private registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "cable/tests/peer.h"
#include "platform/kernel/kernel.h"

namespace cabletest {
namespace {

unsigned dataOf(const std::string& line) {
  unsigned msg = 0, ms = 0;
  std::sscanf(line.c_str(), "data %x %u", &msg, &ms);
  return msg;
}
unsigned timeOf(const std::string& line) {
  unsigned msg = 0, ms = 0;
  std::sscanf(line.c_str(), "data %x %u", &msg, &ms);
  return ms;
}

// Takes port 1's lock ("TandixMutex 0") in this process; null when it cannot.
HANDLE holdPortLock() {
  HANDLE lock = CreateMutexA(nullptr, FALSE, "TandixMutex 0");
  if (lock && WaitForSingleObject(lock, 1000) == WAIT_OBJECT_0) return lock;
  if (lock) CloseHandle(lock);
  return nullptr;
}

class CableProcesses : public ::testing::Test {
 protected:
  RigEnv env;
  // A peer reading input port `port`, started.
  std::unique_ptr<Peer> reader(int port, const std::string& buffers = "") {
    auto p = std::make_unique<Peer>();
    EXPECT_EQ("in 0", p->ask("in " + std::to_string(port), "in "));
    if (!buffers.empty()) {
      EXPECT_EQ("buffers 0", p->ask("buffers " + buffers, "buffers "));
    }
    EXPECT_EQ("start 0", p->ask("start", "start "));
    return p;
  }
  std::unique_ptr<Peer> writer(int port) {
    auto p = std::make_unique<Peer>();
    EXPECT_EQ("out 0", p->ask("out " + std::to_string(port), "out "));
    return p;
  }
};

TEST_F(CableProcesses, PortReachesTheSamePortInOtherProcessesOnly) {
  env.setSetting("FeedBackDetect", 0);
  auto on1 = reader(1);
  auto on2 = reader(2);
  auto w = writer(1);
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  auto got = on1->collect("data", 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x7F3C90u, dataOf(got[0]));
  EXPECT_TRUE(on2->collect("data", 1, 300).empty());
}

TEST_F(CableProcesses, AProgramLeavingDoesNotDisableTheCableForTheOthers) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  auto w = writer(0);
  {
    // Loads the driver, uses a port and exits: the driver is disabled in it on the way
    // out, which must not disable it for the programs still running.
    Peer passing;
    EXPECT_EQ("out 0", passing.ask("out 1", "out "));
    passing.send("quit");
  }
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  EXPECT_EQ(1u, r->collect("data", 1).size());
}

TEST_F(CableProcesses, ThreeWritersAndThreeReadersPerPortTheFourthRefused) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < 3; ++k) {
    peers.push_back(std::make_unique<Peer>());
    EXPECT_EQ("in 0", peers.back()->ask("in 0", "in "));
    EXPECT_EQ("out 0", peers.back()->ask("out 0", "out "));
  }
  Peer fourth;
  EXPECT_EQ("in 4", fourth.ask("in 0", "in "));
  EXPECT_EQ("out 4", fourth.ask("out 0", "out "));
  // Another port is not affected, and a closed slot is free again.
  EXPECT_EQ("in 0", fourth.ask("in 3", "in "));
  EXPECT_EQ("close-out 0", peers[0]->ask("close-out", "close-out "));
  EXPECT_EQ("out 0", fourth.ask("out 0", "out "));
}

TEST_F(CableProcesses, TwoReadersEachGetEveryMessageInOrderWithTheirOwnTime) {
  env.setSetting("FeedBackDetect", 0);
  auto first = reader(0);
  ::usleep(300000);
  auto second = reader(0);
  auto w = writer(0);
  EXPECT_EQ("burst 2000 0", w->ask("burst 2000 403C90 1", "burst "));
  auto a = first->collect("data", 2000);
  auto b = second->collect("data", 2000);
  ASSERT_EQ(2000u, a.size());
  ASSERT_EQ(2000u, b.size());
  for (unsigned k = 0; k < 2000; ++k) {
    const unsigned expected = 0x400090u | (((0x3C + k) & 0x7F) << 8);
    ASSERT_EQ(expected, dataOf(a[k])) << k;
    ASSERT_EQ(expected, dataOf(b[k])) << k;
  }
  // The first reader started 300 ms earlier, so its times run that much ahead.
  EXPECT_GE(timeOf(a[0]), timeOf(b[0]) + 250);
}

TEST_F(CableProcesses, OrderIsKeptPerWriterUnderLoadFromThreeWriters) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  std::vector<std::unique_ptr<Peer>> writers;
  const char* status[] = {"90", "91", "92"};
  for (int k = 0; k < 3; ++k) writers.push_back(writer(0));
  for (int k = 0; k < 3; ++k) writers[k]->send(std::string("burst 3000 00") + "00" + status[k] + " 1");
  for (int k = 0; k < 3; ++k) EXPECT_EQ("burst 3000 0", writers[k]->await("burst "));
  auto got = r->collect("data", 9000);
  ASSERT_EQ(9000u, got.size());
  unsigned next[3] = {0, 0, 0};
  for (const std::string& l : got) {
    const unsigned m = dataOf(l);
    const int k = static_cast<int>((m & 0xFF) - 0x90);
    ASSERT_TRUE(k >= 0 && k < 3) << l;
    ASSERT_EQ(next[k] & 0x7F, (m >> 8) & 0x7F) << "writer " << k;
    ++next[k];
  }
}

TEST_F(CableProcesses, RunningStatusOnTheShortAndTheLongPath) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  auto w = writer(0);
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  EXPECT_EQ("send 0", w->ask("send 4040", "send "));  // data bytes only
  EXPECT_EQ("long 0", w->ask("long 90 3C 7F 40 00 C5 07 08", "long "));
  auto got = r->collect("data", 6);
  ASSERT_EQ(6u, got.size());
  const unsigned expected[] = {0x7F3C90, 0x404090, 0x7F3C90, 0x004090, 0x07C5, 0x08C5};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(expected[k], dataOf(got[k])) << k;
  // A system message clears the running status: a data byte then goes out as it is.
  EXPECT_EQ("send 0", w->ask("send F2", "send "));
  EXPECT_EQ("send 0", w->ask("send 4040", "send "));
  got = r->collect("data", 2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0x4040u, dataOf(got[1]));
}

TEST_F(CableProcesses, LongSystemExclusiveArrivesInChunksFillingLastAddedBuffersFirst) {
  // Four buffers of 10000 bytes, added A, B, C, D: D is filled first.
  auto r = reader(0, "4 10000");
  auto second = reader(0, "1 5000");
  auto w = writer(0);
  // The buffer comes back done before the send returns.
  EXPECT_EQ("done", w->ask("sysex 20000", "done"));
  EXPECT_EQ("sysex 0", w->await("sysex "));
  auto got = r->collect("longdata", 3);
  ASSERT_EQ(3u, got.size());
  // Expected content of each chunk, hashed as the peer hashes it.
  std::vector<char> all(20000);
  for (unsigned i = 0; i < 20000; ++i) all[i] = static_cast<char>(i % 128);
  all[0] = static_cast<char>(0xF0);
  all[19999] = static_cast<char>(0xF7);
  auto hash = [&](unsigned from, unsigned n) {
    unsigned h = 2166136261u;
    for (unsigned i = from; i < from + n; ++i) h = (h ^ static_cast<unsigned char>(all[i])) * 16777619u;
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", h);
    return std::string(text);
  };
  const char letters[] = {'D', 'C', 'B'};
  const unsigned sizes[] = {8192, 8192, 3616};
  unsigned from = 0;
  for (int k = 0; k < 3; ++k) {
    char buffer;
    unsigned bytes = 0, ms = 0;
    char h[16] = {};
    ASSERT_EQ(4, std::sscanf(got[k].c_str(), "longdata %c %u %u %15s", &buffer, &bytes, &ms, h)) << got[k];
    EXPECT_EQ(letters[k], buffer);
    EXPECT_EQ(sizes[k], bytes);
    EXPECT_EQ(hash(from, sizes[k]), h) << "chunk " << k;
    from += sizes[k];
  }
  // The other reader had one buffer of 5000 bytes: the first 5000 bytes, the rest
  // dropped for lack of buffers.
  auto other = second->collect("longdata", 2, 500);
  ASSERT_EQ(1u, other.size());
  EXPECT_NE(std::string::npos, other[0].find(" 5000 "));
  EXPECT_NE(std::string::npos, other[0].find(hash(0, 5000)));
}

TEST_F(CableProcesses, CloseWithBuffersListedIsRefusedUntilResetReturnsEachOnce) {
  auto r = reader(0, "3 64");
  EXPECT_EQ("close-in 65", r->ask("close-in", "close-in "));
  EXPECT_EQ("reset 0", r->ask("reset", "reset "));
  auto back = r->collect("longdata", 3, 500);
  ASSERT_EQ(3u, back.size());
  std::multiset<char> letters;
  for (const std::string& l : back) {
    letters.insert(l[9]);
    EXPECT_NE(std::string::npos, l.find(" 0 0 ")) << l;  // no bytes, time 0
  }
  EXPECT_EQ((std::multiset<char>{'A', 'B', 'C'}), letters);
  EXPECT_EQ("close-in 0", r->ask("close-in", "close-in "));
  EXPECT_TRUE(r->collect("longdata", 1, 200).empty());
}

TEST_F(CableProcesses, AShortMessageWithNoStartedReaderReachesNobodyAndSucceeds) {
  Peer stopped;
  EXPECT_EQ("in 0", stopped.ask("in 0", "in "));
  auto w = writer(0);
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  EXPECT_TRUE(stopped.collect("data", 1, 300).empty());
}

// ---- Feedback --------------------------------------------------------------------------

struct FeedbackCase {
  const char* name;
  DWORD mode;
  const char* burst;   // what the writer sends
  bool shutsDown;
};

class CableFeedback : public CableProcesses, public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(CableFeedback, EchoingReaderOnPortOne) {
  const FeedbackCase& c = GetParam();
  env.setSetting("FeedBackDetect", c.mode);
  // The echo reads port 1 (index 0) and sends everything back to port 1.
  Peer echo;
  EXPECT_EQ("out 0", echo.ask("out 0", "out "));
  EXPECT_EQ("in 0", echo.ask("in 0", "in "));
  EXPECT_EQ("echo on", echo.ask("echo", "echo "));
  EXPECT_EQ("start 0", echo.ask("start", "start "));
  auto w = writer(0);
  const std::string result = w->ask(c.burst, "burst ", 60000);
  ::usleep(300000);
  const std::string warning = "MIDI LoopBack\tMIDI Feedback detected! - Disabling Port: 1";
  std::vector<std::string> boxes = env.boxes();
  if (c.shutsDown) {
    ASSERT_EQ(1u, boxes.size()) << result;
    EXPECT_EQ(warning, boxes[0]);
    // The port answers 3 to every writer until an output opens it again.
    EXPECT_EQ("send 3", w->ask("send 7F3C90", "send "));
    Peer again;
    EXPECT_EQ("out 0", again.ask("out 0", "out "));
    EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  } else {
    EXPECT_TRUE(boxes.empty()) << boxes[0];
    EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CableFeedback,
    ::testing::Values(
        // A fast burst under the default mode sends the probe, which comes back
        // through the echo.
        FeedbackCase{"rate_then_id_fast", 3, "burst 20000 403C90 1", true},
        // Mode 1: the writer itself sends controller 103 with value 0 on channel 5.
        FeedbackCase{"controller_id", 1, "burst 1 0067B4 0", true},
        FeedbackCase{"data_rate", 2, "burst 20000 403C90 1", true},
        FeedbackCase{"none", 0, "burst 20000 403C90 1", false}),
    [](const ::testing::TestParamInfo<FeedbackCase>& info) { return std::string(info.param.name); });

TEST_F(CableProcesses, SlowSendsInModeThreeAreNotStopped) {
  // 100 messages 5 ms apart through an echo: well under 2048 a second.
  Peer echo;
  EXPECT_EQ("out 0", echo.ask("out 0", "out "));
  EXPECT_EQ("in 0", echo.ask("in 0", "in "));
  echo.ask("echo", "echo ");
  echo.ask("start", "start ");
  auto w = writer(0);
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ("send 0", w->ask("send 403C90", "send "));
    ::usleep(5000);
  }
  EXPECT_TRUE(env.boxes().empty());
}

// The data rate is what the writers send, however many readers hear it: a writer
// pacing one message a millisecond (about 1000 a second) stays under the limit with
// two or three readers, and only a limit below what it sends brings the probes.
struct RateCase {
  const char* name;
  int readers;
  DWORD dataRate;
  bool probes;
};

class CableDataRate : public CableProcesses, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CableDataRate, ProbesFollowTheRateTheWriterSends) {
  const RateCase& c = GetParam();
  env.setSetting("DataRate", c.dataRate);  // mode 3, the default: the probe goes once the rate is exceeded
  std::vector<std::unique_ptr<Peer>> readers;
  for (int k = 0; k < c.readers; ++k) readers.push_back(reader(0));
  auto w = writer(0);
  constexpr unsigned kSends = 1500;
  EXPECT_EQ("paced 1500 0", w->ask("paced 1500 403C90 1", "paced ", 60000));
  const unsigned probe = 0x0067B0;  // controller 103, value 0 (port 1), channel 1
  for (int k = 0; k < c.readers; ++k) {
    SCOPED_TRACE("reader " + std::to_string(k));
    unsigned probes = 0, messages = 0;
    for (const std::string& l : readers[k]->collect("data", kSends + (c.probes ? kSends : 0), 1000))
      (dataOf(l) == probe ? probes : messages) += 1;
    EXPECT_EQ(kSends, messages);
    if (c.probes)
      EXPECT_GT(probes, 0u);
    else
      EXPECT_EQ(0u, probes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CableDataRate,
    ::testing::Values(RateCase{"three_readers_under_the_limit", 3, 2048, false},
                      RateCase{"two_readers_under_the_limit", 2, 1500, false},
                      RateCase{"one_reader_over_the_limit", 1, 500, true},
                      RateCase{"three_readers_over_the_limit", 3, 500, true}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(CableProcesses, PendingQueueOverflowShutsThePortDown) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  auto w = writer(0);
  // Hold the port lock from this process, as a stuck sender would.
  HANDLE lock = holdPortLock();
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ("burst 64 0", w->ask("burst 64 403C90 1", "burst "));
  EXPECT_EQ("send 3", w->ask("send 403C90", "send "));
  ReleaseMutex(lock);
  CloseHandle(lock);
  ::usleep(200000);
  std::vector<std::string> boxes = env.boxes();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("MIDI LoopBack\tMIDI Feedback detected! - Disabling Port: 1", boxes[0]);
  EXPECT_EQ("send 3", w->ask("send 403C90", "send "));
}

TEST_F(CableProcesses, QueuedSendsAreDeliveredOnceTheLockIsFree) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  auto w = writer(0);
  HANDLE lock = holdPortLock();
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ("burst 10 0", w->ask("burst 10 403C90 1", "burst "));
  EXPECT_TRUE(r->collect("data", 1, 200).empty());
  ReleaseMutex(lock);
  CloseHandle(lock);
  // The next send first delivers what waited, in the order it was queued, then its
  // own message.
  EXPECT_EQ("send 0", w->ask("send 7F0080", "send "));
  auto got = r->collect("data", 11);
  ASSERT_EQ(11u, got.size());
  for (unsigned k = 0; k < 10; ++k) EXPECT_EQ(0x400090u | ((0x3C + k) << 8), dataOf(got[k]));
  EXPECT_EQ(0x7F0080u, dataOf(got[10]));
}

// ---- Slow and dead readers ----------------------------------------------------------

// The rig's everyday port: the looper and a second program read port 1, the bridge's
// notes and a clock at 48 messages a second are written to it from two writers.
class SlowReader : public CableProcesses {
 protected:
  void SetUp() override {
    env.setSetting("FeedBackDetect", 0);
    looper = reader(0);
    other = reader(0);
    notes = writer(0);
    clock = writer(0);
  }
  // The reader got every note in the order sent and every clock (notes 0x90 from one
  // writer, clock 0xF8 from the other).
  static void expectEverything(Peer& r, unsigned notes, unsigned clocks) {
    std::vector<unsigned> noteData;
    unsigned clocksSeen = 0;
    for (const std::string& l : r.collect("data", notes + clocks, 5000)) {
      if (dataOf(l) == 0xF8u)
        ++clocksSeen;
      else
        noteData.push_back(dataOf(l));
    }
    EXPECT_EQ(clocks, clocksSeen);
    ASSERT_EQ(notes, noteData.size());
    for (unsigned k = 0; k < notes; ++k) EXPECT_EQ(0x400090u | ((0x3C + k) << 8), noteData[k]) << k;
  }
  std::unique_ptr<Peer> looper, other, notes, clock;
};

TEST_F(SlowReader, AKilledReaderDoesNotShutThePortDownAndARestartedOneHearsAgain) {
  looper->kill();
  // The first note still finds the dead looper's mailbox free; the second waits for it
  // with the port lock held until the looper is found dead, while the clock goes on.
  notes->send("burst 5 403C90 1");
  ::usleep(200000);
  clock->send("paced 96 F8 21");
  EXPECT_EQ("burst 5 0", notes->await("burst ", 30000));
  EXPECT_EQ("paced 96 0", clock->await("paced ", 30000));
  expectEverything(*other, 5, 96);
  EXPECT_TRUE(env.boxes().empty()) << env.boxes()[0];
  // The looper starts again on the same port and hears the clock at once.
  looper = reader(0);
  EXPECT_EQ("paced 3 0", clock->ask("paced 3 F8 21", "paced "));
  EXPECT_EQ(3u, looper->collect("data", 3).size());
}

TEST_F(SlowReader, AStoppedReaderSlowsTheSendsButTheOthersGetEverything) {
  ASSERT_EQ(0, ::kill(looper->pid(), SIGSTOP));
  clock->send("paced 96 F8 21");
  notes->send("burst 3 403C90 1");
  // A long buffer meets the same busy lock.
  Peer longWriter;
  EXPECT_EQ("out 0", longWriter.ask("out 0", "out "));
  longWriter.send("sysex 100");
  // Long enough for the clock alone to fill the port's queue of 64 waiting sends.
  ::usleep(2000000);
  ASSERT_EQ(0, ::kill(looper->pid(), SIGCONT));
  EXPECT_EQ("burst 3 0", notes->await("burst ", 30000));
  EXPECT_EQ("paced 96 0", clock->await("paced ", 60000));
  EXPECT_EQ("sysex 0", longWriter.await("sysex ", 30000));
  expectEverything(*other, 3, 96);
  EXPECT_TRUE(env.boxes().empty()) << env.boxes()[0];
  // The looper, going on, hears the port again. (What it missed while stopped depends
  // on how long it was held beyond a sender's 3000 ms wait for its mailbox.)
  EXPECT_EQ("send 0", notes->ask("send 7F3C90", "send "));
  bool heard = false;
  for (const std::string& l : looper->collect("data", 1000, 3000)) heard = heard || dataOf(l) == 0x7F3C90u;
  EXPECT_TRUE(heard);
}

// ---- Closing an input while its callback runs ------------------------------------------

TEST_F(CableProcesses, CloseWaitsForACallbackThatIsStillRunning) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  auto w = writer(0);
  EXPECT_EQ("hold on", r->ask("hold 1600", "hold "));
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  ASSERT_EQ(1u, r->collect("data", 1).size());
  // The callback is still running: the close comes back only after it returned.
  r->send("close-in");
  std::vector<std::string> before;
  for (auto l = r->line(10000); l && *l != "close-in 0"; l = r->line(10000)) before.push_back(*l);
  EXPECT_NE(before.end(), std::find(before.begin(), before.end(), "held-done"));
}

TEST_F(CableProcesses, AnInputClosedFromItsOwnCallbackCanBeOpenedAgainAtOnce) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  auto w = writer(0);
  EXPECT_EQ("close-on-data on", r->ask("close-on-data 800", "close-on-data "));
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  EXPECT_EQ("closed-in-callback 0", r->await("closed-in-callback "));
  // Opened again while the old callback still runs; the old thread then ends without
  // touching the slot its successor uses.
  EXPECT_EQ("in 0", r->ask("in 0", "in "));
  EXPECT_EQ("start 0", r->ask("start", "start "));
  EXPECT_EQ("callback-done", r->await("callback-done"));
  r->skipped.clear();  // the message that made the callback close
  EXPECT_EQ("burst 5 0", w->ask("burst 5 403C90 1", "burst ", 30000));
  auto got = r->collect("data", 5);
  ASSERT_EQ(5u, got.size());
  for (unsigned k = 0; k < 5; ++k) EXPECT_EQ(0x400090u | ((0x3C + k) << 8), dataOf(got[k])) << k;
}

// ---- Processes that die --------------------------------------------------------------

TEST_F(CableProcesses, ReaderKilledMidStreamLeavesTheOthersRunningAndItsSlotFreed) {
  env.setSetting("FeedBackDetect", 0);
  auto survivor = reader(0);
  auto victim = reader(0);
  auto third = reader(0);
  auto w = writer(0);
  w->send("burst 3000 403C90 1");
  victim->collect("data", 100);
  victim->kill();
  EXPECT_EQ("burst 3000 0", w->await("burst ", 30000));
  EXPECT_EQ(3000u, survivor->collect("data", 3000).size());
  EXPECT_EQ(3000u, third->collect("data", 3000).size());
  // The dead reader's slot is taken by the next one to open.
  Peer next;
  EXPECT_EQ("in 0", next.ask("in 0", "in "));
  EXPECT_EQ("start 0", next.ask("start", "start "));
  EXPECT_EQ("send 0", w->ask("send 7F3C90", "send "));
  EXPECT_EQ(1u, next.collect("data", 1).size());
}

TEST_F(CableProcesses, WriterKilledMidStreamLeavesThePortUsable) {
  env.setSetting("FeedBackDetect", 0);
  auto r = reader(0);
  std::vector<std::unique_ptr<Peer>> writers;
  for (int k = 0; k < 3; ++k) writers.push_back(writer(0));
  writers[0]->send("burst 100000 403C90 1");
  r->collect("data", 200);
  writers[0]->kill();
  EXPECT_EQ("burst 500 0", writers[1]->ask("burst 500 403C91 1", "burst ", 30000));
  // Its slot is free again at the next open.
  Peer next;
  EXPECT_EQ("out 0", next.ask("out 0", "out "));
  EXPECT_EQ("send 0", next.ask("send 7F3C92", "send "));
  bool seen = false;
  for (const std::string& l : r->collect("data", 100000, 1000)) seen = seen || dataOf(l) == 0x7F3C92u;
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace cabletest
