// A private MIDI setup for the looper's input tests: a registry and a loopback folder
// of their own, and the driver list
//   midi  = the loopback driver of the MIDI services' tests ("Loopback Port 1"): what
//           another process sends to its output reaches every open input of it
//   midi1 = the direct driver of this folder ("Direct Port"): what this process sends
//           reaches its inputs before the send returns
// so input devices 0 and 1 are those two ports, and the host's own ports follow.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/midi/drivers.h"
#include "platform/midi/tests/support.h"
#include "platform/registry/registry.h"

namespace midirig {

constexpr const char* kLoopbackPort = "Loopback Port 1";
constexpr const char* kDirectPort = "Direct Port";

inline miditest::TempDir& root() {
  static miditest::TempDir dir;
  return dir;
}

// Installs the two drivers; set up before the first test so that the MIDI services,
// which read the driver list on first use, see them.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::mkdir((root() / "loop").c_str(), 0700);
    ::setenv("RIG_REGISTRY_DIR", (root() / "registry").c_str(), 1);
    ::setenv("RIG_LOOPBACK_DIR", (root() / "loop").c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, midi::kDriverListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    auto set = [&](const char* name, const std::string& value) {
      ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                              static_cast<DWORD>(value.size() + 1)));
    };
    set("midi", LOOPBACK_DRIVER);
    set("midi1", DIRECT_DRIVER);
    RegCloseKey(key);
  }
};

}  // namespace midirig
