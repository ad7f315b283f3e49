#include "cable/jack/loopguard.h"

#include <cstdint>

#include "platform/registry/registry.h"

namespace cablejack {
namespace {

// Where and how the cable keeps its settings (the driver reads the same values).
constexpr const char* kSettingsKey = "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters";
constexpr int kDefaultMode = 3;
constexpr int kDefaultId = 103;

bool readNumber(HKEY key, const char* name, int& out) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

FeedbackSettings readFeedbackSettings() {
  FeedbackSettings s;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    int mode = kDefaultMode, id = kDefaultId;
    if (readNumber(key, "FeedBackDetect", mode)) s.mode = static_cast<std::int16_t>(mode);  // the cable keeps 16 bits
    if (readNumber(key, "FeedBackID", id)) s.id = id;
    RegCloseKey(key);
  }
  if (s.id < 0 || s.id > 127) s.id = kDefaultId;
  return s;
}

namespace {
std::uint32_t packed(const unsigned char* bytes, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n && i < 3; ++i) v |= std::uint32_t(bytes[i]) << (8 * i);
  return v;
}
}  // namespace

void LoopGuard::configure(FeedbackSettings settings, int portIndex) {
  mode_.store(settings.mode, std::memory_order_relaxed);
  id_.store(settings.id & 0x7F, std::memory_order_relaxed);
  port_.store(portIndex & 0x7F, std::memory_order_relaxed);
}

std::array<unsigned char, 3> LoopGuard::probe() const {
  return {0xB0, static_cast<unsigned char>(id_.load(std::memory_order_relaxed)),
          static_cast<unsigned char>(port_.load(std::memory_order_relaxed))};
}

bool LoopGuard::isProbe(const unsigned char* bytes, std::size_t n) const {
  // The cable's check ignores the channel: so does this one.
  const auto p = probe();
  return n >= 3 && (bytes[0] & 0xF0) == p[0] && bytes[1] == p[1] && bytes[2] == p[2];
}

LoopGuard::Verdict LoopGuard::fromJack(const unsigned char* bytes, std::size_t n, Clock::time_point now) {
  if (!guarding()) return Verdict::send;
  if (probeOut_ && now - probeAt_ > kProbeWait) probeOut_ = false;
  if (isProbe(bytes, n)) {
    // Our probe, back from a trip out of the cable and in again. (Another one, which
    // the cable sent above the rate limit, goes on into the cable, which judges it.)
    if (probeOut_) {
      probeOut_ = false;
      returns_ = 0;
      return Verdict::loop;
    }
    return Verdict::send;
  }
  const std::uint32_t m = packed(bytes, n);
  bool back = false;
  for (const Sent& s : recent_) back = back || (s.bytes == m && s.at != Clock::time_point{} && now - s.at <= kReturnWindow);
  returns_ = back ? returns_ + 1 : 0;
  if (returns_ < kReturnsBeforeProbe || probeOut_ || (probeAt_ != Clock::time_point{} && now - probeAt_ < kProbeWait))
    return Verdict::send;
  probeOut_ = true;
  probeAt_ = now;
  returns_ = 0;
  return Verdict::probeThenSend;
}

void LoopGuard::sent(const unsigned char* bytes, std::size_t n, Clock::time_point now) {
  if (!guarding()) return;
  recent_[next_] = {packed(bytes, n), now};
  next_ = (next_ + 1) % kRecent;
}

}  // namespace cablejack
