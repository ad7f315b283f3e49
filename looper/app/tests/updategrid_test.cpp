// The audio thread's 10 ms grid: oversleeps do not add up, a hold-up restarts it.
#include "looper/app/updategrid.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Runs `rounds` updates, each wait oversleeping by `oversleep` and each update taking
// `work`; answers when the last update was made, counted from the first.
microseconds runUpdates(int rounds, microseconds oversleep, microseconds work) {
  const UpdateGrid::Clock::time_point start{};
  UpdateGrid grid(milliseconds(10), start);
  auto now = start;
  for (int i = 1; i < rounds; ++i) {
    now += work;
    now += milliseconds(grid.msToNextStep(now)) + oversleep;
  }
  return std::chrono::duration_cast<microseconds>(now - start);
}

TEST(UpdateGrid, OversleepsAndTheUpdatesOwnTimeDoNotStretchThePeriod) {
  struct Case {
    const char* what;
    microseconds oversleep, work;
  } cases[] = {
      {"exact sleeps, instant updates", microseconds(0), microseconds(0)},
      {"0.25 ms oversleep (a loaded machine's timer)", microseconds(250), microseconds(0)},
      {"0.3 ms oversleep and 0.4 ms of work", microseconds(300), microseconds(400)},
      {"0.9 ms oversleep and 0.9 ms of work", microseconds(900), microseconds(900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 1001 updates: 1000 periods of 10 ms, 10 s, within one step's rounding and one
    // oversleep, not 1000 oversleeps later.
    const microseconds span = runUpdates(1001, c.oversleep, c.work);
    EXPECT_GE(span.count(), 10'000'000 - 1000);
    EXPECT_LE(span.count(), 10'000'000 + 1000 + c.oversleep.count() + c.work.count());
  }
}

TEST(UpdateGrid, AHoldUpStartsTheGridAfreshInsteadOfCatchingUp) {
  const UpdateGrid::Clock::time_point start{};
  UpdateGrid grid(milliseconds(10), start);
  auto now = start + milliseconds(55);  // the first update took 55 ms
  EXPECT_EQ(grid.msToNextStep(now), 0) << "already past the next step: no wait";
  EXPECT_EQ(grid.msToNextStep(now), 10) << "the grid starts afresh from the hold-up";
  now += milliseconds(10);
  EXPECT_EQ(grid.msToNextStep(now), 10);
}

TEST(UpdateGrid, WaitsRoundUpToWholeMilliseconds) {
  const UpdateGrid::Clock::time_point start{};
  UpdateGrid grid(milliseconds(10), start);
  EXPECT_EQ(grid.msToNextStep(start + microseconds(300)), 10);  // 9.7 ms left
  EXPECT_EQ(grid.msToNextStep(start + microseconds(20'000)), 0);  // on the step
}

}  // namespace
