// Steps of a fixed length on a grid of absolute moments (TimeSource::nowUs). A loop that
// slept a whole step after each round would add every oversleep to its period; one that
// sleeps to the grid's next step makes an oversleep shorten the next wait instead.
#pragma once

namespace korvex {

class StepGrid {
 public:
  StepGrid(long long stepUs, long long startUs) : step_(stepUs), next_(startUs) {}

  // The moment to sleep to after a round that ended at `now`. The grid moves on a step
  // once `now` has reached its next one (a loop may also wake in between, for a clock
  // tick). More than a step behind (the thread was held up), it starts afresh at `now`
  // rather than running the missed steps back to back.
  long long nextStep(long long now) {
    if (now >= next_) {
      next_ += step_;
      if (now - next_ > step_) next_ = now;
    }
    return next_;
  }

 private:
  long long step_;
  long long next_;
};

}  // namespace korvex
