// The six settings in the registry, the feedback cache built from them, and the
// per-port feedback rules: the probe counter, the data-rate windows and the check.
#pragma once

#include "cable/shared.h"

namespace tandix {

// HKEY_CURRENT_USER key of the settings.
inline constexpr const char* kSettingsKey = "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters";
inline constexpr const char* kAliasKey = "Software\\Microsoft\\Multimedia\\TandixNT";
inline constexpr const char* kAliasParentKey = "Software\\Microsoft\\Multimedia";

// The defaults, each replaced by its registry value when that exists and is a 32-bit
// number; the key is created when missing.
void loadSettings(int out[kSettingCount]);
void loadSettingsInto(SharedBlock& b);
// Creates the settings key when it is missing.
bool createSettingsKey();
// Writes the six values in order; a value of -1 ends the writing. Answers false when the
// key cannot be opened or a value cannot be written: the values written before the
// failure are then put back as they were, so nothing is left half-saved.
bool saveSettings(const SharedBlock& b);

// Reloads the settings and rebuilds the cache and the eight probe messages.
void reloadCache(SharedBlock& b);
// Reloads the cache when it is marked for reloading; answers whether it did.
bool ensureCache(SharedBlock& b);
// Marks the cache for reloading at its next use.
inline void markCacheStale(SharedBlock& b) { b.cache.id.store(-1); }

// The probe message of port p: control change on channel 1, controller id, value p.
inline DWORD probeMessage(int id, int port) {
  return 0xB0u | (static_cast<DWORD>(id & 0x7F) << 8) | (static_cast<DWORD>(port) << 16);
}

// Back to the state right after an open: counter 30, rate windows empty.
void resetPortFeedback(SharedBlock& b, int port);
// Counts one short message on the port (mode 1's counter); true when the probe is due.
bool advanceCounter(SharedBlock& b, int port);
// One data-rate measurement at time t (ms); true when within the limit.
bool measureRate(SharedBlock& b, int port, DWORD t);
// The check before a short message is sent: true when it is fed back.
bool feedbackDetected(SharedBlock& b, int port, DWORD message);

}  // namespace tandix
