// The mirror's loop guard on its own: when its own traffic counts as coming back, when
// it sends the probe, and what it takes for the probe coming back.
#include "cable/jack/loopguard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using cablejack::FeedbackSettings;
using cablejack::LoopGuard;
using Verdict = LoopGuard::Verdict;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

const Bytes kNote = {0x90, 0x3C, 0x7F};
const Bytes kClock = {0xF8};

// A mirror's port with the guard: what it sends into the cable is noted as sent.
struct GuardedPort {
  explicit GuardedPort(int mode, int id = 103, int port = 0) { guard.configure(FeedbackSettings{mode, id}, port); }
  LoopGuard guard;
  LoopGuard::Clock::time_point now = LoopGuard::Clock::now();

  Verdict fromJack(const Bytes& m) {
    const Verdict v = guard.fromJack(m.data(), m.size(), now);
    if (v != Verdict::loop) guard.sent(m.data(), m.size(), now);
    return v;
  }
  // The same message round and round, `every` apart: the index (1-based) of the one
  // before which the probe went out, or 0.
  int roundsUntilProbe(const Bytes& m, int rounds, std::chrono::milliseconds every) {
    for (int k = 1; k <= rounds; ++k, now += every)
      if (fromJack(m) == Verdict::probeThenSend) return k;
    return 0;
  }
};

TEST(LoopGuard, OwnTrafficComingBackSendsTheProbeInTheDataRateModesOnly) {
  struct Case {
    int mode;
    std::chrono::milliseconds every;
    int probeAt;  // 0: never
  };
  const Case cases[] = {
      // The first send is ours; the next ones come back, and the probe goes with the
      // eighth return.
      {3, 5ms, 9},
      {2, 5ms, 9},
      {3, 400ms, 9},
      // Too far apart to be our own message coming back.
      {3, 600ms, 0},
      // The cable sends its own probes in the controller-ID mode; mode 0 guards nothing.
      {1, 5ms, 0},
      {0, 5ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " every " + std::to_string(c.every.count()) + " ms");
    GuardedPort p(c.mode);
    EXPECT_EQ(c.probeAt, p.roundsUntilProbe(kNote, 40, c.every));
  }
}

TEST(LoopGuard, TrafficThatDoesNotRepeatNeverSendsTheProbe) {
  GuardedPort p(3);
  for (int k = 0; k < 500; ++k, p.now += 1ms) {
    const Bytes note = {0x90, static_cast<unsigned char>(k % 128), static_cast<unsigned char>(1 + k / 128)};
    ASSERT_EQ(Verdict::send, p.fromJack(note)) << k;
  }
  // A repeat broken by anything new starts the count again.
  for (int k = 0; k < 50; ++k, p.now += 1ms) {
    ASSERT_EQ(Verdict::send, p.fromJack(kClock)) << k;
    if (k % 7 == 6) {
      ASSERT_EQ(Verdict::send, p.fromJack({0xB0, 7, static_cast<unsigned char>(k)}));
    }
  }
}

TEST(LoopGuard, OnlyTheProbeItSentComingBackIsALoop) {
  GuardedPort p(3, 103, 2);
  const Bytes probe = {0xB0, 103, 2};
  EXPECT_EQ((std::array<unsigned char, 3>{0xB0, 103, 2}), p.guard.probe());
  // A probe from JACK that we did not send (the cable's, over the rate limit) goes on.
  EXPECT_EQ(Verdict::send, p.fromJack(probe));
  ASSERT_EQ(9, p.roundsUntilProbe(kNote, 40, 5ms));
  struct Case {
    Bytes message;
    Verdict verdict;
  };
  const Case cases[] = {
      {{0xB0, 103, 1}, Verdict::send},  // another port's probe
      {{0xB0, 104, 2}, Verdict::send},  // another controller
      {{0x90, 103, 2}, Verdict::send},  // a note with the same bytes
      {{0xB5, 103, 2}, Verdict::loop},  // ours, on any channel, as the cable checks it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message));
    EXPECT_EQ(c.verdict, p.fromJack(c.message));
  }
}

TEST(LoopGuard, AProbeThatDoesNotComeBackIsGivenUpAndTheNextWaits) {
  // A program's clock, not a loop: the probe goes out, and never comes back.
  GuardedPort p(3);
  ASSERT_EQ(9, p.roundsUntilProbe(kClock, 40, 5ms));
  const auto sentAt = p.now;
  // No second probe while the first may still come back (a second).
  EXPECT_EQ(0, p.roundsUntilProbe(kClock, 150, 5ms));
  // Past the second the probe is given up: a copy of it arriving now is no loop.
  p.now = sentAt + 1100ms;
  EXPECT_EQ(Verdict::send, p.fromJack({0xB0, 103, 0}));
  // A clock that went on repeating all along is probed again at its next repeat.
  EXPECT_EQ(1, p.roundsUntilProbe(kClock, 40, 5ms));
}

TEST(LoopGuard, TheProbeFollowsTheSettingsInForce) {
  GuardedPort p(3);
  p.guard.configure(FeedbackSettings{3, 20}, 6);
  EXPECT_EQ((std::array<unsigned char, 3>{0xB0, 20, 6}), p.guard.probe());
  ASSERT_EQ(9, p.roundsUntilProbe(kNote, 40, 5ms));
  EXPECT_EQ(Verdict::send, p.fromJack({0xB0, 103, 6}));
  EXPECT_EQ(Verdict::loop, p.fromJack({0xB0, 20, 6}));
}

}  // namespace
