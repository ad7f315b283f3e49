// The performance picture: waveform columns, second lines and event lines where the
// times put them; event files read strictly; the program end to end on a WAV file.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/performance-picture/picture.h"

namespace {

using perfpic::Image;

// Compares the three bytes at (x, y) with a colour; at() does no range check, so x and y must lie
// inside the picture.
bool is(const Image& im, int x, int y, const std::uint8_t (&c)[3]) {
  const std::uint8_t* p = im.at(x, y);
  return p[0] == c[0] && p[1] == c[1] && p[2] == c[2];
}

// Four seconds at 100 frames a second: two silent, then two at +-0.8.
std::vector<float> halfLoud() {
  // 400 frames of two channels, all zero; from frame 200 on both channels alternate -0.8 (even
  // frames) and +0.8 (odd frames), so any two neighbouring frames hold both extremes.
  std::vector<float> s(400 * 2, 0.0f);
  for (int f = 200; f < 400; ++f) s[f * 2] = s[f * 2 + 1] = (f % 2) ? 0.8f : -0.8f;
  return s;
}

TEST(PerformancePicture, ColumnsShowTheSoundTheSecondsAndTheEvents) {
  const std::vector<perfpic::Event> events = {{1.0, true, "l-left"}, {3.0, false, "axis joyy"}};
  // 400 frames over 200 columns gives 2 frames a column, so each loud column sees one +0.8 and one
  // -0.8; 4 s over 200 px gives 50 px a second.
  const Image im = perfpic::draw(halfLoud(), 2, 100, events, 200, 101);  // 50 px a second, 2 frames a column
  ASSERT_EQ(im.rgb.size(), 200u * 101u * 3u);
  // With a height of 101 the rows run 0 to 100, so row 50 is the centre line.
  const int mid = 50;
  // Silence: only the middle pixel of the column.
  EXPECT_TRUE(is(im, 25, mid, perfpic::kWave));
  EXPECT_TRUE(is(im, 25, mid - 5, perfpic::kBackground));
  // Loud: from +0.8 (y 10) to -0.8 (y 90), nothing beyond.
  EXPECT_TRUE(is(im, 125, 10, perfpic::kWave));
  EXPECT_TRUE(is(im, 125, 90, perfpic::kWave));
  EXPECT_TRUE(is(im, 125, 9, perfpic::kBackground));
  EXPECT_TRUE(is(im, 125, 91, perfpic::kBackground));
  // A second line at 2 s outside the wave; the events over everything, whole height.
  EXPECT_TRUE(is(im, 100, 0, perfpic::kSecond));
  // The press at 1 s lands on column 50 and the step at 3 s on column 150; rows 0, 50 and 100
  // check that each line covers the full height, including over the wave.
  for (int y : {0, mid, 100}) {
    EXPECT_TRUE(is(im, 50, y, perfpic::kPress)) << y;
    EXPECT_TRUE(is(im, 150, y, perfpic::kStep)) << y;
  }
  // The event line is one column wide: column 51 is untouched at row 0.
  EXPECT_TRUE(is(im, 51, 0, perfpic::kBackground));
}

TEST(PerformancePicture, APressOnAStepStaysVisibleAndLateEventsAreLeftOut) {
  const std::vector<perfpic::Event> events = {{1.0, true, "pad"}, {1.0, false, "knob"}, {9.0, true, "after the end"}};
  // At 400 px the scale is 100 px a second, so both events at 1 s share column 100 and red must
  // win; 9 s would be column 900, past the last column.
  const Image im = perfpic::draw(halfLoud(), 2, 100, events, 400, 101);
  EXPECT_TRUE(is(im, 100, 0, perfpic::kPress));
  // Column 399 at row 0 is above the wave and has neither a second line nor an event, so it stays
  // background.
  EXPECT_TRUE(is(im, 399, 0, perfpic::kBackground));
}

TEST(PerformancePicture, EmptyRecordingGivesABlankPicture) {
  // No frames at all: the event at 0.5 s is not drawn either.
  const Image im = perfpic::draw({}, 2, 44100, {{0.5, true, "pad"}}, 20, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_TRUE(is(im, x, y, perfpic::kBackground));
}

TEST(PerformancePicture, EventLinesAreReadStrictly) {
  std::vector<perfpic::Event> events;
  std::string error;
  // The '#' line and the empty line give no events; the label is everything after the kind, with
  // inner spaces kept and the spaces before a trailing '#' kept too.
  ASSERT_TRUE(perfpic::parseEvents("# pads\n1.5 press l-left pad\n\n2 step axis joyy 200  # knob\n", events, &error))
      << error;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_DOUBLE_EQ(events[0].seconds, 1.5);
  EXPECT_TRUE(events[0].press);
  EXPECT_EQ(events[0].label, "l-left pad");
  EXPECT_FALSE(events[1].press);
  EXPECT_EQ(events[1].label, "axis joyy 200  ");

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"1.5 press\nsoon press pad\n", "line 2: not a time in seconds: \"soon\""},
      {"1.5s press pad\n", "line 1: not a time in seconds: \"1.5s\""},
      {"nan press pad\n", "line 1: not a time in seconds: \"nan\""},
      {"2 hit pad\n", "line 1: expected \"press\" or \"step\" after the time"},
      {"2\n", "line 1: expected \"press\" or \"step\" after the time"},
  };
  for (const Bad& b : bad) {
    events.clear();
    EXPECT_FALSE(perfpic::parseEvents(b.text, events, &error)) << b.text;
    EXPECT_EQ(error, b.error) << b.text;
  }
}

class PerformancePictureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of parallel runs and of separate tests
    // apart; TearDown removes the folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("perfpic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  int run(const std::string& args, std::string* output = nullptr) {
    const std::string log = path("out.txt");
    // Standard output and errors both go to out.txt, which is read back when `output` is given.
    const int status = std::system((std::string(PERFORMANCE_PICTURE_PATH) + " " + args + " >" + log + " 2>&1").c_str());
    if (output) {
      std::ifstream in(log);
      *output = std::string(std::istreambuf_iterator<char>(in), {});
    }
    // -1 when the program did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The same four seconds as halfLoud, stored as a stereo float WAV at 100 frames a second.
  void writeWav() {
    SF_INFO info{};
    info.samplerate = 100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path("mix.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const std::vector<float> s = halfLoud();
    sf_writef_float(f, s.data(), 400);
    sf_close(f);
  }

  std::filesystem::path dir_;
};

TEST_F(PerformancePictureProgram, WritesThePictureOfAWavFile) {
  writeWav();
  std::ofstream(path("events.txt")) << "1 press l-left\n3 step axis joyy 200\n";
  std::string output;
  // The 400-pixel width gives 100 px a second, so the press at 1 s lands on column 100.
  ASSERT_EQ(run(path("mix.wav") + " " + path("events.txt") + " " + path("p.ppm") + " --size 400x101", &output), 0)
      << output;
  std::ifstream in(path("p.ppm"), std::ios::binary);
  const std::string ppm(std::istreambuf_iterator<char>(in), {});
  const std::string header = "P6\n400 101\n255\n";
  ASSERT_EQ(ppm.substr(0, header.size()), header);
  ASSERT_EQ(ppm.size(), header.size() + 400u * 101u * 3u);
  // Row 0 starts right after the header, so pixel (100, 0) is 300 bytes in.
  const auto* pixel = reinterpret_cast<const std::uint8_t*>(ppm.data() + header.size() + 100 * 3);  // (100, 0)
  EXPECT_EQ(pixel[0], perfpic::kPress[0]);
  EXPECT_EQ(pixel[1], perfpic::kPress[1]);
  EXPECT_NE(output.find("4 s, 2 events"), std::string::npos) << output;
}

TEST_F(PerformancePictureProgram, BadInputIsNamedAndWritesNothing) {
  writeWav();
  std::ofstream(path("events.txt")) << "1 press l-left\nlater step knob\n";
  struct Case {
    std::string args, message;
  } cases[] = {
      {path("missing.wav") + " " + path("events.txt") + " " + path("p.ppm"), "cannot read " + path("missing.wav")},
      {path("mix.wav") + " " + path("none.txt") + " " + path("p.ppm"), "cannot read " + path("none.txt")},
      {path("mix.wav") + " " + path("events.txt") + " " + path("p.ppm"),
       path("events.txt") + ", line 2: not a time in seconds: \"later\""},
      {path("mix.wav") + " " + path("events.txt") + " " + path("p.ppm") + " --size 10x10", "--size wants"},
      {path("mix.wav"), "Usage: performance-picture"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(run(c.args, &output), 2) << c.args;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // Every case must exit with 2 and leave no picture behind, including the case where the WAV
    // itself reads fine.
    EXPECT_FALSE(std::filesystem::exists(path("p.ppm"))) << c.args;
  }
}

}  // namespace
