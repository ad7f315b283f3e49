// Decks looping between markers, checked on what was mixed, sample by sample.
#include <gtest/gtest.h>

#include <cmath>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/vtcommon.h"

namespace {

using trackfiles::kBytesPerFrame;

// Loop points A 0-3000, B 3000-6000, C 6000-9000, D 9000-11999 (frames); the "end"
// sync point fires at frame 11500.
const std::vector<trackfiles::Marker> kFour = {{3000, "B"}, {6000, "C"}, {9000, "D"}};
constexpr int kFrames = 12000;

using Looping = DeckFixture;

// The frame a crossfade from `from` to `to` gives at its k-th sample.
double crossfade(int from, int to, int k) {
  const double g = double(k + 1) / rigaudio::kFadeFrames;
  return (from + k - 32768) / 32768.0 * (1 - g) + (to + k - 32768) / 32768.0 * g;
}

TEST_F(Looping, PlayLoadsTheTrackAndLoopsTheFirstLoopPoint) {
  start("t.wav", kFrames, kFour);
  ::testing::internal::CaptureStdout();
  deck().command(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "loading track 't.wav'\n");
  ASSERT_NE(deck().track, nullptr);
  EXPECT_TRUE(deck().track->loaded);
  EXPECT_EQ(deck().loopMode, 1);
  EXPECT_EQ(deck().hasLoopPoints, 1);
  EXPECT_EQ(deck().loopStart, 0);
  EXPECT_EQ(deck().loopEnd, 3000 * kBytesPerFrame);
  const std::vector<int> got = runFrames(20);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i % 3000)) << i;
  const vtsnapshot& s = snap();
  EXPECT_EQ(s.name[0], "t.wav");
  EXPECT_EQ(s.loopPoints[0], 4);
  EXPECT_EQ(s.playing[0], 1);
  EXPECT_EQ(s.loopMode[0], 1);
  // The update reads the position and its share of the track.
  const int pos = int(got.size() % 3000) * kBytesPerFrame;
  EXPECT_EQ(deck().position, pos);
  EXPECT_EQ(s.percentage[0], int(std::trunc(pos * (100.0 / (kFrames * kBytesPerFrame)))));
  EXPECT_EQ(engine->markerName(0, 2), "C");
  EXPECT_EQ(engine->markerName(0, 4), "end");
  EXPECT_EQ(engine->markerName(0, 5), "");
}

// Choosing D from A jumps at A's end marker (d = 3); choosing B follows on without a
// jump (d = 1). Either way the switch is heard exactly at the marker.
TEST_F(Looping, ChosenLoopPointTakesOverExactlyAtTheMarker) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  run(2);  // 882 frames into A
  engine->setMarker(0, 3);
  EXPECT_EQ(snap().next[0], 3);
  EXPECT_EQ(snap().current[0], 0);
  std::vector<float> out = run(40);
  std::vector<int> got = trackfiles::rampFrames(out);
  for (int i = 0; i < 3000 - 882; ++i) ASSERT_EQ(got[i], 882 + i) << i;
  const int at = 3000 - 882;  // the marker, in this run's samples
  for (int k = 0; k < rigaudio::kFadeFrames; ++k)
    ASSERT_NEAR(out[at + k], crossfade(3000, 9000, k), 1e-4) << k;
  for (size_t i = at + rigaudio::kFadeFrames; i < got.size(); ++i)
    ASSERT_EQ(got[i], 9000 + int(i - at) % 2999) << i;
  EXPECT_EQ(snap().current[0], 3);
  EXPECT_EQ(snap().next[0], 3);
}

TEST_F(Looping, NeighbourLoopPointFollowsOnWithoutAJump) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  engine->setMarker(0, 1);
  const std::vector<int> got = runFrames(40);
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(got[i], i) << i;
  for (size_t i = 6000; i < got.size(); ++i) ASSERT_EQ(got[i], 3000 + int(i - 3000) % 3000) << i;
  EXPECT_EQ(snap().current[0], 1);
  // Back to A from B (d = -1): no jump is asked for, but at B's end marker playback
  // lies beyond A's end, so the new loop takes it to A's start there and then.
  engine->setMarker(0, 0);
  const int before = got.back();
  const std::vector<float> out = run(20);
  const std::vector<int> back = trackfiles::rampFrames(out);
  const int untilEnd = 6000 - (before + 1);
  for (int i = 0; i < untilEnd; ++i) ASSERT_EQ(back[i], before + 1 + i) << i;
  for (int k = 0; k < rigaudio::kFadeFrames; ++k)
    ASSERT_NEAR(out[untilEnd + k], crossfade(6000, 0, k), 1e-4) << k;
  for (size_t i = untilEnd + rigaudio::kFadeFrames; i < back.size(); ++i)
    ASSERT_EQ(back[i], int(i - untilEnd) % 3000) << i;
}

