#include "looper/engine/vtchannel.h"

#include <gtest/gtest.h>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtcommon.h"

namespace {

// A deck on a real playback system (non-real-time output), with the gate's clock in
// the test's hand.
class Deck : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    setRateGateClock([this] { return now; });
    system = vtaudio::openSystem(0, 1024, 4);
    ASSERT_NE(system, nullptr);
    deck = std::make_unique<vtchannel>(system, vtaudio::masterGroup(system));
    deck->buildSpeedTable();
  }
  void TearDown() override {
    deck.reset();
    vtaudio::closeSystem(system);
    setRateGateClock(nullptr);
    RigFolder::TearDown();
  }
  float pitch() {
    float p = -1;
    deck->group->getPitch(&p);
    return p;
  }
  std::int64_t now = 0;
  vtaudio::System* system = nullptr;
  std::unique_ptr<vtchannel> deck;
};

TEST_F(Deck, ConstructedStoppedAtSpeedMinusATenth) {
  EXPECT_EQ(deck->system, system);
  EXPECT_NE(deck->group, nullptr);
  EXPECT_FALSE(deck->isPlaying());
  EXPECT_FLOAT_EQ(deck->speed, -0.1f);
  EXPECT_EQ(deck->bendStep, 0);
  EXPECT_TRUE(deck->plugins.empty());
}

TEST_F(Deck, StoppedDeckIsNotUpdated) {
  deck->speed = 0.2f;
  deck->update();
  EXPECT_FLOAT_EQ(pitch(), 1.0f);  // the group's own starting pitch
}

TEST_F(Deck, PitchFollowsTheSpeedOncePerChange) {
  deck->playing = 1;
  deck->speed = 0.0f;
  deck->update();
  EXPECT_FLOAT_EQ(pitch(), 1.0f);
  // Nothing changed: the pitch is not set again (an outside change stays).
  deck->group->setPitch(0.5f);
  deck->update();
  EXPECT_FLOAT_EQ(pitch(), 0.5f);
  deck->speed = 0.005f;  // one speed step: the rate changes by 0.00125
  deck->update();
  EXPECT_FLOAT_EQ(pitch(), 0.75f + 0.25f * 1.005f);
}

TEST_F(Deck, BendRunsNineStepsOnTheGateAndEnds) {
  deck->playing = 1;
  deck->speed = 0.0f;
  deck->update();
  deck->bendUp = 1;
  deck->bendStep = 1;
  now = 10;  // the gate stays closed: the bend holds step 1
  deck->update();
  EXPECT_FLOAT_EQ(pitch(), 0.75f + 0.25f * (1.0f + deck->getSine(1)));
  EXPECT_EQ(deck->bendStep, 1);
  std::vector<int> steps;
  for (int i = 0; i < 12; ++i) {
    now += 26;  // each update opens the gate of rate 40
    deck->update();
    steps.push_back(deck->bendStep);
  }
  EXPECT_EQ(steps, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(pitch(), 1.0f);
  deck->bendUp = 0;  // a bend down lowers the rate by the same table
  deck->bendStep = 2;
  now += 1;
  deck->update();
  EXPECT_FLOAT_EQ(pitch(), 0.75f + 0.25f * (1.0f - deck->getSine(2)));
}

}  // namespace
