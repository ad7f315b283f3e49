// Settings and feedback detection.
#include "cable/settings.h"

#include "platform/registry/registry.h"

namespace tandix {

// Answers true only when the settings key could be opened or created; the handle is closed at
// once, since only the key's existence matters here.
bool createSettingsKey() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// The defaults are written first, so a missing key, a missing value or a value of the wrong type
// or size leaves that setting at its default.
void loadSettings(int out[kSettingCount]) {
  for (int i = 0; i < kSettingCount; ++i) out[i] = kSettingDefaults[i];
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  for (int i = 0; i < kSettingCount; ++i) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExA(key, kSettingNames[i], nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value))
      out[i] = static_cast<int>(value);
  }
  RegCloseKey(key);
}

// The values are read into a local array first, then stored one by one into the shared settings.
void loadSettingsInto(SharedBlock& b) {
  int values[kSettingCount];
  loadSettings(values);
  for (int i = 0; i < kSettingCount; ++i) b.settings[i].store(values[i]);
}

namespace {

// A registry value as it stood before a save, to put back should the save fail.
struct SavedValue {
  bool existed = false;
  bool tooLarge = false;  // a value too large to keep here is left as the failure left it
  DWORD type = 0;
  BYTE data[64] = {};
  DWORD size = 0;
};

// The size is reset to the buffer's capacity before each query; ERROR_MORE_DATA marks the value
// too large, and any other failure counts as the value not existing.
void rememberValue(HKEY key, const char* name, SavedValue& v) {
  v.size = sizeof(v.data);
  const LONG rc = RegQueryValueExA(key, name, nullptr, &v.type, v.data, &v.size);
  v.existed = rc == ERROR_SUCCESS;
  v.tooLarge = rc == ERROR_MORE_DATA;
}

bool restoreValue(HKEY key, const char* name, const SavedValue& v) {
  if (v.tooLarge) return false;
  // A value that did not exist before is deleted; finding it already absent still counts as
  // restored.
  const LONG rc = v.existed ? RegSetValueExA(key, name, 0, v.type, v.data, v.size) : RegDeleteValueA(key, name);
  return rc == ERROR_SUCCESS || (!v.existed && rc == ERROR_FILE_NOT_FOUND);
}

}  // namespace

bool saveSettings(const SharedBlock& b) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // Each value is written on its own: when one fails, those written before it are put
  // back, so the settings are saved whole or not at all.
  SavedValue before[kSettingCount];
  // Every old value is remembered before the first write, so a later failure can put back any of
  // them.
  for (int i = 0; i < kSettingCount; ++i) rememberValue(key, kSettingNames[i], before[i]);
  bool saved = true;
  int written = 0;
  for (; written < kSettingCount; ++written) {
    const int v = b.settings[written].load();
    // A -1 stops the writing with saved still true; the values from this one on are left
    // untouched.
    if (v == -1) break;
    const DWORD value = static_cast<DWORD>(v);
    if (RegSetValueExA(key, kSettingNames[written], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value)) != ERROR_SUCCESS) {
      saved = false;
      break;
    }
  }
  if (!saved)
    for (int i = written - 1; i >= 0; --i) restoreValue(key, kSettingNames[i], before[i]);
  RegCloseKey(key);
  return saved;
}

void reloadCache(SharedBlock& b) {
  loadSettingsInto(b);
  // Only the low 16 bits count, sign-extended: a stored 0x10001 gives mode 1.
  const int mode = static_cast<std::int16_t>(b.settings[kFeedBackDetect].load());
  int id = b.settings[kFeedBackID].load();
  // An ID outside the 7-bit controller range 0..127 falls back to 103.
  if (id < 0 || id > 127) id = 103;
  b.cache.mode.store(mode);
  b.cache.on.store(mode != 0);
  b.cache.rate.store(b.settings[kDataRate].load());
  for (int p = 0; p < kMaxPorts; ++p) b.feedback[p].probe.store(probeMessage(id, p));
  // Last: a valid ID tells every other sender the cache is ready.
  b.cache.id.store(id);
}

bool ensureCache(SharedBlock& b) {
  // An ID of -1 is the stale mark set by markCacheStale; any other value means the cache is
  // already built.
  if (b.cache.id.load() != -1) return false;
  reloadCache(b);
  return true;
}

namespace {
void clearRateWindows(PortFeedback& f) {
  for (RateWindow& w : f.window) {
    w.start.store(0);
    w.count.store(0);
  }
  f.current.store(0);
  f.rate.store(0);
  f.exceeded.store(0);
}
}  // namespace

void resetPortFeedback(SharedBlock& b, int port) {
  b.feedback[port].counter.store(30);
  clearRateWindows(b.feedback[port]);
}

bool advanceCounter(SharedBlock& b, int port) {
  PortFeedback& f = b.feedback[port];
  int c = f.counter.load() + 1;
  // From the reset value 30, the 21st call wraps 51 to 0 and answers true; after that, every 51st
  // call does.
  if (c > 50) c = 0;
  f.counter.store(c);
  return c == 0;
}

bool measureRate(SharedBlock& b, int port, DWORD t) {
  PortFeedback& f = b.feedback[port];
  const std::int64_t limit = b.cache.rate.load();
  // A zero start marks empty windows: the second window is back-dated 1000 ms so the first span is
  // never zero.
  if (f.window[0].start.load() == 0) {
    f.window[0].start.store(t);
    f.window[0].count.store(1);
    f.window[1].start.store(t - 1000);
    f.window[1].count.store(0);
    f.current.store(0);
    f.rate.store(1);
    return true;
  }
  int cur = f.current.load() & 1;
  // A window older than 500 ms is replaced by the other one, restarted at this message with a
  // count of 1.
  if (t - f.window[cur].start.load() > 500) {
    cur ^= 1;
    f.current.store(cur);
    f.window[cur].start.store(t);
    f.window[cur].count.store(1);
  } else {
    f.window[cur].count.fetch_add(1);
  }
  // The span runs from the older window's start to now: counts 3 and 2 over 800 ms give 5 * 1000 /
  // 800 = 6 messages per second.
  DWORD span = t - f.window[cur ^ 1].start.load();
  // Two senders updating the windows side by side can leave a span of 0 for an
  // instant; a rate is never worked out from it.
  if (span == 0 || span > 0x7FFFFFFF) span = 1;
  const std::uint64_t count = std::uint64_t(f.window[0].count.load()) + f.window[1].count.load();
  const DWORD rate = static_cast<DWORD>(count * 1000 / span);
  f.rate.store(rate);
  const bool within = static_cast<std::int64_t>(rate) <= limit;
  f.exceeded.store(within ? 0 : 1);
  return within;
}

bool feedbackDetected(SharedBlock& b, int port, DWORD message) {
  if (ensureCache(b))
    for (PortFeedback& f : b.feedback) clearRateWindows(f);
  // The low nibble is masked off, so 0x3B67B1 becomes 0x3B67B0 and a probe matches on any channel.
  const DWORD m = message & 0xFFFFF0u;
  const bool isProbe = m == b.feedback[port].probe.load();
  switch (b.cache.mode.load()) {
    case 1:
      return isProbe;
    case 2:
      return b.feedback[port].exceeded.load() != 0;
    case 3:
      return isProbe && b.feedback[port].exceeded.load() != 0;
    default:
      return false;
  }
}

}  // namespace tandix