TEST_F(Looping, ChoosingTheCurrentLoopPointAgainKeepsTheLoop) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  engine->setMarker(0, 0);
  const std::vector<int> got = runFrames(60);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i % 3000)) << i;
  EXPECT_EQ(snap().current[0], 0);
  EXPECT_EQ(engine->selected, 0);
}

// Chosen while stopped, a loop point becomes current at once, and the next play starts
// one byte after its marker (that is, at the marker's frame).
TEST_F(Looping, LoopPointChosenWhileStoppedStartsTheNextPlay) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  run(3);
  deck().command(1);
  EXPECT_FALSE(deck().isPlaying());
  engine->setMarker(0, 2);
  EXPECT_EQ(snap().current[0], 2);
  EXPECT_EQ(snap().next[0], 2);
  EXPECT_TRUE(deck().track->pending);
  deck().command(0);
  EXPECT_FALSE(deck().track->pending);
  unsigned pos = 0;
  deck().channel.getPosition(&pos);
  EXPECT_EQ(pos, 6000u * kBytesPerFrame);
  EXPECT_EQ(deck().loopStart, 6000 * kBytesPerFrame);
  EXPECT_EQ(deck().loopEnd, 9000 * kBytesPerFrame);
  const std::vector<int> got = runFrames(20);
  for (size_t i = rigaudio::kFadeFrames; i < got.size(); ++i) ASSERT_EQ(got[i], 6000 + int(i % 3000)) << i;
}

// A stopped deck mixes nothing and keeps its place: stop pauses at position 0.
TEST_F(Looping, StopPausesAndPlayRestartsTheCurrentLoopPoint) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  run(2);
  deck().command(1);
  unsigned pos = 1;
  deck().channel.getPosition(&pos);
  EXPECT_EQ(pos, 0u);
  bool paused = false;
  deck().channel.getPaused(&paused);
  EXPECT_TRUE(paused);
  deck().toggleLoop();  // mode 2, kept over stop and play
  ::testing::internal::CaptureStdout();
  deck().command(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // not loaded again
  EXPECT_EQ(deck().loopMode, 2);
  EXPECT_EQ(deck().hasLoopPoints, 1);
  const std::vector<int> got = runFrames(10);
  for (size_t i = rigaudio::kFadeFrames; i < got.size(); ++i) ASSERT_EQ(got[i], int(i % 3000)) << i;
}

// Loop mode 0 loops the whole track and markers change nothing; stop and play then
// loop only the current loop point, still in mode 0.
TEST_F(Looping, LoopModeZeroLoopsTheWholeTrack) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  deck().toggleLoop();
  deck().toggleLoop();
  EXPECT_EQ(deck().loopMode, 0);
  EXPECT_EQ(deck().loopStart, 0);
  EXPECT_EQ(deck().loopEnd, kFrames * kBytesPerFrame - 2);
  engine->setMarker(0, 3);  // ignored in mode 0
  EXPECT_EQ(snap().next[0], 0);
  const std::vector<int> got = runFrames(60);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i % 11999)) << i;
  EXPECT_EQ(snap().current[0], 0);

  deck().command(1);
  deck().command(0);
  EXPECT_EQ(deck().loopMode, 0);
  const std::vector<int> again = runFrames(30);
  for (size_t i = rigaudio::kFadeFrames; i < again.size(); ++i) ASSERT_EQ(again[i], int(i % 3000)) << i;
}

// Three toggles return to the starting mode; modes 1 and 2 pick the loop point that
// holds the position, loop point 0 when the position sits exactly on a marker.
TEST_F(Looping, ToggleLoopThreeTimesPicksTheLoopPointAtThePosition) {
  start("t.wav", kFrames, kFour);
  deck().command(0);
  engine->setMarker(0, 2);
  deck().command(1);
  engine->setMarker(0, 2);
  deck().command(0);  // at C's marker exactly
  for (int i = 0; i < 3; ++i) deck().toggleLoop();
  EXPECT_EQ(deck().loopMode, 1);
  EXPECT_EQ(snap().current[0], 0);
  EXPECT_EQ(deck().loopEnd, 3000 * kBytesPerFrame);

  deck().command(1);
  engine->setMarker(0, 2);
  deck().command(0);
  run(3);  // inside C
  const int modes[] = {2, 0, 1};
  for (int want : modes) {
    deck().toggleLoop();
    EXPECT_EQ(deck().loopMode, want);
  }
  EXPECT_EQ(snap().current[0], 2);
  EXPECT_EQ(snap().next[0], 2);
  EXPECT_EQ(deck().loopStart, 6000 * kBytesPerFrame);
  EXPECT_EQ(deck().loopEnd, 9000 * kBytesPerFrame);
}

