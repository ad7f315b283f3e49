// The recording's timeline in the log: on the non-real-time output every MIDI message
// taken is logged with the frame the recording has reached; on a real-time output
// nothing is logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"

namespace {

using Timeline = RigFolder;

TEST_F(Timeline, EachMessageTakenIsLoggedWithTheRecordingsFrame) {
  ScriptedMidi midi;
  midi.ports = {"p"};
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\n");
  vtengine e;
  ASSERT_TRUE(e.init());
  ASSERT_TRUE(e.fmod && e.fmod->systems[0]);

  midi.push({0x90, 0x01, 0x7f});
  ::testing::internal::CaptureStdout();
  e.command(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vantor: MIDI 90 01 7f taken at frame 0\n");

  // The recording moves on by what is mixed: three blocks of 441 frames.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(e.fmod->systems[0]->mixFrames(441), rigaudio::Result::Ok);
  midi.push({0xb0, 0x0a, 0x64});
  midi.push({0x90, 0x3c, 0x00});
  ::testing::internal::CaptureStdout();
  e.command(1);
  e.command(1);
  e.command(1);  // nothing waits: nothing is logged
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "vantor: MIDI b0 0a 64 taken at frame 1323\n"
            "vantor: MIDI 90 3c 00 taken at frame 1323\n");
}

TEST_F(Timeline, ARealTimeOutputLogsNoFrames) {
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  ScriptedMidi midi;
  midi.ports = {"p"};
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\n");
  vtengine e;
  ASSERT_TRUE(e.init());
  midi.push({0x90, 0x01, 0x7f});
  ::testing::internal::CaptureStdout();
  e.command(1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::setenv("RIG_AUDIO_OUTPUT", "nrt", 1);
  EXPECT_EQ(out.find("taken at frame"), std::string::npos) << out;
  EXPECT_EQ(midi.waiting(), 0u);
}

// The audio thread updates the decks every 10 ms, and on the non-real-time output each
// round mixes the recording's next 10 ms (441 frames), whichever decks play: the
// recording keeps the performance's time when both decks share one system.
class RecordingPace : public DeckFixture {};

TEST_F(RecordingPace, EachRoundOfUpdatesRecordsTenMillisecondsWhicheverDecksPlay) {
  for (const char* folder : {"a", "b"}) std::filesystem::create_directories(dir_ / folder);
  trackfiles::writeRampWav((dir_ / "a" / "one.wav").string(), 44100, {});
  trackfiles::writeRampWav((dir_ / "b" / "two.wav").string(), 44100, {});
  writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\ndir2=b\n");
  engine = std::make_unique<vtengine>();
  ASSERT_TRUE(engine->init());
  ASSERT_EQ(deck(0).system, deck(1).system) << "both decks play on one system";

  struct Case {
    const char* playing;
    bool a, b;
  };
  for (const Case& c : {Case{"deck A", true, false}, Case{"both decks", true, true}, Case{"deck B", false, true}}) {
    SCOPED_TRACE(c.playing);
    for (int d = 0; d < 2; ++d) {
      const bool wanted = d == 0 ? c.a : c.b;
      if (wanted != deck(d).isPlaying()) deck(d).command(wanted ? 0 : 1);
    }
    std::uint64_t before = 0, after = 0;
    ASSERT_TRUE(vtaudio::timelineFrames(system(), &before));
    const int startA = deck(0).position, startB = deck(1).position;
    for (int round = 0; round < 20; ++round) engine->command(0);
    ASSERT_TRUE(vtaudio::timelineFrames(system(), &after));
    EXPECT_EQ(after - before, 20u * kUpdateFrames);
    // A playing deck moves on by as much as the recording does (positions count bytes).
    if (c.a) {
      EXPECT_EQ(deck(0).position - startA, 20 * kUpdateFrames * trackfiles::kBytesPerFrame);
    }
    if (c.b) {
      EXPECT_EQ(deck(1).position - startB, 20 * kUpdateFrames * trackfiles::kBytesPerFrame);
    }
  }
}

}  // namespace
