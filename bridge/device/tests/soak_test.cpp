// A read every 2 ms for a minute (RIG_DM2_SOAK_SECONDS changes the length), as the
// bridge's processing pass reads: no read may fail, be skipped or be answered twice,
// and no state may mix bytes of two responses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bridge/device/DM2Device.h"
#include "bridge/device/tests/device_fixture.h"

namespace {

constexpr int kCycle = 256;

// Response i: every field carries i in its own way, so a state torn between two
// responses cannot match any single one.
dm2test::Raw rawFor(int i) {
  dm2test::Raw r;
  r.righttrack = static_cast<std::uint8_t>(i);
  r.lefttrack = static_cast<std::uint8_t>(~i);
  r.buttons = static_cast<std::uint16_t>(i | (255 - i) << 8);
  r.joyx = static_cast<std::uint8_t>(i);
  r.joyy = static_cast<std::uint8_t>(255 - i);
  r.crossfader = static_cast<std::uint8_t>(i ^ 0x5A);
  r.left = static_cast<std::uint8_t>(i);
  r.right = static_cast<std::uint8_t>(i + 128);
  return r;
}

float calibrated(int raw) {  // full range, centre 127: r = 127
  if (raw >= 254) return 1.0f;
  return (1.0f / 127.0f) * static_cast<float>(raw) - 127.0f / 127.0f;
}

using DeviceSoak = dm2test::DeviceTest;

TEST_F(DeviceSoak, ReadEveryTwoMillisecondsWithoutAMissedOrTornState) {
  std::string responses = "loop\n";
  for (int i = 0; i < kCycle; ++i) responses += dm2test::readLine(rawFor(i));
  serve(responses);
  calibrateFullRange();
  DM2Device device;
  ASSERT_EQ(device.lastError(), 0u);

  const char* seconds = std::getenv("RIG_DM2_SOAK_SECONDS");
  const auto length = std::chrono::seconds(seconds ? std::atoi(seconds) : 60);
  const auto period = std::chrono::milliseconds(2);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  long reads = 0, wrong = 0;
  std::string firstWrong;
  DM2State s;
  while (std::chrono::steady_clock::now() - start < length) {
    ASSERT_TRUE(device.readState(s)) << "read " << reads << " failed, errors " << device.lastError();
    const int i = static_cast<int>(reads % kCycle);
    const dm2test::Raw r = rawFor(i);
    const bool same = s.righttrack == r.righttrack && s.lefttrack == r.lefttrack && s.buttons == r.buttons &&
                      s.ring[0] == static_cast<std::int8_t>(r.left) &&
                      s.ring[1] == static_cast<std::int8_t>(r.right) && s.joyx == calibrated(r.joyx) &&
                      s.joyy == calibrated(r.joyy) && s.crossfader == calibrated(r.crossfader);
    if (!same && wrong++ == 0)
      firstWrong = "read " + std::to_string(reads) + " expected response " + std::to_string(i) + ", got right track " +
                   std::to_string(s.righttrack) + " left track " + std::to_string(s.lefttrack);
    ++reads;
    next += period;
    std::this_thread::sleep_until(next);
  }
  EXPECT_EQ(wrong, 0) << firstWrong;
  EXPECT_EQ(device.lastError(), 0u);
  EXPECT_EQ(recorded.reads(), static_cast<std::uint64_t>(reads)) << "the device answered every read exactly once";
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld reads in %.1f s\n", reads, elapsed);
}

}  // namespace