// Hidden markers: ignored in mode 1; in mode 2 the first one passed starts the loop,
// up to the next hidden marker (or the loop's end), and one at the loop's start makes
// the next hidden marker its end.
TEST_F(Looping, HiddenMarkersSplitTheLoopInModeTwo) {
  struct Case {
    const char* name;
    std::vector<trackfiles::Marker> markers;
    int mode;
    int loopFrom, loopTo;  // the loop heard once the first pass has ended
    int switchAt;          // frame at which it starts to repeat
  };
  const Case cases[] = {
      {"one hidden, mode 2", {{3000, "B"}, {1000, "_h"}}, 2, 1000, 3000, 3000},
      {"two hidden, mode 2", {{3000, "B"}, {1000, "_h1"}, {2000, "_h2"}}, 2, 1000, 2000, 2000},
      {"two hidden, mode 1", {{3000, "B"}, {1000, "_h1"}, {2000, "_h2"}}, 1, 0, 3000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    std::filesystem::remove_all(dir_ / "a");
    start("h.wav", 8000, c.markers);
    deck().command(0);
    if (c.mode == 2) deck().toggleLoop();
    ASSERT_EQ(deck().loopMode, c.mode);
    const std::vector<int> got = runFrames(30);
    const int span = c.loopTo - c.loopFrom;
    for (size_t i = 0; i < got.size(); ++i) {
      const int want = int(i) < c.switchAt ? int(i) : c.loopFrom + (int(i) - c.switchAt) % span;
      ASSERT_EQ(got[i], want) << i;
    }
    EXPECT_EQ(snap().current[0], 0);
    EXPECT_EQ(snap().next[0], 0);
  }
}

TEST_F(Looping, Mp3StreamPlaysFromByteOneAndLoopsWhole) {
  std::filesystem::create_directories(dir_ / "a");
  ASSERT_TRUE(fixtures::writeWithSndfile((dir_ / "a" / "song.mp3").string(),
                                         SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100,
                                         fixtures::sine(8000, 2, 441.0, 44100)));
  startEngine();
  deck().command(0);
  ASSERT_NE(deck().track, nullptr);
  EXPECT_TRUE(deck().track->stream);
  EXPECT_EQ(deck().loopMode, 0);
  EXPECT_EQ(deck().hasLoopPoints, 0);
  EXPECT_EQ(snap().loopPoints[0], 0);
  int wraps = 0, last = 0;
  std::vector<float> out;
  for (int u = 0; u < 60; ++u) {
    std::vector<float> part = run(1);
    out.insert(out.end(), part.begin(), part.end());
    if (deck().position < last) ++wraps;
    last = deck().position;
  }
  EXPECT_GE(wraps, 2);
  double energy = 0;
  for (float v : out) energy += double(v) * v;
  EXPECT_GT(std::sqrt(energy / double(out.size())), 0.2);
  // A loop change makes no sense on a stream: the toggles only change the mode.
  deck().toggleLoop();
  EXPECT_EQ(deck().loopMode, 1);
  EXPECT_EQ(deck().loopEnd, 0);
}

TEST_F(Looping, DeckWithoutTrackOnlyMarksPlaying) {
  start("t.wav", kFrames, kFour);
  vtchannel& b = deck(1);
  clearRedrawFlags();
  b.command(0);
  EXPECT_TRUE(b.isPlaying());
  EXPECT_TRUE(redrawRequested(0));
  b.toggleLoop();
  EXPECT_EQ(b.loopMode, 1);
  engine->setMarker(1, 2);
  EXPECT_EQ(engine->selected, 1);
  const vtsnapshot& s = snap();
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.name[1], "no file loaded");
  EXPECT_EQ(s.loopPoints[1], -1);
  EXPECT_EQ(s.current[1], 0);
  EXPECT_EQ(s.next[1], 0);
  EXPECT_EQ(s.playing[1], 1);
  run(2);  // both decks update; deck B has nothing to do
}

