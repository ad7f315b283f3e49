/*
 * Keeps, under one mutex, an oldest-first queue of fingerprints of messages about to be sent.
 * `sent` appends a note, `failed` drops the newest note when it matches, and `isEcho` first
 * expires notes older than kLifetime, then consumes the front note only if it equals the arriving
 * fingerprint.
 */
#include "cable/jack/echofilter.h"

namespace cablejack {

std::uint64_t fingerprint(const unsigned char* bytes, std::size_t n) {
  if (n <= 3) {
    std::uint64_t v = std::uint64_t(1) << 32;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(bytes[i]) << (8 * i);
    return v;
  }
  // FNV-1a over the bytes, then the length in the top bits.
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h ^ (std::uint64_t(n) << 40);
}

void EchoFilter::sent(std::uint64_t print, Clock::time_point now) {
  std::lock_guard g(lock_);
  notes_.push_back({print, now});
}

void EchoFilter::failed(std::uint64_t print) {
  std::lock_guard g(lock_);
  if (!notes_.empty() && notes_.back().print == print) notes_.pop_back();
}

bool EchoFilter::isEcho(std::uint64_t print, Clock::time_point now) {
  std::lock_guard g(lock_);
  while (!notes_.empty() && now - notes_.front().at > kLifetime) notes_.pop_front();
  // Only the oldest note is compared, so another program's message leaves the front note waiting
  // for its own echo.
  if (notes_.empty() || notes_.front().print != print) return false;
  notes_.pop_front();
  return true;
}

}  // namespace cablejack
