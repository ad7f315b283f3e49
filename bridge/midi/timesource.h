// The clock and the sleeps that the processing loop and the MIDI clock run on. Real
// runs use SystemTime; tests hand in a clock they move themselves, so timing can be
// checked without sleeping.
#pragma once

namespace korvex {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Milliseconds on a monotonic clock.
  virtual long long nowMs() = 0;
  virtual void sleepMs(int ms) = 0;

  // Microseconds on the same clock: the loop keeps its 1 ms grid and places clock
  // ticks between its steps on this. A clock that only counts milliseconds answers
  // them in microseconds.
  virtual long long nowUs() { return nowMs() * 1000; }
  // Sleeps until the clock reads `us` (returns at once when that has passed). Sleeping
  // to a moment rather than for a span keeps a loop on its grid: an oversleep shortens
  // the next wait instead of lengthening every period after it.
  virtual void sleepUntilUs(long long us) {
    const long long left = us - nowUs();
    if (left > 0) sleepMs(static_cast<int>((left + 999) / 1000));
  }
};

// The system's monotonic clock and real sleeps.
class SystemTime : public TimeSource {
 public:
  long long nowMs() override;
  void sleepMs(int ms) override;
  long long nowUs() override;
  void sleepUntilUs(long long us) override;
  static SystemTime& instance();
};

}  // namespace korvex