// The deck commands, the bend that ignores a second start while it runs, and the
// pitch set only when the speed or the bend asks for it.
TEST_F(Looping, CommandsSpeedAndBend) {
  start("t.wav", kFrames, kFour);
  std::int64_t now = 0;
  setRateGateClock([&now] { return now; });
  vtchannel& a = deck();
  EXPECT_FLOAT_EQ(a.speed, 0.0f);  // a track was put on the deck
  struct Case { int command; float speed; };
  for (const Case& c : {Case{4, 0.005f}, Case{4, 0.01f}, Case{5, 0.005f}, Case{6, 0.0f}}) {
    a.command(c.command);
    EXPECT_FLOAT_EQ(a.speed, c.speed) << c.command;
  }
  a.command(0);
  run(1);
  float pitch = 0;
  a.group->getPitch(&pitch);
  EXPECT_FLOAT_EQ(pitch, 1.0f);
  a.group->setPitch(0.9f);  // not set again while nothing changes
  run(2);
  a.group->getPitch(&pitch);
  EXPECT_FLOAT_EQ(pitch, 0.9f);
  a.command(2);
  a.command(3);  // ignored: the bend up runs
  EXPECT_EQ(a.bendUp, 1);
  std::vector<int> steps;
  for (int i = 0; i < 11; ++i) {
    now += 26;
    run(1);
    steps.push_back(a.bendStep);
  }
  EXPECT_EQ(steps, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));
  a.command(3);  // now it starts
  EXPECT_EQ(a.bendUp, 0);
  EXPECT_EQ(a.bendStep, 1);
  EXPECT_EQ(snap().bending[0], 1);
  EXPECT_EQ(snap().bendUp[0], 0);
}

}  // namespace

namespace {

// Both decks on one playback system: the sync-point callback of the shared system
// finds the deck whose channel passed the marker, and each deck switches at its own
// markers; a deck in loop mode 0 is passed over.
TEST_F(Looping, DecksSharingASystemSwitchEachAtTheirOwnMarkers) {
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  trackfiles::writeRampWav((dir_ / "a" / "a.wav").string(), kFrames, kFour);
  trackfiles::writeRampWav((dir_ / "b" / "b.wav").string(), 8000, {{2000, "x"}, {4000, "y"}, {6000, "z"}});
  writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\ndir2=b\n");
  engine = std::make_unique<vtengine>();
  ASSERT_TRUE(engine->init());
  ASSERT_EQ(deck(0).system, deck(1).system);
  deck(0).command(0);
  deck(1).command(0);
  engine->setMarker(1, 2);
  engine->setMarker(0, 1);
  EXPECT_EQ(engine->selected, 0);
  run(8);  // 3528 frames of the shared system: each deck passed its first marker
  EXPECT_EQ(snap().current[0], 1);
  EXPECT_EQ(snap().current[1], 2);
  EXPECT_EQ(deck(0).loopStart, 3000 * kBytesPerFrame);
  EXPECT_EQ(deck(1).loopStart, 4000 * kBytesPerFrame);
  EXPECT_EQ(deck(1).loopEnd, 6000 * kBytesPerFrame);
  // Deck B in loop mode 0: its markers change nothing, deck A still follows its own.
  deck(1).toggleLoop();
  deck(1).toggleLoop();
  ASSERT_EQ(deck(1).loopMode, 0);
  engine->setMarker(0, 3);
  run(16);
  EXPECT_EQ(snap().current[0], 3);
  EXPECT_EQ(deck(1).loopStart, 0);
  EXPECT_EQ(deck(1).loopEnd, 8000 * kBytesPerFrame - 2);
}

}  // namespace

namespace {

// Markers out of order in the file give a loop point that ends before it starts; it is
// passed to the audio library as it is, which then plays on over the whole sound.
TEST_F(Looping, LoopPointEndingBeforeItStartsPlaysTheWholeSound) {
  start("o.wav", 8000, {{6000, "late"}, {2000, "early"}});
  deck().command(0);
  deck().command(1);
  engine->setMarker(0, 1);  // "late" (6000) to "early" (2000)
  deck().command(0);
  EXPECT_EQ(deck().loopStart, 6000 * kBytesPerFrame);
  EXPECT_EQ(deck().loopEnd, 2000 * kBytesPerFrame);
  const std::vector<int> got = runFrames(40);
  for (size_t i = rigaudio::kFadeFrames; i < got.size(); ++i) ASSERT_EQ(got[i], int(6000 + i) % 8000) << i;
  EXPECT_EQ(snap().current[0], 1);
}

}  // namespace
