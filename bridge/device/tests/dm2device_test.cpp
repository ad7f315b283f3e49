// DM2Device against the recorded device: discovery, calibration, decoding, the request
// and light report bytes, sticky errors and the start-up message.
#include "bridge/device/DM2Device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bridge/device/tests/device_fixture.h"

namespace {

using dm2test::binary16;
using dm2test::DeviceTest;
using dm2test::Raw;
using dm2test::readLine;
using dm2test::writeCalibration;
using dm2test::writeCalibrationKey;

// startupMessage wraps the per-bit texts in this header and the closing line below, so expected
// messages are built from both plus the texts in bit order.
const std::string kHeader =
    "There was a problem initializing the DM \xB2. Please make sure the DM \xB2 controller\n"
    "is plugged into a USB port and all drivers are installed properly!\n\nAdditional error info:\n";
const std::string kFailed = "DM2Device creation failed.\n";
// The lights-off report is the light header followed by four 0xFF bytes, since lights are
// active-low; a lit position clears its bit in byte 16 or 17.
const std::vector<std::uint8_t> kLightsOff = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

// The record is filled with nonzero values first, so a readState that returned without writing
// would fail. Three reads show the zero record holds on every call.
void expectAllZero(DM2Device& device) {
  for (int i = 0; i < 3; ++i) {
    DM2State state;
    state.joyx = state.joyy = state.crossfader = 0.5f;
    state.ring[0] = state.ring[1] = 9;
    state.lefttrack = state.righttrack = 1;
    state.buttons = 0xFFFF;
    ASSERT_TRUE(device.readState(state));
    EXPECT_EQ(state.joyx, 0.0f);
    EXPECT_EQ(state.joyy, 0.0f);
    EXPECT_EQ(state.crossfader, 0.0f);
    EXPECT_EQ(state.ring[0], 0);
    EXPECT_EQ(state.ring[1], 0);
    EXPECT_EQ(state.lefttrack, 0);
    EXPECT_EQ(state.righttrack, 0);
    EXPECT_EQ(state.buttons, 0);
  }
}

// With no device served, only the no-device bit is set: open stops before the calibration is read,
// so no calibration bit joins it.
TEST_F(DeviceTest, NoDevicePresentSetsBitFourAndReadsStayZero) {
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::noDevice);
  EXPECT_EQ(DM2Device::startupMessage(device.lastError()), kHeader + "No DM \xB2 device found.\n" + kFailed);
  expectAllZero(device);
  const std::uint32_t lights[2] = {0xFF, 0xFF};
  // Nothing is sent, yet setLights reports success once errors are set.
  EXPECT_TRUE(device.setLights(lights));
}

TEST_F(DeviceTest, DeviceFolderThatCannotBeListedIsAnUnknownError) {
  // Open to other users: the folder is refused, as a failed enumeration.
  ASSERT_EQ(::mkdir(env.devices().c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly.
  ASSERT_EQ(::chmod(env.devices().c_str(), 0755), 0);
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::unknown);
  EXPECT_EQ(DM2Device::startupMessage(device.lastError()), kHeader + "Unknown error.\n" + kFailed);
  expectAllZero(device);
}

// A read is served but never requested: the calibration bit alone makes readState return the zero
// record.
TEST_F(DeviceTest, MissingCalibrationKeySetsBitSixtyFour) {
  serve(readLine(Raw{.buttons = dm2button::play}));
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::noCalibration);
  EXPECT_EQ(DM2Device::startupMessage(device.lastError()),
            kHeader + "Registry key for calibration data not found. Please run the Mixman Calibration tool.\n" +
                kFailed);
  expectAllZero(device);
  EXPECT_EQ(recorded.reads(), 0u);  // the device is no longer touched
}

