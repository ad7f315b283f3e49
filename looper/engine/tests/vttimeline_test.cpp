// The recording's timeline in the log: on the non-real-time output every MIDI message
// taken is logged with the frame the recording has reached; on a real-time output
// nothing is logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
