// The registry client functions over the hive store: a key handle names a hive and
// a path; every call finds the key afresh in the hive as it is on disk now.
#include "platform/registry/registry.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/registry/hive.h"
#include "platform/registry/store.h"

using rig::registry::Hive;
using rig::registry::Key;
using rig::registry::Value;

// A handle's own record: the hive, the key's path from the hive root as separate names, and the
// rights asked for when it was opened. The key is looked up again from this path on every call. A
// handle therefore outlives its key, and calls on it then answer ERROR_KEY_DELETED.
struct HKEY__ {
    Hive hive;
    std::vector<std::string> path;
    REGSAM access;
};

namespace {

// RegSetValueExA refuses value names longer than this many characters with
// ERROR_INVALID_PARAMETER.
constexpr std::size_t kMaxValueName = 16383;

// Handles handed out and not yet closed; a handle is checked here before it is used,
// so a stale or foreign pointer is refused instead of followed.
std::mutex handlesLock;
// Neither predefined hive handle is ever stored here. Only newHandle inserts and only RegCloseKey
// erases.
std::unordered_set<HKEY> liveHandles;

// A copy of a handle's fields, taken while holding the lock, so callers keep using it after the
// lock is released even if another thread closes the handle meanwhile.
struct KeyRef {
    Hive hive;
    std::vector<std::string> path;
    REGSAM access;
};

// Both predefined hive handles resolve to the hive root (empty path) with KEY_ALL_ACCESS. Any
// other handle resolves only while it is in liveHandles; otherwise the answer is nullopt, which
// every caller turns into ERROR_INVALID_HANDLE.
std::optional<KeyRef> resolve(HKEY h) {
    if (h == HKEY_CURRENT_USER) return KeyRef{Hive::CurrentUser, {}, KEY_ALL_ACCESS};
    if (h == HKEY_LOCAL_MACHINE) return KeyRef{Hive::LocalMachine, {}, KEY_ALL_ACCESS};
    std::lock_guard<std::mutex> guard(handlesLock);
    if (!liveHandles.count(h)) return std::nullopt;
    return KeyRef{h->hive, h->path, h->access};
}

// Allocates and registers the record; it stays owned by the handle set until RegCloseKey erases
// and deletes it.
HKEY newHandle(Hive hive, std::vector<std::string> path, REGSAM access) {
    HKEY h = new HKEY__{hive, std::move(path), access};
    std::lock_guard<std::mutex> guard(handlesLock);
    liveHandles.insert(h);
    return h;
}

// Descends one name at a time through findSubkey. An empty path answers root itself, and the first
// name not found answers nullptr.
Key* walk(Key& root, const std::vector<std::string>& path) {
    Key* k = &root;
    for (const std::string& name : path) {
        k = k->findSubkey(name);
        if (!k) return nullptr;
    }
    return k;
}

// A null name and an empty name both become the empty string, so both address the key's unnamed
// value.
std::string valueName(LPCSTR name) { return name ? std::string(name) : std::string(); }

// Copies a value's type and data out the way the query and enumeration calls answer.
LONG answerData(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // A buffer without a size is refused before anything is written. Otherwise the type is
    // answered even when the data then fails to fit.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(v.data.size());
    // Example: a 4-byte value read into a buffer with *lpcbData of 2 answers ERROR_MORE_DATA with
    // *lpcbData set to 4 and the buffer untouched. With lpData null it answers ERROR_SUCCESS and a
    // size of 4.
    if (lpData && *lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // Copying is skipped for an empty value, so the buffer is never touched then.
    if (lpData && size) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *lpcch characters, terminating zero included.
LONG answerName(const std::string& name, LPSTR out, LPDWORD lpcch) {
    if (!out || !lpcch) return ERROR_INVALID_PARAMETER;
    // The check counts the terminating zero, but the answered count does not. Example: a
    // 5-character name needs *lpcch of at least 6 and leaves 5 there. On ERROR_MORE_DATA, *lpcch
    // keeps the caller's number.
    if (name.size() + 1 > *lpcch) return ERROR_MORE_DATA;
    std::memcpy(out, name.c_str(), name.size() + 1);
    *lpcch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

// The reserved, class, options and security arguments are ignored. The hive is read once without
// the lock, and a locked update happens only when some part of the path is missing.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, LPSECURITY_ATTRIBUTES,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    auto base = resolve(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    // An empty lpSubKey splits into no names, which opens the base key itself. Malformed paths are
    // answered with ERROR_BAD_PATHNAME.
    auto names = rig::registry::splitPath(lpSubKey);
    if (!names) return ERROR_BAD_PATHNAME;
    std::vector<std::string> full = base->path;
    full.insert(full.end(), names->begin(), names->end());
    // The depth limit counts names from the hive root, so the base handle's own path is included.
    if (full.size() > rig::registry::kMaxKeyDepth) return ERROR_BAD_PATHNAME;

    // Most opens find the key already there; they need no lock and no write.
    Key root;
    LONG rc = rig::registry::loadHive(base->hive, root);
    if (rc != ERROR_SUCCESS) return rc;
    // Checking the base key first tells a deleted base key (ERROR_KEY_DELETED) apart from a
    // missing subkey.
    if (!walk(root, base->path)) return ERROR_KEY_DELETED;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (!walk(root, full)) {
        // The creation right is checked against the base handle only when something must be made;
        // opening a key that exists needs no right.
        if (!(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        // Under the lock the hive is read again, because other writers may have created or deleted
        // keys since the unlocked read. So the base is walked again and each name re-checked.
        // changed and REG_CREATED_NEW_KEY are set only if at least one name is added here;
        // otherwise nothing is written.
        rc = rig::registry::updateHive(base->hive, [&](Key& r, bool& changed) -> LONG {
            Key* k = walk(r, base->path);
            if (!k) return ERROR_KEY_DELETED;
            for (const std::string& name : *names) {
                if (!k->findSubkey(name)) {
                    changed = true;
                    disposition = REG_CREATED_NEW_KEY;
                }
                k = &k->subkey(name);
            }
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
    }
    *phkResult = newHandle(base->hive, std::move(full), samDesired);
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

// Read-only: one unlocked load and no rights checked on hKey. A null lpSubKey is treated as empty
// and reopens hKey's own key.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    auto base = resolve(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    auto names = rig::registry::splitPath(lpSubKey ? lpSubKey : "");
    if (!names) return ERROR_BAD_PATHNAME;
    Key root;
    if (LONG rc = rig::registry::loadHive(base->hive, root); rc != ERROR_SUCCESS) return rc;
    if (!walk(root, base->path)) return ERROR_KEY_DELETED;
    std::vector<std::string> full = base->path;
    full.insert(full.end(), names->begin(), names->end());
    if (!walk(root, full)) return ERROR_FILE_NOT_FOUND;
    *phkResult = newHandle(base->hive, std::move(full), samDesired);
    return ERROR_SUCCESS;
}

// The predefined hive handles are never registered, so closing them succeeds and changes nothing.
LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(handlesLock);
        // The handle leaves the set while the lock is held, before its record is deleted, so
        // resolve never copies from a freed record. Closing the same handle twice answers
        // ERROR_INVALID_HANDLE.
        if (!liveHandles.erase(hKey)) return ERROR_INVALID_HANDLE;
    }
    delete hKey;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    auto ref = resolve(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!(ref->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // This repeats answerData's check so that a bad argument fails before the hive file is read.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    Key root;
    if (LONG rc = rig::registry::loadHive(ref->hive, root); rc != ERROR_SUCCESS) return rc;
    const Key* k = walk(root, ref->path);
    if (!k) return ERROR_KEY_DELETED;
    const Value* v = k->findValue(valueName(lpValueName));
    if (!v) return ERROR_FILE_NOT_FOUND;
    return answerData(*v, lpType, lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    auto ref = resolve(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!(ref->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // lpData may be null only when cbData is zero.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    const std::string name = valueName(lpValueName);
    if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    return rig::registry::updateHive(ref->hive, [&](Key& root, bool& changed) -> LONG {
        Key* k = walk(root, ref->path);
        if (!k) return ERROR_KEY_DELETED;
        Value* v = k->findValue(name);
        // A new value is appended, so enumeration follows first-write order; an existing value
        // keeps its place. changed is always set, so the hive is rewritten even when type and
        // bytes are unchanged.
        if (!v) {
            k->values.push_back(Value{name, 0, {}});
            v = &k->values.back();
        }
        v->type = dwType;
        v->data.assign(lpData, lpData + cbData);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    auto ref = resolve(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!(ref->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string name = valueName(lpValueName);
    return rig::registry::updateHive(ref->hive, [&](Key& root, bool& changed) -> LONG {
        Key* k = walk(root, ref->path);
        if (!k) return ERROR_KEY_DELETED;
        // A missing value leaves changed false, so the hive is not rewritten.
        if (!k->removeValue(name)) return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// Unlike the value calls, this checks none of the handle's rights.
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    auto ref = resolve(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    auto names = rig::registry::splitPath(lpSubKey);
    if (!names) return ERROR_BAD_PATHNAME;
    std::vector<std::string> full = ref->path;
    full.insert(full.end(), names->begin(), names->end());
    // Example: HKEY_CURRENT_USER with "" gives an empty path, and a hive root is never deleted. A
    // handle on A\B with "" deletes B itself, leaving that handle on a deleted key.
    if (full.empty()) return ERROR_ACCESS_DENIED;
    const std::string leaf = full.back();
    full.pop_back();
    return rig::registry::updateHive(ref->hive, [&](Key& root, bool& changed) -> LONG {
        // The base is checked first so a deleted base answers ERROR_KEY_DELETED rather than
        // ERROR_FILE_NOT_FOUND.
        if (!walk(root, ref->path)) return ERROR_KEY_DELETED;
        Key* parent = walk(root, full);
        Key* k = parent ? parent->findSubkey(leaf) : nullptr;
        if (!k) return ERROR_FILE_NOT_FOUND;
        // Only keys without subkeys can go; values do not block deletion.
        if (!k->subkeys.empty()) return ERROR_ACCESS_DENIED;
        parent->removeSubkey(leaf);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                   LPBYTE lpData, LPDWORD lpcbData) {
    auto ref = resolve(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!(ref->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    Key root;
    if (LONG rc = rig::registry::loadHive(ref->hive, root); rc != ERROR_SUCCESS) return rc;
    const Key* k = walk(root, ref->path);
    if (!k) return ERROR_KEY_DELETED;
    // Every call reloads the hive, so indices follow the values as stored now. Example: a key with
    // 3 values answers indices 0 to 2 and ERROR_NO_MORE_ITEMS from 3.
    if (dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[dwIndex];
    // The name is answered first; if it does not fit, no type or data is answered.
    if (LONG rc = answerName(v.name, lpValueName, lpcchValueName); rc != ERROR_SUCCESS) return rc;
    return answerData(v, lpType, lpData, lpcbData);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                   LPDWORD lpcchClass, void*) {
    auto ref = resolve(hKey);
    if (!ref) return ERROR_INVALID_HANDLE;
    if (!(ref->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    Key root;
    if (LONG rc = rig::registry::loadHive(ref->hive, root); rc != ERROR_SUCCESS) return rc;
    const Key* k = walk(root, ref->path);
    if (!k) return ERROR_KEY_DELETED;
    if (dwIndex >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    if (LONG rc = answerName(k->subkeys[dwIndex]->name, lpName, lpcchName); rc != ERROR_SUCCESS) return rc;
    // Keys carry no class text here.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
}
