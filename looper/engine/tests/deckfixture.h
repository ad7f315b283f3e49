// Test fixture: a started engine in a rig folder whose deck A plays a ramp file with
// the markers the test gives, on the audio library's non-real-time output, so that
// what the deck mixed can be checked sample by sample.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"
#include "looper/engine/tests/trackfiles.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtsnapshot.h"

class DeckFixture : public RigFolder {
 protected:
  static constexpr int kUpdateFrames = 441;  // what one deck update mixes

  void SetUp() override {
    RigFolder::SetUp();
    midi.install();
  }
  void TearDown() override {
    engine.reset();
    setRateGateClock(nullptr);
    RigFolder::TearDown();
  }
  // Deck A's folder "a" holds the ramp file `name`; the engine starts with both decks
  // on one system (deck B has no folder).
  void start(const std::string& name, int frames, const std::vector<trackfiles::Marker>& markers) {
    std::filesystem::create_directories(dir_ / "a");
    trackfiles::writeRampWav((dir_ / "a" / name).string(), frames, markers);
    startEngine();
  }
  void startEngine() {
    writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\n");
    engine = std::make_unique<vtengine>();
    ASSERT_TRUE(engine->init());
    ASSERT_EQ(engine->fmod->decks.size(), 2u);
  }
  vtchannel& deck(int d = 0) { return *engine->fmod->decks[d]; }
  vtaudio::System* system() { return engine->fmod->systems[0]; }
  // Runs the audio thread's command `updates` times and answers the left output values
  // mixed meanwhile (one update's worth each time, however many decks play).
  std::vector<float> run(int updates) {
    std::vector<float> out;
    for (int u = 0; u < updates; ++u) {
      engine->command(0);
      std::vector<float> st(2 * kUpdateFrames);
      EXPECT_TRUE(rigaudio::ok(system()->getMixedTail(st.data(), kUpdateFrames)));
      for (int i = 0; i < kUpdateFrames; ++i) out.push_back(st[2 * i]);
    }
    return out;
  }
  std::vector<int> runFrames(int updates) { return trackfiles::rampFrames(run(updates)); }
  const vtsnapshot& snap() { return *engine->fillSnapshot(); }

  ScriptedMidi midi;
  std::unique_ptr<vtengine> engine;
};
