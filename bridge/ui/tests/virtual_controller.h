// A controller for tests and the benchmark: the recorded DM2 of the device layer,
// served in this process, with a calibration stored in the registry so the bridge
// takes it into use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dm2/recorded.h"
#include "platform/registry/registry.h"

namespace bridgetest {

// Stores the nine calibration values (little-endian 16-bit, binary) of a calibrated
// controller: every axis 0 ... 255 around 128.
inline void storeCalibration() {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Mixman Technologies, Inc.\\DM2 Remixer\\Calibration", 0, nullptr,
                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  struct {
    const char* name;
    std::int16_t value;
  } values[] = {{"CrMin", 0}, {"CrMax", 255}, {"CroCenter", 128}, {"xMin", 0},   {"xMax", 255},
                {"xCenter", 128}, {"yMin", 0}, {"yMax", 255},     {"yCenter", 128}};
  for (const auto& v : values) {
    BYTE bytes[2] = {static_cast<BYTE>(v.value & 0xFF), static_cast<BYTE>((v.value >> 8) & 0xFF)};
    RegSetValueExA(key, v.name, 0, REG_BINARY, bytes, 2);
  }
  RegCloseKey(key);
}

// A served recorded controller whose reads all answer `readHex` (26 bytes, hex).
struct VirtualController {
  dm2::RecordedDevice device;
  bool ok = false;
  explicit VirtualController(const std::string& readHex = "") {
    storeCalibration();
    std::string text = readHex.empty() ? std::string() : "read " + readHex + "\n";
    ok = device.loadText(text) && device.start("bridge-test");
  }
  ~VirtualController() { device.stop(); }
};

}  // namespace bridgetest
