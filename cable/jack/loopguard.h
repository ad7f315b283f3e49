// Catches a feedback loop that leaves the cable through a mirror and comes back in.
//
// The cable guards each port by its probe message: a control change on channel 1 with
// controller FeedBackID and the port's index as value; a probe that comes back into
// the port has gone round a loop. A loop through JACK (a mirror's "port p out" wired,
// directly or through other clients, back to a mirror's "port p in", as with two
// mirrors of one cable) is such a loop. In the controller-ID mode the cable sends its
// probe with every 51st message, the probe makes the trip like any message, and the
// cable catches it when the mirror hands it back. In the data-rate modes, though, the
// cable sends its probe only once a port's rate is over the limit, which a loop that
// goes round once per JACK period never reaches: one message would circle for ever.
//
// So in those modes the mirror watches for its own traffic coming back: a message from
// JACK that equals one it sent into the port shortly before, several times in a row.
// That alone could be a program repeating itself (a clock), so the mirror then sends
// the port's probe into the cable, as the cable would, and only when that probe comes
// back on its "port p in" has it found a loop: it stops taking that input into the
// cable, which breaks the loop, and warns as the cable does. Nothing is sent out of
// the ordinary while the traffic does not repeat; in mode 0 nothing is guarded.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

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
  using Clock = std::chrono::steady_clock;
  // A message counts as come back when it equals one sent into the port this long ago
  // or less: a loop through JACK takes a period or two.
  static constexpr auto kReturnWindow = std::chrono::milliseconds(500);
  // Returns in a row before the probe is sent.
  static constexpr int kReturnsBeforeProbe = 8;
  // How long a probe is waited for, and the least time between two probes.
  static constexpr auto kProbeWait = std::chrono::seconds(1);

  // The settings in force and the cable port's index (0 for port 1). Safe to call while
  // the mirror's sender thread uses the guard.
  void configure(FeedbackSettings settings, int portIndex);

  // What to do with a short message from JACK before it goes into the cable.
  enum class Verdict {
    send,            // send it
    probeThenSend,   // send the probe into the cable first, then it
    loop,            // it is our probe come back: a loop; send nothing
  };
  Verdict fromJack(const unsigned char* bytes, std::size_t n, Clock::time_point now = Clock::now());
  // A short message went into the cable.
  void sent(const unsigned char* bytes, std::size_t n, Clock::time_point now = Clock::now());

  // The probe of this port, as three bytes.
  std::array<unsigned char, 3> probe() const;

 private:
  bool guarding() const {
    const int m = mode_.load(std::memory_order_relaxed);
    return m == 2 || m == 3;
  }
  bool isProbe(const unsigned char* bytes, std::size_t n) const;

  std::atomic<int> mode_{3};
  std::atomic<int> id_{103};
  std::atomic<int> port_{0};

  // Used by the sender thread only.
  struct Sent {
    std::uint32_t bytes = 0;  // the message, status byte lowest
    Clock::time_point at{};
  };
  static constexpr int kRecent = 64;
  std::array<Sent, kRecent> recent_{};  // the last messages sent, a ring
  int next_ = 0;
  int returns_ = 0;  // messages from JACK in a row that equal one recently sent
  bool probeOut_ = false;
  Clock::time_point probeAt_{};
};

}  // namespace cablejack
