// The audio thread's period kept on a grid of absolute moments. Waiting the whole period
// after each update would add every oversleep to it: the decks would be updated every
// 10.2 ms or so instead of every 10 ms, and on the non-real-time output, where each
// update mixes the next 10 ms of the recording, the recording would fall behind the
// performance (2.5 % over a 17 s performance). Each wait ends at the grid's next step,
// so an oversleep shortens the next wait instead.
#pragma once

#include <chrono>

class UpdateGrid {
 public:
  using Clock = std::chrono::steady_clock;

  UpdateGrid(std::chrono::milliseconds period, Clock::time_point start) : period_(period), next_(start) {}

  // Whole milliseconds to wait after an update made at `now`, rounded up (the waits
  // take whole milliseconds; the next one makes up for the part of one too many).
  int msToNextStep(Clock::time_point now) {
    next_ += period_;
    // More than a period behind (the thread was held up): start the grid afresh rather
    // than running the missed updates back to back.
    if (now - next_ > period_) next_ = now;
    if (next_ <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next_ - now).count();
    return static_cast<int>((left + 999) / 1000);
  }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};
