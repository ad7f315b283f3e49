// DM2Device against dm2-replay, the recorded DM2 in a process of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/device/DM2Device.h"
#include "bridge/device/tests/child_process.h"
#include "bridge/device/tests/device_fixture.h"

namespace {

class ReplayTest : public ::testing::Test {
 protected:
  dm2test::ScratchEnv env;
};

TEST_F(ReplayTest, ReplaysResponsesAndRecordsTheLights) {
  dm2test::writeCalibration(0, 255, 127, 0, 255, 127, 0, 255, 127);
  const std::string responses = env.root() + "/responses.txt";
  const std::string record = env.root() + "/lights.txt";
  // The third answer is short, so the third read is expected to fail.
  std::ofstream(responses) << "# two states, then a short answer\n"
                           << dm2test::readLine({.righttrack = 0x04, .left = 0xF6})
                           << dm2test::readLine({.buttons = dm2button::record}) << "read 00*25\n";
  dm2test::Child replay(DM2_REPLAY_PATH, {"--responses", responses, "--record", record}, env.root() + "/replay.log");
  ASSERT_TRUE(dm2test::waitFor([] { return !dm2::presentDevices(dm2::kControllerClass).empty(); })) << replay.log();
  {
    // The device lives in this inner block, so its close, which switches the lights off, happens
    // before the replay is stopped.
    DM2Device device;
    ASSERT_EQ(device.lastError(), 0u);
    DM2State s;
    ASSERT_TRUE(device.readState(s));
    EXPECT_EQ(s.righttrack, 0x04);
    EXPECT_EQ(s.ring[0], -10);
    ASSERT_TRUE(device.readState(s));
    EXPECT_EQ(s.buttons, dm2button::record);
    const std::uint32_t lights[2] = {0x0F, 0xF0};
    ASSERT_TRUE(device.setLights(lights));
    EXPECT_FALSE(device.readState(s));
    // The short answer fails the read and sets wrongCount in lastError.
    EXPECT_EQ(device.lastError(), dm2error::wrongCount);
  }
  // The replay serves until it is signalled, then prints its counts and exits with 0.
  replay.signal(SIGTERM);
  EXPECT_EQ(replay.wait(), 0) << replay.log();
  // There are three light reports: lights off at open, the setLights call, and lights off at
  // close.
  EXPECT_NE(replay.log().find("3 reads, 3 light reports"), std::string::npos) << replay.log();
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "01 00 00 00 04 00 00 00 02 00 00 00 00 00 00 00 FF FF FF FF");
  // Only two bytes differ from the line above: 0x0F and 0xF0, from the lights array, take the
  // places the off report fills with FF.
  EXPECT_EQ(lines[1], "01 00 00 00 04 00 00 00 02 00 00 00 00 00 00 00 0F F0 FF FF");
  EXPECT_EQ(lines[2], lines[0]);  // lights off at close, though reads had failed
}

TEST_F(ReplayTest, RecordFileThatCannotBeWrittenIsRefused) {
  const std::string responses = env.root() + "/responses.txt";
  std::ofstream(responses) << "read 00*26\n";
  const std::string record = env.root() + "/no-such-folder/lights.txt";
  dm2test::Child replay(DM2_REPLAY_PATH, {"--responses", responses, "--record", record}, env.root() + "/replay.log");
  // An unwritable record file makes the replay exit with 2 before it serves anything.
  EXPECT_EQ(replay.wait(), 2);
  EXPECT_NE(replay.log().find("cannot write " + record), std::string::npos) << replay.log();
  // The refused replay never presented a controller.
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass).empty());
}

TEST_F(ReplayTest, BadResponseFileIsRefused) {
  const std::string responses = env.root() + "/responses.txt";
  std::ofstream(responses) << "read 00\nread 0x1\n";
  dm2test::Child replay(DM2_REPLAY_PATH, {"--responses", responses}, env.root() + "/replay.log");
  EXPECT_EQ(replay.wait(), 2);
  EXPECT_NE(replay.log().find("line 2: bad hex byte"), std::string::npos) << replay.log();
}

}  // namespace