TEST_F(DeviceTest, CrMinOfAnotherTypeMeansNotCalibrated) {
  struct Case {
    const char* what;
    dm2test::RegValue crMin;
  };
  const Case cases[] = {
      {"DWORD", {"CrMin", REG_DWORD, {10, 0, 0, 0}}},
      {"string", {"CrMin", REG_SZ, {'1', '0', 0}}},
  };
  // Each case gets its own scratch environment and recorded device, so one case's key cannot leak
  // into the next.
  for (const Case& c : cases) {
    dm2test::ScratchEnv scratch;  // a fresh registry and device folder per case
    dm2::RecordedDevice device;
    ASSERT_TRUE(device.start("recorded"));
    writeCalibrationKey({c.crMin, binary16("xMin", 10)});
    DM2Device dm2;
    EXPECT_EQ(dm2.lastError(), dm2error::notCalibrated) << c.what;
    EXPECT_EQ(DM2Device::startupMessage(dm2.lastError()),
              "Your DM \xB2 is not calibrated yet. Please run the Mixman Calibration tool.\n" + kFailed)
        << c.what;
    // xMin 10 is stored, yet the axis keeps its default 0 because readCalibration returns at the
    // CrMin check.
    EXPECT_EQ(dm2.joyxAxis().min, 0) << "no value is read after the type check fails";
  }
  // A key without "CrMin" at all is not calibrated either.
  serve("");
  writeCalibrationKey({binary16("xMin", 10)});
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::notCalibrated);
}

TEST_F(DeviceTest, ValuesOfTheWrongSizeOrTypeKeepTheirDefaults) {
  serve("");
  // yCenter -2 is stored as bytes FE FF and read back as -2 through the signed 16-bit cast.
  writeCalibrationKey({
      binary16("CrMin", 3),
      {"CrMax", REG_BINARY, {0x10, 0x00, 0x00, 0x00}},  // four bytes: ignored
      {"CroCenter", REG_BINARY, {0x40}},                // one byte: ignored
      {"xMin", REG_DWORD, {0x05, 0, 0, 0}},             // another type: ignored
      binary16("xMax", 200),
      binary16("yCenter", -2),  // signed 16-bit
      // xCenter, yMin, yMax missing
  });
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  // Four bytes, one byte, another type and missing values all keep the defaults.
  dm2test::expectCalibration(device, {3, 255, 127, 0, 200, 127, 0, 255, -2});
  // The coefficients follow the values read: joystick X spans 0..127..200, r = 73.
  EXPECT_FLOAT_EQ(device.joyxAxis().b, 1.0f / 73.0f);
  // For joystick X, dLow is 127 - 0 and dHigh is 200 - 127 = 73. The shorter one wins, so c = -127
  // / 73.
  EXPECT_FLOAT_EQ(device.joyxAxis().c, -127.0f / 73.0f);
}

TEST_F(DeviceTest, CalibratedAxesFollowTheStoredRanges) {
  // Joystick X: min 10, max 250, centre 100, so r = 90.
  struct Case {
    std::uint8_t raw;
    float want;
  };
  // Traced with r = 90: 145 gives (145 - 100) / 90 = 0.5, and 190 gives exactly 1.0. 250 computes
  // to 1.67 and is clamped, while 5 and 255 lie outside 10..250 and are pinned before the formula.
  const Case cases[] = {{190, 1.0f}, {250, 1.0f}, {10, -1.0f}, {5, -1.0f}, {100, 0.0f}, {145, 0.5f}, {255, 1.0f}};
  std::string responses;
  // One response is queued per case, and the reads below consume them in order.
  for (const Case& c : cases) responses += readLine(Raw{.joyx = c.raw});
  serve(responses);
  writeCalibration(0, 255, 127, 10, 250, 100, 0, 255, 127);
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  EXPECT_FLOAT_EQ(device.joyxAxis().b, 1.0f / 90.0f);
  for (const Case& c : cases) {
    DM2State state;
    ASSERT_TRUE(device.readState(state));
    EXPECT_FLOAT_EQ(state.joyx, c.want) << "raw " << int(c.raw);
    EXPECT_GE(state.joyx, -1.0f);
    EXPECT_LE(state.joyx, 1.0f);
  }
}

