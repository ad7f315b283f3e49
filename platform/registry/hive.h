// One hive in memory: a tree of keys with typed values, and its text form on disk.
// Names compare without regard to (ASCII) letter case and keep their written case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rig::registry {

struct Value {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct Key {
    std::string name;
    std::vector<Value> values;                  // in the order first written
    std::vector<std::unique_ptr<Key>> subkeys;  // in the order created

    Key* findSubkey(std::string_view n) const;
    Key& subkey(std::string_view n);  // finds or creates
    Value* findValue(std::string_view n);
    const Value* findValue(std::string_view n) const;
    bool removeValue(std::string_view n);
    bool removeSubkey(std::string_view n);
};

bool namesEqual(std::string_view a, std::string_view b);

// Keys nest at most this deep below a hive's root. Deeper trees are never made, and a
// hive file claiming one is damaged: following it would exhaust the stack.
constexpr std::size_t kMaxKeyDepth = 512;

// Splits a backslash path into its names. A single trailing backslash is allowed; an
// empty name anywhere else makes the path invalid (nullopt).
std::optional<std::vector<std::string>> splitPath(std::string_view path);

// The text form of a hive:
//   LIVELOOP-RIG REGISTRY 1
//   [Software\halvik\korvex\Settings]
//   "BPM"=dword:00000078
//   "lastfile"=sz:"set one.dm2"
//   "CrMin"=hex:0a,00
//   "other"=hex(7):61,00,00
// Names and texts are written with %XX for '%', '"', '[', ']', '\' inside names, and
// control bytes; every key is listed, parents before children.
std::string serialize(const Key& root);

// Parses the text form; nullopt when the text is not a well-formed hive, with a short
// reason (line number and what was wrong) in *error.
std::optional<Key> parse(std::string_view text, std::string* error);

}  // namespace rig::registry
