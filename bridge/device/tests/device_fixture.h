// Shared pieces of the DM2Device tests: a private scratch folder for devices and the
// registry, calibration values written as the calibration tool writes them, and read
// responses built from the controls they carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bridge/device/DM2Device.h"
#include "platform/dm2/recorded.h"
#include "platform/dm2/tests/scratch_env.h"
#include "platform/registry/registry.h"

namespace dm2test {

inline constexpr const char* kCalibrationKey = "Software\\Mixman Technologies, Inc.\\DM2 Remixer\\Calibration";

// Writes values under the calibration key: each a name, a type and its bytes.
struct RegValue {
  const char* name;
  DWORD type;
  std::vector<std::uint8_t> bytes;
};
inline void writeCalibrationKey(std::initializer_list<RegValue> values) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCalibrationKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const RegValue& v : values)
    ASSERT_EQ(RegSetValueExA(key, v.name, 0, v.type, v.bytes.data(), static_cast<DWORD>(v.bytes.size())),
              ERROR_SUCCESS);
  RegCloseKey(key);
}

// A two-byte little-endian binary value, as the calibration tool stores it.
inline RegValue binary16(const char* name, int value) {
  return {name, REG_BINARY, {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF)}};
}

// The nine values of a full calibration: crossfader, joystick X, joystick Y.
inline void writeCalibration(int crMin, int crMax, int crCenter, int xMin, int xMax, int xCenter, int yMin, int yMax,
                             int yCenter) {
  writeCalibrationKey({binary16("CrMin", crMin), binary16("CrMax", crMax), binary16("CroCenter", crCenter),
                       binary16("xMin", xMin), binary16("xMax", xMax), binary16("xCenter", xCenter),
                       binary16("yMin", yMin), binary16("yMax", yMax), binary16("yCenter", yCenter)});
}

// Checks the nine calibration fields of a device, in the registry's order: CrMin,
// CrMax, CroCenter, xMin, xMax, xCenter, yMin, yMax, yCenter.
inline void expectCalibration(const DM2Device& device, const int (&want)[9]) {
  const char* names[9] = {"CrMin", "CrMax", "CroCenter", "xMin", "xMax", "xCenter", "yMin", "yMax", "yCenter"};
  const DM2Axis* axes[3] = {&device.crossfaderAxis(), &device.joyxAxis(), &device.joyyAxis()};
  for (int i = 0; i < 9; ++i) {
    const DM2Axis& axis = *axes[i / 3];
    const int got = i % 3 == 0 ? axis.min : i % 3 == 1 ? axis.max : axis.center;
    EXPECT_EQ(got, want[i]) << names[i];
  }
}

// The controls of one read response.
struct Raw {
  std::uint8_t righttrack = 0, lefttrack = 0;
  std::uint16_t buttons = 0;
  std::uint8_t joyx = 127, joyy = 127, crossfader = 127;
  std::uint8_t left = 0, right = 0;  // ring bytes as sent
};

inline std::vector<std::uint8_t> response(const Raw& r) {
  std::vector<std::uint8_t> bytes(26, 0xEE);  // a header the bridge must ignore
  bytes[16] = r.righttrack;
  bytes[17] = r.lefttrack;
  bytes[18] = static_cast<std::uint8_t>(r.buttons & 0xFF);
  bytes[19] = static_cast<std::uint8_t>(r.buttons >> 8);
  bytes[20] = 0x55;  // carries nothing the bridge uses
  bytes[21] = r.joyx;
  bytes[22] = r.joyy;
  bytes[23] = r.crossfader;
  bytes[24] = r.left;
  bytes[25] = r.right;
  return bytes;
}

inline std::string readLine(const Raw& r) { return "read " + dm2::hexBytes(response(r)) + "\n"; }

// Serves a recorded device in the scratch folder; the tests then build DM2Device.
class DeviceTest : public ::testing::Test {
 protected:
  ScratchEnv env;
  dm2::RecordedDevice recorded;

  void serve(const std::string& responses) {
    std::string error;
    ASSERT_TRUE(recorded.loadText(responses, &error)) << error;
    ASSERT_TRUE(recorded.start("recorded", &error)) << error;
  }
  // The calibration of the virtual panel: full 0..255 travel, centre 127.
  void calibrateFullRange() { writeCalibration(0, 255, 127, 0, 255, 127, 0, 255, 127); }
};

}  // namespace dm2test