// Min 200 and max 400 give half-ranges of 100 each, so value = (x - 300) / 100, applied after the
// wrap.
TEST_F(DeviceTest, CrossfaderWrapsBelowHalfItsMinimum) {
  // Crossfader min 200, max 400, centre 300: raw 50 becomes 306, +0.06.
  serve(readLine(Raw{.crossfader = 50}) + readLine(Raw{.crossfader = 99}) + readLine(Raw{.crossfader = 100}));
  writeCalibration(200, 400, 300, 0, 255, 127, 0, 255, 127);
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  DM2State state;
  ASSERT_TRUE(device.readState(state));
  EXPECT_NEAR(state.crossfader, 0.06f, 1e-5);
  ASSERT_TRUE(device.readState(state));  // 99 < 100: wraps to 355
  EXPECT_NEAR(state.crossfader, 0.55f, 1e-5);
  ASSERT_TRUE(device.readState(state));  // 100 is not below 100: stays, under min
  EXPECT_FLOAT_EQ(state.crossfader, -1.0f);
}

TEST(DM2Wrap, OnlyAMinimumOfEightOrMoreWraps) {
  struct Case {
    int raw, min, want;
  };
  // Min 8 is the smallest that wraps: raw 3 is below 8 / 2 and becomes 259, while raw 4 is not.
  // With min 7, even raw 0 stays.
  const Case cases[] = {{50, 200, 306}, {99, 200, 355}, {100, 200, 100}, {2, 7, 2},
                        {0, 7, 0},      {3, 8, 259},    {4, 8, 4},      {0, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(DM2Device::wrapCrossfader(c.raw, c.min), c.want) << c.raw << " with min " << c.min;
}

TEST(DM2Axis, CoefficientsTakeTheShorterHalfRange) {
  struct Case {
    int min, max, center;
    int r;  // expected half-range
  };
  // The second case has half-ranges 150 and 50, so r = 50 and c = -3; the defaults have
  // half-ranges 127 and 128.
  const Case cases[] = {
      {10, 250, 100, 90},    // lower side shorter
      {0, 200, 150, 50},     // upper side shorter
      {0, 254, 127, 127},    // a tie takes the lower side
      {0, 255, 127, 127},    // the defaults
  };
  for (const Case& c : cases) {
    DM2Axis axis{c.min, c.max, c.center};
    axis.computeCoefficients();
    EXPECT_EQ(axis.a, 0.0f);
    EXPECT_FLOAT_EQ(axis.b, 1.0f / float(c.r)) << c.min << "/" << c.max << "/" << c.center;
    EXPECT_FLOAT_EQ(axis.c, -float(c.center) / float(c.r));
    EXPECT_EQ(axis.value(c.center), 0.0f);
  }
}

TEST(DM2Axis, ACentreOnOneEndGivesNumbersNotNaN) {
  // min == center would divide by zero; the other half-range is used.
  DM2Axis lowEnd{50, 150, 50};
  lowEnd.computeCoefficients();
  // For lowEnd, dLow is 0, so r falls back to dHigh = 100 and raw 100 gives 0.5.
  EXPECT_FLOAT_EQ(lowEnd.value(100), 0.5f);
  EXPECT_FLOAT_EQ(lowEnd.value(150), 1.0f);
  // For flat, both half-ranges are 0, so b and c are 0 and the in-range reading gives 0.0. 79 and
  // 81 lie outside min and max and are pinned to -1 and +1.
  DM2Axis flat{80, 80, 80};
  flat.computeCoefficients();
  EXPECT_EQ(flat.value(80), 0.0f);
  EXPECT_EQ(flat.value(79), -1.0f);
  EXPECT_EQ(flat.value(81), 1.0f);
}

TEST_F(DeviceTest, ReadDecodesEveryControl) {
  // 0x8A01 is macro1 | a | solo | stop. joyx 255 computes to 128/127 and clamps to 1.0, while joyy
  // 0 gives exactly -1.0. Crossfader 127 with minimum 0 does not wrap and sits on the centre.
  serve(readLine(Raw{.righttrack = 0x81, .lefttrack = 0x02, .buttons = 0x8A01, .joyx = 255, .joyy = 0,
                     .crossfader = 127, .left = 0xF6, .right = 0x05}) +
        readLine(Raw{.left = 0x80, .right = 0x7F}));
  calibrateFullRange();
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);
  DM2State s;
  ASSERT_TRUE(device.readState(s));
  EXPECT_EQ(s.righttrack, 0x81);
  EXPECT_EQ(s.lefttrack, 0x02);
  EXPECT_EQ(s.buttons, 0x8A01);  // macro 1, A, solo, stop
  EXPECT_TRUE(s.buttons & dm2button::macro1);
  EXPECT_TRUE(s.buttons & dm2button::a);
  EXPECT_TRUE(s.buttons & dm2button::solo);
  EXPECT_TRUE(s.buttons & dm2button::stop);
  EXPECT_FLOAT_EQ(s.joyx, 1.0f);
  EXPECT_FLOAT_EQ(s.joyy, -1.0f);
  EXPECT_EQ(s.crossfader, 0.0f);
  EXPECT_EQ(s.ring[0], -10);  // 0xF6
  EXPECT_EQ(s.ring[1], 5);
  // The second response checks both ends of the signed ring range.
  ASSERT_TRUE(device.readState(s));
  EXPECT_EQ(s.ring[0], -128);
  EXPECT_EQ(s.ring[1], 127);
  EXPECT_EQ(device.lastError(), 0u);
}

TEST_F(DeviceTest, RequestsAndLightReportsGoOutByteForByte) {
  serve("");
  calibrateFullRange();
  {
    DM2Device device;
    ASSERT_EQ(device.lastError(), 0u);
    DM2State s;
    ASSERT_TRUE(device.readState(s));
    const std::vector<std::uint8_t> readRequest = {0x02, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x01,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x20,
                                                   0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    EXPECT_EQ(recorded.lastReadRequest(), readRequest);

    // Low bytes 0x01 and 0x80 select left position 0 and right position 7; inverted, they become
    // 0xFE and 0x7F in the report.
    const std::uint32_t lights[2] = {0x101, 0xFFFFFF80};  // only the low bytes count
    ASSERT_TRUE(device.setLights(lights));
  }  // destruction switches the lights off
  auto reports = recorded.lightReports();
  // The three reports are the lights-off at open, the one from setLights, and the lights-off that
  // close() sends from the destructor.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], kLightsOff);  // at open
  std::vector<std::uint8_t> lit = kLightsOff;
  lit[16] = 0x7F;  // right ring, position 7 lit (active-low)
  lit[17] = 0xFE;  // left ring, position 0 lit
  EXPECT_EQ(reports[1], lit);
  EXPECT_EQ(reports[2], kLightsOff);  // at close
}

TEST_F(DeviceTest, CloseTwiceSendsOneLightsOff) {
  serve("");
  calibrateFullRange();
  DM2Device device;
  device.close();
  device.close();
  // The second close finds the device closed and sends nothing.
  EXPECT_EQ(recorded.lightReports().size(), 2u);  // open and the first close
  // The close is confirmed from the server side, which must stop seeing the client.
  EXPECT_TRUE(dm2test::waitFor([&] { return !recorded.server().clientOpen(); }));
}

TEST_F(DeviceTest, FailuresAreStickyAndStopAllTraffic) {
  struct Case {
    const char* what;
    const char* responses;
    bool lightsFail;  // the failing request: a light report after the one at open, else a read
    std::uint32_t bits;
  };
  // For the light cases, the first line answers the report sent at open, so the failure hits the
  // report from setLights.
  const Case cases[] = {
      {"short answer", "read 00*25\n", false, dm2error::wrongCount},
      {"long answer", "read 00*30\n", false, dm2error::wrongCount},
      {"failed call", "read fail\n", false, dm2error::callFailed},
      {"light report failed", "lights 00*20\nlights fail\n", true, dm2error::callFailed},
      {"light report answered short", "lights 00*20\nlights 00*19\n", true, dm2error::wrongCount},
      {"light report answered long", "lights 00*20\nlights 00*21\n", true, dm2error::wrongCount},
  };
  for (const Case& c : cases) {
    dm2test::ScratchEnv scratch;
    dm2::RecordedDevice device;
    ASSERT_TRUE(device.loadText(c.responses));
    ASSERT_TRUE(device.start("recorded"));
    calibrateFullRange();
    DM2Device dm2;
    ASSERT_EQ(dm2.lastError(), 0u) << c.what;
    const std::uint32_t lights[2] = {1, 1};
    if (c.lightsFail) {
      EXPECT_FALSE(dm2.setLights(lights)) << c.what;
    } else {
      DM2State s;
      EXPECT_FALSE(dm2.readState(s)) << c.what;
    }
    EXPECT_EQ(dm2.lastError(), c.bits) << c.what;
    // After the failure, reads return the zero record without a request and setLights sends
    // nothing, so the counts below include only the traffic up to the failing request.
    expectAllZero(dm2);
    EXPECT_TRUE(dm2.setLights(lights)) << c.what << ": skipped once errors are set";
    // Light cases never read; read cases read once and send only the lights-off report from open.
    EXPECT_EQ(device.reads(), c.lightsFail ? 0u : 1u) << c.what;
    EXPECT_EQ(device.lightReports().size(), c.lightsFail ? 2u : 1u) << c.what << ": none after the failure";
  }
}

TEST_F(DeviceTest, LightReportAnsweredWithTheWrongCountAtOpen) {
  // The lights-off report at open gets 19 of 20 bytes back. Open still reads the calibration,
  // which succeeds, so wrongCount is the only bit.
  serve("lights 00*19\n");
  calibrateFullRange();
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::wrongCount);
  EXPECT_EQ(DM2Device::startupMessage(device.lastError()),
            kHeader + "Invalid data returned by DeviceIoControl.\n" + kFailed);
}

TEST_F(DeviceTest, DeviceAlreadyOpenElsewhereFailsToOpen) {
  serve("");
  calibrateFullRange();
  dm2::Device other;
  // Another client holds the device, and waiting until the server sees it ensures that DM2Device's
  // open comes afterwards.
  ASSERT_EQ(other.open(recorded.path()), dm2::Result::ok);
  ASSERT_TRUE(dm2test::waitFor([&] { return recorded.server().clientOpen(); }));
  DM2Device device;
  EXPECT_EQ(device.lastError(), dm2error::openFailed);
  EXPECT_EQ(DM2Device::startupMessage(device.lastError()), kHeader + "CreateFile failed.\n" + kFailed);
}

TEST(DM2Message, ComposedFromTheBitsInOrder) {
  struct Case {
    std::uint32_t bits;
    std::string text;
  };
  // 16 | 128 shows the not-calibrated bit discarding both the header and the DeviceIoControl text.
  const Case cases[] = {
      {0, ""},
      {1 | 2, kHeader + "Unknown error.\nOut of memory.\n" + kFailed},
      {16 | 32, kHeader + "DeviceIoControl failed.\nInvalid data returned by DeviceIoControl.\n" + kFailed},
      {4 | 64,
       kHeader + "No DM \xB2 device found.\nRegistry key for calibration data not found. Please run the Mixman "
                 "Calibration tool.\n" +
           kFailed},
      {16 | 128, "Your DM \xB2 is not calibrated yet. Please run the Mixman Calibration tool.\n" + kFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(DM2Device::startupMessage(c.bits), c.text) << c.bits;
  EXPECT_STREQ(DM2Device::kMessageCaption, "Korvex error");
}

TEST(DM2Message, ShownAsUtf8) {
  // 0xB2 lies in the Latin-1 half and becomes C2 B2. In the next case 0x80, 0x93 and 0x94 go
  // through the table, and 0xFF becomes C3 BF.
  EXPECT_EQ(windows1252ToUtf8("No DM \xB2 device found.\n"), "No DM \xC2\xB2 device found.\n");
  EXPECT_EQ(windows1252ToUtf8("\x80 \x93x\x94 \xFF"), "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D \xC3\xBF");
  EXPECT_EQ(windows1252ToUtf8("\x81"), "\xEF\xBF\xBD");  // unassigned in the code page
  EXPECT_EQ(windows1252ToUtf8("plain"), "plain");
}

}  // namespace
