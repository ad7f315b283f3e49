// The recorded device: response files, replay order and the kept light reports.
#include "platform/dm2/recorded.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/dm2/tests/scratch_env.h"

namespace {

using dm2::Result;

// The outcome of one request: the result code, and whatever bytes the device said it returned.
struct Exchange {
  Result result;
  std::vector<std::uint8_t> answer;
};

// Sends one request with a 64-byte output buffer. The answer is cut to min(returned, 64), so a
// returned count above the buffer size cannot copy past it. The answer is kept even when the
// result is a failure.
Exchange request(dm2::Device& device, std::uint32_t code, std::vector<std::uint8_t> input = {}) {
  std::uint8_t out[64] = {};
  std::uint32_t returned = 0;
  Result r = device.ioControl(code, input.data(), static_cast<std::uint32_t>(input.size()), out, sizeof out,
                              &returned);
  return {r, std::vector<std::uint8_t>(out, out + std::min<std::uint32_t>(returned, sizeof out))};
}

TEST(Dm2HexBytes, ParsesBytesAndRepeats) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::uint8_t> bytes;
  };
  // "20*3 7" gives three 0x20 then 0x07. "100" fails because it has three hex digits, "20*" and
  // "20*x" fail for a missing or bad count, and "*4" fails for having no byte. Empty text succeeds
  // with no bytes.
  const Case cases[] = {
      {"01 ab FF", true, {0x01, 0xAB, 0xFF}},
      {"20*3 7", true, {0x20, 0x20, 0x20, 0x07}},
      {"", true, {}},
      {"100", false, {}},
      {"zz", false, {}},
      {"20*", false, {}},
      {"20*x", false, {}},
      {"*4", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(dm2::parseHexBytes(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
  // The output is upper-case, with one space between bytes.
  EXPECT_EQ(dm2::hexBytes(std::vector<std::uint8_t>{0x01, 0xAB}), "01 AB");

  // Repeats cannot make a line of text grow into more than 64 KiB of bytes.
  std::string many;
  // Six groups of 9999 make 59994 bytes, under 65536. A seventh group would make 69993, so that
  // parse fails.
  for (int i = 0; i < 6; ++i) many += "AA*9999 ";
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(dm2::parseHexBytes(many, out));
  EXPECT_EQ(out.size(), 59994u);
  out.clear();
  EXPECT_FALSE(dm2::parseHexBytes(many + "AA*9999", out));
}

TEST(Dm2RecordedFile, FaultsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"read 00\nwrite 01\n", "line 2: expected read, lights or loop"},
      {"read 0g\n", "line 1: bad hex byte"},
      {"# note\nread fail now\n", "line 2: \"fail\" takes nothing"},
      {"loop 1\n", "line 1: \"loop\" takes nothing"},
      // Answers run up to what one request may answer; a longer one says so, whether
      // it is written out or repeated.
      {"read 20*4097\n", "line 1: answer longer than 4096 bytes"},
      {"read 20*10000\n", "line 1: answer longer than 4096 bytes"},
      {"read 20*4000 20*97\n", "line 1: answer longer than 4096 bytes"},
      {"read 20*x\n", "line 1: bad repeat count in \"20*x\""},
  };
  for (const Case& c : cases) {
    dm2::RecordedDevice device;
    std::string error;
    EXPECT_FALSE(device.loadText(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  dm2::RecordedDevice device;
  std::string error;
  // Exactly 4096 bytes loads, so the limit is inclusive.
  EXPECT_TRUE(device.loadText("read 20*4096\n", &error)) << error;
  EXPECT_FALSE(device.load("/nonexistent/responses.txt", &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

TEST(Dm2RecordedFile, ShippedExamplesLoad) {
  for (const char* name : {"idle.txt", "pads.txt"}) {
    dm2::RecordedDevice device;
    std::string error;
    EXPECT_TRUE(device.load(std::string(RIG_SOURCE_DIR) + "/tools/dm2-replay/examples/" + name, &error))
        << name << ": " << error;
  }
}

// A response file is a regular file of bounded size: anything else is refused at once,
// with what is wrong, and nothing endless or blocking is read.
TEST(Dm2RecordedFile, OnlyARegularFileOfBoundedSizeIsRead) {
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
  char pattern[] = "/tmp/dm2_recorded_test_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string fifo = dir + "/pipe";
  // A FIFO with no writer would block a plain open for reading; the timing check below catches
  // that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir + "/big.txt";
  std::ofstream(big) << "read 00\n";
  // The file is padded to one byte past the limit, so its size alone must cause the refusal,
  // whatever its first line holds.
  std::filesystem::resize_file(big, dm2::kMaxResponseFileBytes + 1);
  const std::string fits = dir + "/fits.txt";
  std::ofstream(fits) << "read 01 02\nloop\n";
  struct Case {
    std::string path;
    bool ok;
    const char* says;
  };
  const Case cases[] = {
      {fits, true, ""},
      {fifo, false, "is not a regular file"},
      {"/dev/zero", false, "is not a regular file"},
      {dir, false, "is a folder"},
      {big, false, "is larger than a response file can be"},
      {dir + "/missing.txt", false, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    dm2::RecordedDevice device;
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(device.load(c.path, &error), c.ok) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "it did not block";
    // rfind(x, 0) == 0 means the error begins with the path and ": ". For the case that loads,
    // says is empty, and find("") is 0, so the next check always passes.
    if (!c.ok) EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::filesystem::remove_all(dir);
}

// env is declared first, so the scratch variables are set before recorded and device are built.
// Members are destroyed in reverse order, so device closes and recorded stops before env removes
// the folder.
class Dm2Recorded : public ::testing::Test {
 protected:
  dm2test::ScratchEnv env;
  dm2::RecordedDevice recorded;
  dm2::Device device;

  // Loads the text, starts serving under the name "recorded", and opens the served path as an
  // ordinary device.
  void serve(const std::string& text) {
    std::string error;
    ASSERT_TRUE(recorded.loadText(text, &error)) << error;
    ASSERT_TRUE(recorded.start("recorded", &error)) << error;
    ASSERT_EQ(device.open(recorded.path()), Result::ok);
  }
};

TEST_F(Dm2Recorded, ReadsReplayInOrderThenTheLastRepeats) {
  // "# first" is a trailing comment, and "fail" makes that request return callFailed. After the
  // three lines run out, the last answer repeats.
  serve("read 01 02 # first\nread fail\nread 03*3\n");
  EXPECT_EQ(request(device, dm2::kReadStateCode).answer, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(request(device, dm2::kReadStateCode).result, Result::callFailed);
  EXPECT_EQ(request(device, dm2::kReadStateCode).answer, (std::vector<std::uint8_t>{3, 3, 3}));
  EXPECT_EQ(request(device, dm2::kReadStateCode).answer, (std::vector<std::uint8_t>{3, 3, 3}));
  // Every read request is counted, including the failed one and the repeat.
  EXPECT_EQ(recorded.reads(), 4u);
}

TEST_F(Dm2Recorded, LoopStartsAgainFromTheFirstAnswer) {
  // The loop line comes before the reads here, and the replay still wraps: 1, 2, 1, 2, 1.
  serve("loop\nread 01\nread 02\n");
  std::vector<std::uint8_t> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(request(device, dm2::kReadStateCode).answer.at(0));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 1, 2, 1}));
}

TEST_F(Dm2Recorded, WithoutReadLinesReadsAreTwentySixZeros) {
  serve("");
  auto reply = request(device, dm2::kReadStateCode);
  EXPECT_EQ(reply.result, Result::ok);
  // Twenty-six zero bytes is the same length as a read answer from a USB device.
  EXPECT_EQ(reply.answer, std::vector<std::uint8_t>(26, 0));
}

TEST_F(Dm2Recorded, LightReportsAreKeptLoggedAndAnswered) {
  const std::string log = env.root() + "/lights.txt";
  // The log path is set before serving starts.
  recorded.setLightLog(log);
  // "lights 00*19" answers 19 zero bytes, whatever was sent. Once the lights lines are used up,
  // the request's own bytes are echoed back, unlike reads, where the last answer repeats.
  serve("lights 00*19\nlights fail\n");
  // The scripted answers first (a short one, then a failure), then the report echoed.
  auto first = request(device, dm2::kSetLightsCode, {0xFE, 0xFF});
  EXPECT_EQ(first.answer.size(), 19u);
  EXPECT_EQ(request(device, dm2::kSetLightsCode, {0x7F}).result, Result::callFailed);
  auto third = request(device, dm2::kSetLightsCode, {0x01, 0x02});
  EXPECT_EQ(third.answer, (std::vector<std::uint8_t>{0x01, 0x02}));
  // The unknown code fails and is not kept, so three reports remain.
  EXPECT_EQ(request(device, 0x123).result, Result::callFailed);  // unknown request

  // Each light request is kept, including the one whose scripted answer was a failure.
  auto reports = recorded.lightReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (std::vector<std::uint8_t>{0xFE, 0xFF}));
  EXPECT_EQ(reports[1], (std::vector<std::uint8_t>{0x7F}));
  // The log holds one line per report, in hexBytes form.
  std::ifstream in(log);
  std::string line1, line2, line3;
  std::getline(in, line1);
  std::getline(in, line2);
  std::getline(in, line3);
  EXPECT_EQ(line1, "FE FF");
  EXPECT_EQ(line2, "7F");
  EXPECT_EQ(line3, "01 02");
}

}  // namespace
