// The demonstration rig folder, as the looper's engine sees it: the generator's decks,
// markers, hidden markers, MP3 and FX samples, and the same bytes on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"

namespace {

using DemoRig = RigFolder;

// Runs the RIGDEMO generator on the folder given in single quotes, with its output and errors
// discarded, and answers the std::system status, which is 0 when the generator succeeded.
int generate(const std::filesystem::path& where) {
  const std::string command = std::string(RIGDEMO) + " '" + where.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

// Takes its argument by value and answers it sorted, so the tests can compare file lists without
// depending on the order they were listed in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Names each loop point of the track as "start-end" from its marker names, in the track's own
// order, so the expected lists below also check that order.
std::vector<std::string> loopPointNames(const vttrack& t) {
  std::vector<std::string> out;
  for (const vtlooppoint& lp : t.loopPoint) out.push_back(lp.start.name + "-" + lp.end.name);
  return out;
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DemoRig, DecksLoadWithTheirLoopPointsHiddenMarkersAndStream) {
  ASSERT_EQ(generate(dir_), 0);
  vtengine engine;
  ASSERT_TRUE(engine.init());
  EXPECT_EQ(sorted(engine.trackList[0]), (std::vector<std::string>{"bassline.wav", "groove.wav"}));
  // Deck B holds three entries: the two WAVs in either order, then the MP3 as the third.
  ASSERT_EQ(engine.trackList[1].size(), 3u);
  EXPECT_EQ(sorted({engine.trackList[1][0], engine.trackList[1][1]}),
            (std::vector<std::string>{"arp.wav", "chords.wav"}));
  EXPECT_EQ(engine.trackList[1][2], "pad.mp3");
  EXPECT_EQ(sorted(engine.fxList),
            (std::vector<std::string>{"1_zap.wav", "2_noise.wav", "3_sweep.wav", "4_horn.wav"}));

  struct Case {
    int deck;
    const char* name;
    std::vector<std::string> loopPoints;
    // The number of hidden markers the track is expected to carry.
    size_t hidden;
  };
  const Case cases[] = {
      {0, "groove.wav", {"intro-hats", "hats-snare", "snare-busy", "busy-end"}, 2},
      {0, "bassline.wav", {"begin-two", "two-three", "three-four", "four-end"}, 0},
      {1, "arp.wav", {"begin-F", "F-G", "G-E", "E-end"}, 2},
      {1, "chords.wav", {"Am-F", "F-G", "G-E", "E-end"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.fmod->selectTrack(c.name, c.deck);
    vtchannel& deck = *engine.fmod->decks[c.deck];
    // The deck's track is checked only after command(0) has run following the selection.
    deck.command(0);
    ASSERT_NE(deck.track, nullptr);
    EXPECT_EQ(deck.track->name, c.name);
    EXPECT_EQ(loopPointNames(*deck.track), c.loopPoints);
    EXPECT_EQ(deck.track->hiddenMarkers.size(), c.hidden);
    EXPECT_EQ(deck.loopMode, 1);
    deck.command(1);
  }
  // The MP3 loads as a stream with a sound but with no loop points.
  engine.fmod->selectTrack("pad.mp3", 1);
  vtchannel& b = *engine.fmod->decks[1];
  b.command(0);
  ASSERT_NE(b.track, nullptr);
  EXPECT_TRUE(b.track->stream);
  EXPECT_NE(b.track->sound, nullptr);
  EXPECT_TRUE(b.track->loopPoint.empty());
  // Only the welcome of a first start was shown: every file loaded without a box.
  EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(DemoRig, SameBytesOnEveryRunAndTheSettingsAreKept) {
  ASSERT_EQ(generate(dir_ / "one"), 0);
  ASSERT_EQ(generate(dir_ / "two"), 0);
  size_t files = 0;
  // Walks only folder "one" and compares each of its files with the same relative path under
  // "two"; the count below pins how many files there are.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "one")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto rel = std::filesystem::relative(entry.path(), dir_ / "one");
    EXPECT_EQ(bytesOf(entry.path()), bytesOf(dir_ / "two" / rel)) << rel;
  }
  EXPECT_EQ(files, 10u);  // four decks' WAVs, the MP3, four FX samples, vantor.ini
  // A vantor.ini that exists is left as it is.
  writeFile("one/vantor.ini", "[settings]\ndir1=mine\n");
  // Generating again over a folder that already has a vantor.ini must leave that file's bytes
  // unchanged.
  ASSERT_EQ(generate(dir_ / "one"), 0);
  EXPECT_EQ(readFile("one/vantor.ini"), "[settings]\ndir1=mine\n");
  EXPECT_NE(generate(dir_ / "one" / "vantor.ini" / "below"), 0);  // cannot make folders there
}

}  // namespace
