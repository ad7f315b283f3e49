// The registry client functions: keys nested by backslash paths, holding typed values,
// in two hives (the current user's and the machine's). Each hive is one file under
// $RIG_REGISTRY_DIR (default $XDG_CONFIG_HOME/liveloop-rig/registry, else
// ~/.config/liveloop-rig/registry). Key and value names compare without regard to
// letter case and keep the case they were created with.
//
// Every call reads the hive file afresh, and every change is written under an
// exclusive file lock to a temporary file that then replaces the hive by an atomic
// rename: writers in several processes never lose or tear each other's writes, and a
// crash mid-write leaves the previous hive intact. A hive file that cannot be parsed
// is reported (ERROR_BADDB, and one line on standard error) and never overwritten.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPSECURITY_ATTRIBUTES = void*;

// The two hives; usable wherever a key handle is, and never closed.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<UINT_PTR>(0x80000002u)))

// Value types. Every type is stored as given; these are the ones the tools show
// in readable form.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle: reading needs KEY_QUERY_VALUE, changing values
// KEY_SET_VALUE, creating subkeys KEY_CREATE_SUB_KEY. Deleting a subkey does not depend
// on the rights of the handle it is named from, as is customary.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens the key lpSubKey below hKey, creating it and any missing parents. The
// disposition (may be null) tells whether it was created or already there.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);

// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist. A null or empty
// lpSubKey opens hKey itself again.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

LONG RegCloseKey(HKEY hKey);

// Reads a value: its type into *lpType, its bytes into lpData (at most *lpcbData), its
// size into *lpcbData. With lpData null only type and size are answered; a buffer too
// small answers ERROR_MORE_DATA with the needed size. A null or empty name is the
// key's unnamed value.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);

// Writes a value (created or replaced; a replaced value keeps its place in the key).
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Deletes the key lpSubKey below hKey; a key that still has subkeys is refused with
// ERROR_ACCESS_DENIED, as is deleting a hive's root.
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);

// The value at position dwIndex (values keep the order they were first written in):
// its name into lpValueName (*lpcchValueName characters with room for the terminating
// zero; answered without it), and type and data as RegQueryValueExA does.
// ERROR_NO_MORE_ITEMS past the last value.
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// The name of subkey dwIndex into lpName (same size rules as value names);
// ERROR_NO_MORE_ITEMS past the last.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, void* lpftLastWriteTime);
