// Recognises the mirror's own messages when the cable hands them back.
//
// The cable delivers what a process sends to port p to every reader of port p, the
// sending process's own reader included. The mirror both reads and writes each port,
// so every message it sends into the cable comes back to it, and without this filter
// it would go out to JACK again: a program that echoes its input would then loop.
//
// The sender notes each message (a fingerprint of its bytes) before sending it; the
// cable keeps a sender's messages in order, so the mirror's own messages come back in
// the order they were noted, interleaved with other programs' messages. A message that
// arrives and equals the oldest noted one is the echo. Notes that never come back (the
// port was shut down) expire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace cablejack {

// A fingerprint of a message's bytes: short messages by their bytes, long ones by a
// hash of all their bytes and their length.
std::uint64_t fingerprint(const unsigned char* bytes, std::size_t n);

class EchoFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kLifetime = std::chrono::seconds(2);

  // Before sending: this message is ours.
  void sent(std::uint64_t print, Clock::time_point now = Clock::now());
  // A send that failed: its note goes again (it is the newest).
  void failed(std::uint64_t print);
  // On arrival: true (and the note is used up) when it is our own message coming back.
  bool isEcho(std::uint64_t print, Clock::time_point now = Clock::now());

 private:
  struct Note {
    std::uint64_t print;
    Clock::time_point at;
  };
  std::mutex lock_;
  std::deque<Note> notes_;
};

}  // namespace cablejack
