// The looper played from a JACK program: a private dummy JACK server, a JACK client in
// this process playing into it, and the engine reading that client's port through the
// rig's MIDI services (as "JACK probe:play"). A note from JACK chooses deck A's next
// loop point, and the deck takes it exactly at the next marker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/vtmidiin.h"
#include "platform/jack/testing/jackprobe.h"
#include "platform/jack/testing/jackserver.h"
#include "platform/midi/mmsystem.h"

namespace {

using Polled = vtmidiin::Polled;

// The index of the input device named `name`, waiting for the port list to show it.
int inputDevice(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + rigjack::testing::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    for (UINT i = 0, n = midiInGetNumDevs(); i < n; ++i) {
      MIDIINCAPSA caps{};
      if (midiInGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname) return int(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

class JackPlay : public DeckFixture {
 protected:
  void SetUp() override {
    DeckFixture::SetUp();
    ASSERT_TRUE(server.ok()) << "jackd did not start";
    ASSERT_TRUE(probe.ok());
    midiin::setFactory(nullptr);  // the real MIDI services, not a script
  }
  // Plays the messages from JACK; the MIDI thread's polls take them, one per poll.
  std::vector<Polled> play(const std::vector<std::vector<unsigned char>>& messages) {
    for (const auto& m : messages) probe.play(m);
    std::vector<Polled> taken;
    const auto deadline = std::chrono::steady_clock::now() + rigjack::testing::kPatience;
    while (taken.size() < messages.size() && std::chrono::steady_clock::now() < deadline) {
      if (Polled p = engine->midiin->poll(); p != Polled::Nothing)
        taken.push_back(p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return taken;
  }
  rigjack::testing::PrivateServer server;
  rigjack::testing::Probe probe{"probe"};
};

TEST_F(JackPlay, ANoteFromJackSwitchesTheLoopPointAtTheNextMarker) {
  const int device = inputDevice("JACK probe:play");
  ASSERT_GE(device, 0) << "the JACK program's port is not listed";
  std::filesystem::create_directories(dir_ / "a");
  trackfiles::writeRampWav((dir_ / "a" / "t.wav").string(), 12000, {{3000, "B"}, {6000, "C"}, {9000, "D"}});
  writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\nmidiInDevice=" + std::to_string(device) + "\n");
  engine = std::make_unique<vtengine>();
  ASSERT_TRUE(engine->init());
  ASSERT_TRUE(engine->midiin->isOpen());

  ASSERT_EQ(play({{0x90, 0x01, 0x7F}, {0x90, 0x01, 0x00}}), std::vector<Polled>(2, Polled::Note));  // play
  ASSERT_TRUE(deck().isPlaying());
  run(1);  // 441 frames into loop point A (0 to 3000)
  // Note 62 is deck A's third loop point, C (6000 to 9000).
  ASSERT_EQ(play({{0x90, 0x3E, 0x7F}, {0x90, 0x3E, 0x00}}), std::vector<Polled>(2, Polled::Note));
  EXPECT_EQ(snap().next[0], 2);
  const std::vector<int> got = trackfiles::rampFrames(run(10));
  const int at = 3000 - 441;  // A's end marker, in this run's samples
  for (int i = 0; i < at; ++i) ASSERT_EQ(got[i], 441 + i) << i;
  ASSERT_EQ(got[at + rigaudio::kFadeFrames + 10], 6000 + rigaudio::kFadeFrames + 10);
  EXPECT_EQ(snap().current[0], 2);
}

}  // namespace
