// The whole rig in real processes: the virtual DM2 plays a pad, korvex (with the
// looper's preset) sends it through the cable, and the real vantor, recording what it
// mixes, switches deck A to the chosen loop point exactly when playback passes the
// loop's end marker.
//
// Deck A plays a track whose frames tell where they come from: loop point 1 holds the
// rising values 1, 2, ... L, loop point 2 the falling values -1, -2, ... -L. In the
// recording, the first falling sample must follow the last sample of a whole pass of
// loop point 1, on a loop boundary counted from the deck's start.
//
// vantor shows its real window on a private X server; the test reads the window's
// pixels and sees deck A's current loop point (the box with green bars) move from loop
// point 1 to loop point 2.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "looper/demo/cuewav.h"
#include "looper/platform/framewindow.h"
#include "looper/screen/drawing.h"
#include "looper/screen/layout.h"
#include "tools/rigcheck/tests/child.h"
// Xlib last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include "looper/screen/tests/xserver.h"

namespace {

namespace fs = std::filesystem;
using rigcheck::Child;

constexpr int kLoop = 4410;  // frames of each loop point: 0.1 s at 44.1 kHz

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool waitUntil(Pred done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What a loop point box of the selected deck shows, read from the three bars at its
// left edge: green for the current loop point, dim for the next, black for the others.
enum class BoxLook { current, next, plain, other };

const char* lookName(BoxLook look) {
  switch (look) {
    case BoxLook::current:
      return "current (green bars)";
    case BoxLook::next:
      return "next (dim bars)";
    case BoxLook::plain:
      return "plain (black)";
    default:
      return "something else (no box?)";
  }
}

// vantor's window as the X server shows it, 0x00RRGGBB words, rows from the top.
class Screenshot {
 public:
  static constexpr int kWidth = 800, kHeight = 600;
  explicit Screenshot(std::vector<std::uint32_t> words) : words_(std::move(words)) {}
  bool empty() const { return words_.size() != std::size_t(kWidth) * kHeight; }
  std::uint32_t at(int x, int y) const { return words_[std::size_t(y) * kWidth + x]; }

  // Deck A's box of loop point k, placed as the screen places it.
  BoxLook deckABox(int k) const {
    const vtrect box = loopPointBox(screenLayout(), 0, k);
    for (const BoxLook look : {BoxLook::current, BoxLook::next, BoxLook::plain}) {
      const std::uint32_t want = shown(look);
      bool all = true;
      for (int column : kBoxBarColumns)
        for (int y = box.y + kBoxBarInset; y < box.y + box.h - kBoxBarInset; ++y)
          all = all && at(box.x + column, y) == want;
      // The box's black outline frames the bars.
      all = all && at(box.x, box.y + box.h / 2) == shown(BoxLook::plain) &&
            at(box.x + box.w / 2, box.y) == shown(BoxLook::plain);
      if (all) return look;
    }
    return BoxLook::other;
  }

 private:
  // A colour of the screen as the window shows it (the X server's words have no alpha).
  static std::uint32_t shown(BoxLook look) {
    const vtpixel colour = look == BoxLook::current ? vtcolours::green
                           : look == BoxLook::next  ? vtcolours::dim
                                                    : vtcolours::black;
    fbwin::Pixel p{};
    p.b = colour.b;
    p.g = colour.g;
    p.r = colour.r;
    return fbwin::toArgb(p) & 0xFFFFFFu;
  }
  std::vector<std::uint32_t> words_;
};

class WholeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wholerig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* d : {"run", "dm2"}) ASSERT_EQ(::mkdir((root_ / d).c_str(), 0700), 0);
    fs::create_directories(root_ / "config" / "halvik");
    fs::create_directories(root_ / "rec");
    ::setenv("RIG_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ::setenv("RIG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("RIG_DM2_DIR", (root_ / "dm2").c_str(), 1);
    ::setenv("RIG_UI_LOG", (root_ / "boxes.log").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("RIG_AUDIO_OUTPUT", "nrt", 1);
    ::setenv("RIG_AUDIO_RECORD_DIR", (root_ / "rec").c_str(), 1);
    ::unsetenv("RIG_UI_ANSWERS");
    // vantor's window on a private X server; the Qt programs need none.
    ASSERT_TRUE(server_.start()) << "Xvfb could not be started";
    const rigcheck::Ran installed = rigcheck::run({MIDITOOL, "install", CABLE_LIBRARY});
    ASSERT_EQ(installed.code, 0) << installed.output;

    rig_ = root_ / "rig";
    const rigcheck::Ran made = rigcheck::run({RIGDEMO, rig_.string()});
    ASSERT_EQ(made.code, 0) << made.output;
    fs::copy_file(VANTOR_GIF, rig_ / "vantor.gif");
    fs::create_directories(rig_ / "ramp");
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 3 * kLoop; ++i) {
      const std::int16_t v = i < kLoop ? std::int16_t(i + 1) : i < 2 * kLoop ? std::int16_t(-(i - kLoop + 1)) : 0;
      frames.push_back(v);
      frames.push_back(v);
    }
    ASSERT_TRUE(
        cuewav::write((rig_ / "ramp" / "ramp.wav").string(), frames, 2, 44100, {{kLoop, "down"}, {2 * kLoop, "rest"}}));
    // Deck A on the ramp, no plug-ins (nothing colours the samples), welcome seen.
    std::ofstream(rig_ / "vantor.ini") << "[settings]\nmidiInDevice=0\naudioDevice1=0\naudioDevice2=0\nusefx=1\n"
                                          "showhelp=1\ndir1=ramp\ndir2=decks/B\n";
    std::ofstream(root_ / "config" / "halvik" / "korvex.conf")
        << "[Settings]\nMidi_out_port=\"Tandix NT:  1\"\nlastfile=\"" << PRESET_FILE << "\"\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // vantor's window once it is shown, 0 until then.
  Window vantorWindow() { return server_.client().findWindow("Vantor - live loopsystem (F1 for help)"); }
  Screenshot shot(Window w) { return Screenshot(server_.client().grab(w, Screenshot::kWidth, Screenshot::kHeight)); }
  // Waits until deck A's first two boxes show `first` and `second`; false on time out,
  // with what the screen showed last in `*seen`.
  bool waitForBoxes(Window w, BoxLook first, BoxLook second, std::string* seen) {
    return waitUntil(
        [&] {
          const Screenshot s = shot(w);
          if (s.empty()) return false;
          const BoxLook a = s.deckABox(0), b = s.deckABox(1);
          *seen = std::string("box 1 ") + lookName(a) + ", box 2 " + lookName(b);
          return a == first && b == second;
        },
        60000);
  }

  XServer server_;
  fs::path root_, rig_;
};

TEST_F(WholeRig, APadSwitchesTheLoopExactlyAtTheMarkerInTheRecordingAndOnTheScreen) {
  // vantor, the real program, in the rig folder; its log tells when it reads the cable.
  const fs::path log = root_ / "vantor.log";
  Child vantor({"/bin/sh", "-c", "cd '" + rig_.string() + "' && exec '" VANTOR "' >'" + log.string() + "' 2>&1"});
  ASSERT_TRUE(vantor.started());
  ASSERT_TRUE(waitUntil([&] { return slurp(log).find("opened 'Tandix NT:  1'") != std::string::npos; }, 30000))
      << slurp(log);

  // A selects deck A, Play starts it on loop point 1; once the test has seen that on
  // the screen, and after a few passes, the pad second clockwise from the top chooses
  // loop point 2.
  const fs::path seen = root_ / "before.seen";
  std::ofstream(root_ / "perform.txt") << "wait-open 60000\nwait-reads 5 20000\n"
                                          "tap a\nwait-reads 5\ntap play\n"
                                          "wait-file "
                                       << seen.string()
                                       << " 90000\nwait 700\n"
                                          "tap l-upper-right\n"
                                          // the lights come back: the left ring lights the chosen pad
                                          "expect-lights 0x40 0x00 5000\nwait 700\n";
  // The pads are played once korvex plays the preset: it loads it after it has begun
  // reading the controller.
  const fs::path go = root_ / "perform.go";
  Child panel({DM2_PANEL, "--headless", "--script", (root_ / "perform.txt").string(), "--start-after", go.string()});
  ASSERT_TRUE(panel.started());
  ASSERT_EQ(panel.await("dm2-panel: serving").rfind("dm2-panel: serving", 0), 0u);
  Child korvex({KORVEX_PROGRAM});
  ASSERT_TRUE(korvex.started());
  ASSERT_EQ(korvex.await("korvex: settings file loaded", 30000).rfind("korvex: settings file loaded", 0), 0u);
  std::ofstream{go};

  // Before the press the screen shows loop point 1 as deck A's current one...
  Window window = 0;
  ASSERT_TRUE(waitUntil([&] { return (window = vantorWindow()) != 0; }, 60000)) << "vantor's window did not appear";
  std::string screen;
  ASSERT_TRUE(waitForBoxes(window, BoxLook::current, BoxLook::plain, &screen)) << "before the press: " << screen;
  std::ofstream{seen};
  EXPECT_EQ(panel.await("dm2-panel: script done", 90000), "dm2-panel: script done");
  // ...and after it loop point 2, loop point 1 no longer.
  EXPECT_TRUE(waitForBoxes(window, BoxLook::plain, BoxLook::current, &screen)) << "after the press: " << screen;
  korvex.terminate();
  EXPECT_EQ(korvex.wait(20000), 0);
  vantor.terminate();
  ASSERT_EQ(vantor.wait(20000), 0) << slurp(log);

  // Deck A's playback system is the first one.
  SF_INFO info{};
  SNDFILE* wav = sf_open((root_ / "rec" / "system-0.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(wav, nullptr);
  std::vector<short> mix(std::size_t(info.frames) * info.channels);
  sf_readf_short(wav, mix.data(), info.frames);
  sf_close(wav);
  ASSERT_EQ(info.channels, 2);
  std::vector<int> left;
  for (std::size_t f = 0; f < mix.size(); f += 2) left.push_back(mix[f]);

  std::size_t start = 0;
  while (start < left.size() && left[start] == 0) ++start;
  ASSERT_LT(start, left.size()) << "deck A played nothing";
  std::size_t down = start;
  while (down < left.size() && left[down] >= 0) ++down;
  ASSERT_LT(down, left.size()) << "the pad never switched to loop point 2";
  // On a loaded machine the pad may arrive during the first pass: one whole pass is enough.
  ASSERT_GE(down - start, std::size_t(kLoop)) << "loop point 1 did not play a whole pass first";
  // The switch falls on a loop boundary, right after loop point 1's last frame...
  EXPECT_EQ((down - start) % kLoop, 0u) << "switched " << (down - start) % kLoop << " frames into a pass";
  const int top = left[down - 1];
  EXPECT_GT(top, 0);
  EXPECT_EQ(left[down - kLoop], left[start]) << "the last pass did not start at loop point 1's first frame";
  EXPECT_EQ(left[start] * kLoop, top) << "the frame before the switch is not the loop's last";
  EXPECT_LT(left[down - kLoop], left[down - kLoop + 1]) << "a pass of loop point 1 rises from its start";
  // ...and loop point 2 starts from its first frame and falls.
  EXPECT_LT(left[down], 0);
  EXPECT_GT(left[down], left[down + 1]);
  EXPECT_EQ(-left[down] * kLoop, top) << "loop point 2 did not start at its first frame";
}

}  // namespace
