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

void LoopGuard::configure(FeedbackSettings settings, int portIndex) {
  mode_.store(settings.mode, std::memory_order_relaxed);
  id_.store(settings.id & 0x7F, std::memory_order_relaxed);
  port_.store(portIndex & 0x7F, std::memory_order_relaxed);
}

bool LoopGuard::probeDue() {
  if (!carriesProbes()) return false;
  // Only the delivery thread of the port counts, so a plain read and write will do.
  int c = counter_.load(std::memory_order_relaxed) + 1;
  if (c > 50) c = 0;
  counter_.store(c, std::memory_order_relaxed);
  return c == 0;
}

std::array<unsigned char, 3> LoopGuard::probe() const {
  return {0xB0, static_cast<unsigned char>(id_.load(std::memory_order_relaxed)),
          static_cast<unsigned char>(port_.load(std::memory_order_relaxed))};
}

bool LoopGuard::closesLoop(const unsigned char* bytes, std::size_t n) const {
  if (!carriesProbes() || n < 3) return false;
  // The cable's check ignores the channel: so does this one.
  const auto p = probe();
  return (bytes[0] & 0xF0) == p[0] && bytes[1] == p[1] && bytes[2] == p[2];
}

}  // namespace cablejack
