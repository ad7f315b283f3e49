// DM2Device with the controller over USB, through the whole path from the USB seam:
// the decoded controls, the lights as output reports, a controller unplugged and
// plugged in again, and a permission error at start.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/device/DM2Device.h"
#include "bridge/device/tests/device_fixture.h"
#include "platform/dm2/tests/scripted_usb.h"

namespace {

using dm2test::ScriptedBus;
using dm2test::ScriptedUsbDevice;

// The ten bytes of an input report: bytes 16 to 25 of a read answer.
std::vector<std::uint8_t> inputReport(const dm2test::Raw& raw) {
  std::vector<std::uint8_t> r = dm2test::response(raw);
  return {r.begin() + 16, r.end()};
}

class UsbDeviceTest : public dm2test::DeviceTest {
 protected:
  ScriptedBus bus;
  // Feeds a report and waits until the controller has taken it.
  void feedAndSettle(const std::shared_ptr<ScriptedUsbDevice>& d, const dm2test::Raw& raw) {
    bus.feed(d, inputReport(raw));
    ASSERT_TRUE(dm2test::waitFor([&] { return bus.with(d, [](auto& s) { return s.inReports.empty(); }); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // published after it is taken
  }
};

}  // namespace

TEST_F(UsbDeviceTest, ControlsDecodeAsFromTheDriver) {
  calibrateFullRange();
  auto d = bus.add();
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  feedAndSettle(d, {.righttrack = 0x81, .lefttrack = 0x02, .buttons = 0x8A01, .joyx = 255, .joyy = 0,
                    .crossfader = 127, .left = 0xF6, .right = 0x05});
  DM2State s;
  ASSERT_TRUE(device.readState(s));
  EXPECT_EQ(s.righttrack, 0x81);
  EXPECT_EQ(s.lefttrack, 0x02);
  EXPECT_EQ(s.buttons, 0x8A01);
  EXPECT_FLOAT_EQ(s.joyx, 1.0f);
  EXPECT_FLOAT_EQ(s.joyy, -1.0f);
  EXPECT_EQ(s.crossfader, 0.0f);
  EXPECT_EQ(s.ring[0], -10);
  EXPECT_EQ(s.ring[1], 5);
  // The next pass without a new report: the same controls, no ring motion.
  ASSERT_TRUE(device.readState(s));
  EXPECT_EQ(s.buttons, 0x8A01);
  EXPECT_EQ(s.ring[0], 0);
  EXPECT_EQ(s.ring[1], 0);
  EXPECT_EQ(device.lastError(), 0u);
}

TEST_F(UsbDeviceTest, LightsBecomeOutputReports) {
  calibrateFullRange();
  auto d = bus.add();
  {
    DM2Device device;
    ASSERT_EQ(device.lastError(), 0u);
    // Reports not yet taken by the writer are replaced by later ones, so each is
    // waited for here to see every one.
    auto sent = [&] { return bus.with(d, [](auto& s) { return s.outReports.size(); }); };
    ASSERT_TRUE(dm2test::waitFor([&] { return sent() >= 1; }));  // lights off at open
    const std::uint32_t lit[2] = {0x101, 0xFFFFFF80};  // left position 0, right position 7
    ASSERT_TRUE(device.setLights(lit));
    ASSERT_TRUE(dm2test::waitFor([&] { return sent() >= 2; }));
    ASSERT_TRUE(device.setLights(lit));  // once per pass, unchanged
  }  // closing switches them off
  using R = std::vector<std::vector<std::uint8_t>>;
  EXPECT_EQ(bus.with(d, [](auto& s) { return s.outReports; }),
            (R{{0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFE, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}}));
}

TEST_F(UsbDeviceTest, AnUnpluggedControllerIsAbsentUntilItIsPluggedInAgain) {
  calibrateFullRange();
  auto d = bus.add();
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  feedAndSettle(d, {.buttons = dm2button::play});
  DM2State s;
  ASSERT_TRUE(device.readState(s));
  EXPECT_EQ(s.buttons, dm2button::play);

  bus.setPlugged(d, false);
  ASSERT_TRUE(dm2test::waitFor([&] {
    device.readState(s);
    return device.lastError() != 0;
  }));
  EXPECT_EQ(device.lastError(), dm2error::callFailed);
  EXPECT_TRUE(device.absent());
  EXPECT_FALSE(DM2Device::anyPresent());
  ASSERT_TRUE(device.readState(s));  // all zero from now on
  EXPECT_EQ(s.buttons, 0);

  bus.setPlugged(d, true);
  EXPECT_TRUE(DM2Device::anyPresent());
  const std::size_t sentBefore = bus.with(d, [](auto& s) { return s.outReports.size(); });
  ASSERT_TRUE(device.reopen());
  feedAndSettle(d, {.buttons = dm2button::stop});
  ASSERT_TRUE(device.readState(s));
  EXPECT_EQ(s.buttons, dm2button::stop);
  // Opened again: the lights were switched off once more.
  ASSERT_TRUE(dm2test::waitFor([&] { return bus.with(d, [](auto& s) { return s.outReports.size(); }) > sentBefore; }));
  EXPECT_EQ(bus.with(d, [](auto& s) { return s.outReports.back(); }), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(UsbDeviceTest, NoPermissionFailsTheOpenAndNamesTheRule) {
  calibrateFullRange();
  ScriptedUsbDevice locked;
  locked.openStatus = dm2::usb::Status::access;
  bus.add(locked);
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::openFailed);
  EXPECT_NE(device.openDetail().find("70-liveloop-dm2.rules"), std::string::npos) << device.openDetail();
  EXPECT_TRUE(device.absent());
}
