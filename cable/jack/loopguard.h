// Catches a feedback loop that leaves the cable through a mirror and comes back in.
//
// The cable guards each port by its probe message: a control change on channel 1 with
// controller FeedBackID and the port's index as value. In the controller-ID mode the
// cable sends the probe with every 51st message, and a writer that sends it back has
// closed a loop. A loop through JACK (a mirror's "port p out" wired, directly or
// through other clients, back to a mirror's "port p in") is such a loop. In the
// data-rate modes, though, the cable sends its probe only once a port's rate is over
// the limit, which a loop that goes round once per JACK period never reaches: one
// message would circle for ever.
//
// So in those modes the mirror carries the probe out to JACK itself, on the same count
// as the cable (before the 21st message after it starts, then before every 51st), and
// a mirror that receives its port's probe on "port p in" has found the loop: it stops
// taking that port's JACK input into the cable, which breaks the loop, and warns as the
// cable does. In the controller-ID mode the cable's own probes travel with the traffic
// and the cable catches them when they come back; in mode 0 nothing is guarded.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace cablejack {

// The cable's feedback settings as the mirror needs them.
struct FeedbackSettings {
  int mode = 3;  // 0 none, 1 controller ID, 2 data rate, 3 data rate then controller ID
  int id = 103;  // the probe's controller number
};

// Reads them from the cable's registry values, with the cable's defaults and rules.
FeedbackSettings readFeedbackSettings();

class LoopGuard {
 public:
  // The settings in force and the cable port's index (0 for port 1). Safe to call while
  // the other operations run on other threads.
  void configure(FeedbackSettings settings, int portIndex);

  // Counts one message going out to JACK; true when the probe goes out before it.
  bool probeDue();
  // The probe of this port, as three bytes.
  std::array<unsigned char, 3> probe() const;
  // A message from JACK: true when it is this port's probe coming back and the mirror
  // must break the loop itself (the data-rate modes; in the controller-ID mode it goes
  // on into the cable, whose own check catches it).
  bool closesLoop(const unsigned char* bytes, std::size_t n) const;

 private:
  bool carriesProbes() const {
    const int m = mode_.load(std::memory_order_relaxed);
    return m == 2 || m == 3;
  }
  std::atomic<int> mode_{3};
  std::atomic<int> id_{103};
  std::atomic<int> port_{0};
  std::atomic<int> counter_{30};  // as the cable's after an open
};

}  // namespace cablejack
