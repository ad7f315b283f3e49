// Where the hives live and how they are read and changed on disk.
#pragma once

#include <functional>
#include <string>

#include "platform/registry/hive.h"
#include "platform/win/types.h"

namespace rig::registry {

enum class Hive { CurrentUser, LocalMachine };

// The hive folder: $RIG_REGISTRY_DIR, else $XDG_CONFIG_HOME/liveloop-rig/registry,
// else ~/.config/liveloop-rig/registry. Read afresh on every call.
std::string hiveDirectory();
std::string hivePath(Hive hive);
// The hive folder, made when missing: each folder made is private (mode 0700) from the
// moment it exists, never opened wider first. Empty when it cannot be made.
std::string makeHiveDirectory();

// Reads a hive; a hive never written yet is empty. ERROR_BADDB when the file is not
// a well-formed hive (reported once per file on standard error).
LONG loadHive(Hive hive, Key& root);

// Changes a hive: under the hive's exclusive lock, reads it, lets change edit it and,
// when change answers ERROR_SUCCESS and sets changed, writes it to a temporary file
// that atomically replaces the hive. Answers change's result, or the failure to read
// or write.
LONG updateHive(Hive hive, const std::function<LONG(Key& root, bool& changed)>& change);

}  // namespace rig::registry
