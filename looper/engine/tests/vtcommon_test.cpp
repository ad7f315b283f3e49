#include "looper/engine/vtcommon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "looper/engine/tests/rigfolder.h"

namespace {

struct ManualClock {
  std::atomic<std::int64_t> now{0};
  ManualClock() { setRateGateClock([this] { return now.load(); }); }
  ~ManualClock() { setRateGateClock(nullptr); }
};

TEST(RateGate, FortyEveryTenMillisecondsOpensOnEveryThirdCall) {
  ManualClock clock;
  std::vector<bool> opened;
  for (int t = 10; t <= 120; t += 10) {
    clock.now = t;
    opened.push_back(rateGate(40));
  }
  // Opens at 30 (more than 25 ms after the table's 0), 60, 90, 120.
  EXPECT_EQ(opened, (std::vector<bool>{false, false, true, false, false, true, false, false,
                                       true, false, false, true}));
  EXPECT_EQ(rateGateLastReading(40), 120);
  EXPECT_EQ(rateGateLastOpened(40), 120);
}

TEST(RateGate, ThresholdIsIntegerDivisionAndStrictlyMore) {
  struct Case { int n; std::int64_t closedAt; std::int64_t openAt; };
  const Case cases[] = {
      {1, 1000, 1001}, {5, 200, 201}, {19, 52, 53},  // 1000/19 = 52
      {40, 25, 26},    {55, 18, 19},                  // 1000/55 = 18
  };
  for (const Case& c : cases) {
    ManualClock clock;
    clock.now = c.closedAt;
    EXPECT_FALSE(rateGate(c.n)) << "rate " << c.n;
    clock.now = c.openAt;
    EXPECT_TRUE(rateGate(c.n)) << "rate " << c.n;
    EXPECT_FALSE(rateGate(c.n)) << "rate " << c.n;
  }
}

TEST(RateGate, CallersOfOneRateShareTheSlotOthersDoNot) {
  ManualClock clock;
  clock.now = 100;
  EXPECT_TRUE(rateGate(40));   // deck A's update consumes the opening
  EXPECT_FALSE(rateGate(40));  // deck B's update, same period: closed
  EXPECT_TRUE(rateGate(19));   // another rate has its own slot
  clock.now = 126;
  EXPECT_TRUE(rateGate(40));
  EXPECT_FALSE(rateGate(19));
}

TEST(RateGate, ClockGoingBackOpens) {
  ManualClock clock;
  clock.now = 500;
  EXPECT_TRUE(rateGate(5));
  clock.now = 400;
  EXPECT_TRUE(rateGate(5));
  EXPECT_EQ(rateGateLastOpened(5), 400);
}

TEST(RateGate, RatesOutsideTheSlotsNeverOpen) {
  ManualClock clock;
  clock.now = 100000;
  for (int n : {0, -1, 56, 1000}) EXPECT_FALSE(rateGate(n)) << n;
}

TEST(RateGate, ProcessClockCountsMillisecondsSinceStart) {
  const std::int64_t a = processClockMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int64_t b = processClockMs();
  EXPECT_GE(a, 0);
  EXPECT_GE(b - a, 20);
  EXPECT_LT(a, 60 * 60 * 1000);  // counted from the process start, not the epoch
}

TEST(RedrawFlags, AllSetAtStartThenRequestedOneByOne) {
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(redrawRequested(k)) << k;
  clearRedrawFlags();
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(redrawRequested(k)) << k;
  requestRedraw(2);
  requestRedraw(7);  // no such flag: ignored
  EXPECT_FALSE(redrawRequested(0));
  EXPECT_FALSE(redrawRequested(1));
  EXPECT_TRUE(redrawRequested(2));
  EXPECT_EQ(bankIndicator(), -1);
  setBankIndicator(2);
  EXPECT_EQ(bankIndicator(), 2);
}

TEST(RedrawFlags, TakingReadsAndClearsEachFlagSoALaterRequestStays) {
  struct Case { int requested; bool all, background, texts; };
  const Case cases[] = {{0, true, false, false}, {1, false, true, false}, {2, false, false, true}};
  for (const Case& c : cases) {
    clearRedrawFlags();
    requestRedraw(c.requested);
    const vtredrawflags taken = takeRedrawFlags();
    EXPECT_EQ(taken.all, c.all) << c.requested;
    EXPECT_EQ(taken.background, c.background) << c.requested;
    EXPECT_EQ(taken.texts, c.texts) << c.requested;
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(redrawRequested(k)) << c.requested << " " << k;
    // A request after the take is kept for the next one.
    requestRedraw(c.requested);
    EXPECT_TRUE(redrawRequested(c.requested));
    const vtredrawflags again = takeRedrawFlags();
    EXPECT_EQ(again.all, c.all) << c.requested;
    EXPECT_EQ(again.background, c.background) << c.requested;
    EXPECT_EQ(again.texts, c.texts) << c.requested;
    EXPECT_FALSE(redrawRequested(c.requested));
  }
  resetRedrawFlags();
  const vtredrawflags start = takeRedrawFlags();
  EXPECT_TRUE(start.all && start.background && start.texts);
}

using Messages = RigFolder;

TEST_F(Messages, LogLinesEndWithALineBreak) {
  ::testing::internal::CaptureStdout();
  vtlog("a %d", 1);
  vtlog("%s", "b 100%");
  vtlog("c\n");
  vtlog("%s", "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a 1\nb 100%\nc\n\n");
}

// A notice is a log line that also goes to the standard error, where a user starting
// the looper from a terminal with its log elsewhere sees it. When both go to one file
// (the run command's log) it is written there once.
TEST_F(Messages, NoticeGoesToTheLogAndTheErrorOutputOnce) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  vtnotice("deck %c plays on output %d", 'A', 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "deck A plays on output 2\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "deck A plays on output 2\n");

  const std::string both = (dir_ / "both.log").string();
  EXPECT_EXIT(
      {
        const int fd = ::open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        vtnotice("deck %c has no sound output", 'B');
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile("both.log"), "deck B has no sound output\n");
}

TEST_F(Messages, MessageBoxIsTitledVantorMessage) {
  vtmessage("could not find %s", "x.wav");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Vantor message\tcould not find x.wav"}));
}

// A fatal error is a failure: the exit code says so to whoever started the looper (the
// run command, a launcher), beside the box the user sees.
TEST_F(Messages, FatalShowsErrorBoxAndExitsWithFailure) {
  EXPECT_EXIT(vtfatal("could not init %s :(", "vantor engine"), ::testing::ExitedWithCode(1),
              "");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"error\tcould not init vantor engine :("}));
}

TEST_F(Messages, FatalFromAWorkerThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        std::thread t([] { vtfatal("from %s", "worker"); });
        t.join();
        std::_Exit(3);  // not reached when the worker ends the process
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"error\tfrom worker"}));
}

}  // namespace
