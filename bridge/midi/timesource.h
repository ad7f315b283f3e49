// The millisecond clock and the sleep that the processing loop and the MIDI clock
// run on. Real runs use SystemTime; tests hand in a clock they move themselves, so
// timing can be checked without sleeping.
#pragma once

namespace korvex {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Milliseconds on a monotonic clock.
  virtual long long nowMs() = 0;
  virtual void sleepMs(int ms) = 0;
};

// The system's monotonic clock and a real sleep.
class SystemTime : public TimeSource {
 public:
  long long nowMs() override;
  void sleepMs(int ms) override;
  static SystemTime& instance();
};

}  // namespace korvex
