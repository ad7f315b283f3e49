// The mirror's loop guard on its own: when it carries the probe out, and what it takes
// for the probe coming back.
#include "cable/jack/loopguard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using cablejack::FeedbackSettings;
using cablejack::LoopGuard;

// The positions (1-based) of the messages that the probe goes out before, in `count`.
std::vector<int> probesBefore(LoopGuard& g, int count) {
  std::vector<int> at;
  for (int k = 1; k <= count; ++k)
    if (g.probeDue()) at.push_back(k);
  return at;
}

TEST(LoopGuard, CarriesTheProbeOnTheCablesCountInTheDataRateModesOnly) {
  struct Case {
    int mode;
    std::vector<int> at;
  };
  const Case cases[] = {
      // As the cable after an open: before the 21st message, then before every 51st.
      {2, {21, 72, 123}},
      {3, {21, 72, 123}},
      // The cable sends its own probes in the controller-ID mode; mode 0 guards nothing.
      {1, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LoopGuard g;
    g.configure(FeedbackSettings{c.mode, 103}, 0);
    EXPECT_EQ(c.at, probesBefore(g, 150));
  }
}

TEST(LoopGuard, TheProbeNamesThePortAndTheControllerInForce) {
  LoopGuard g;
  g.configure(FeedbackSettings{3, 103}, 0);
  EXPECT_EQ((std::array<unsigned char, 3>{0xB0, 103, 0}), g.probe());
  g.configure(FeedbackSettings{3, 20}, 6);
  EXPECT_EQ((std::array<unsigned char, 3>{0xB0, 20, 6}), g.probe());
}

TEST(LoopGuard, TheProbeComingBackClosesTheLoopOnAnyChannel) {
  struct Case {
    int mode;
    std::vector<unsigned char> message;
    bool closes;
  };
  const Case cases[] = {
      {3, {0xB0, 103, 2}, true},
      {3, {0xB5, 103, 2}, true},   // the channel does not matter, as in the cable's check
      {2, {0xBF, 103, 2}, true},
      {3, {0xB0, 103, 1}, false},  // another port's probe
      {3, {0xB0, 104, 2}, false},  // another controller
      {3, {0x90, 103, 2}, false},  // a note with the same bytes
      {3, {0xB0, 103}, false},     // cut short
      {1, {0xB0, 103, 2}, false},  // goes on into the cable, which catches it itself
      {0, {0xB0, 103, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message) + " mode " + std::to_string(c.mode));
    LoopGuard g;
    g.configure(FeedbackSettings{c.mode, 103}, 2);
    EXPECT_EQ(c.closes, g.closesLoop(c.message.data(), c.message.size()));
  }
}

}  // namespace
