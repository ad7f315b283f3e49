// Test fixture for the screen: a rig folder with a background of one flat grey (so
// that every value the frame draws over it follows from the drawing rules alone), deck
// folders with WAV files the test describes, and the real engine and screen started
// there on the audio library's non-real-time output. The rate gate reads a clock the
// test moves, so snapshot refreshes and the blink are the test's to decide.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "looper/assets/gifwriter.h"
#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"
#include "looper/engine/vtchannel.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/screen/vtgui.h"
#include "platform/audio/tests/fixtures.h"

class ScreenRig : public RigFolder {
 protected:
  // The background's grey: palette value 128 of 255 in all three channels.
  static constexpr float kBackground = 128.0f / 255.0f;
  static constexpr int kRate = 44100;

  void SetUp() override {
    RigFolder::SetUp();
    midi.install();
    const std::vector<uint8_t> pixels(800 * 600, 0);
    ASSERT_TRUE(::writeFile((dir_ / "vantor.gif").string(), writeGif(800, 600, {{128, 128, 128}}, pixels)));
    resetRedrawFlags();
    setBankIndicator(-1);
    setRateGateClock([this] { return clock; });
  }
  void TearDown() override {
    destroyScreen();
    destroyEngine();
    setRateGateClock(nullptr);
    setBankIndicator(-1);
    RigFolder::TearDown();
  }

  struct Marker {
    double at;  // share of the track, 0 to 1
    std::string name;
  };
  // A WAV of `frames` stereo frames that all hold `level` (a constant, -32768 to
  // 32767), with markers at the given shares of the track.
  void writeTrack(const std::string& path, int frames, std::int16_t level,
                  const std::vector<Marker>& markers = {}) {
    std::vector<fixtures::Cue> cues;
    std::uint32_t id = 1;
    for (const Marker& m : markers)
      cues.push_back({static_cast<std::uint32_t>(m.at * frames), m.name, id++});
    std::filesystem::create_directories((dir_ / path).parent_path());
    fixtures::writeWav16((dir_ / path).string(), std::vector<std::int16_t>(2 * frames, level), 2, kRate, cues);
  }
  // Starts the engine with the deck folders given (empty: none) and opens the screen.
  void start(const std::string& dir1, const std::string& dir2) {
    std::string ini = "[settings]\nshowhelp=1\n";
    if (!dir1.empty()) ini += "dir1=" + dir1 + "\n";
    if (!dir2.empty()) ini += "dir2=" + dir2 + "\n";
    writeFile("vantor.ini", ini);
    ASSERT_TRUE(getEngine()->init());
    ASSERT_EQ(getEngine()->fmod->decks.size(), 2u);
    screen = getScreen();
    screen->open();
  }
  vtengine& engine() { return *getEngine(); }
  vtchannel& deck(int d) { return *engine().fmod->decks[d]; }
  // Plays deck d (loading its track) and lets the audio thread's update run `updates`
  // times, so that the deck has mixed that much.
  void play(int d, int updates = 4) {
    deck(d).command(0);
    for (int u = 0; u < updates; ++u) engine().command(0);
  }
  // One frame, the test clock moved on by `ms` first.
  void frame(int ms = 1) {
    clock += ms;
    screen->frame();
  }
  const vtpixel& px(int x, int y) { return screen->framebuffer.at(x, y); }
  static vtpixel grey(float v) { return vtcolour(v, v, v); }

  ScriptedMidi midi;
  VTgui* screen = nullptr;
  std::int64_t clock = 1000;
};

// Pixel comparison with room for float rounding.
inline ::testing::AssertionResult near(const vtpixel& got, const vtpixel& want) {
  constexpr float kTolerance = 1e-5f;
  auto close = [](float a, float b) { return a > b - kTolerance && a < b + kTolerance; };
  if (close(got.b, want.b) && close(got.g, want.g) && close(got.r, want.r))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.b << ", " << got.g << ", " << got.r
                                       << "), want (" << want.b << ", " << want.g << ", "
                                       << want.r << ")";
}
