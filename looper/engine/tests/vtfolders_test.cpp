// Track lists from folders, rescans, track selection and stepping, FX samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/vtcommon.h"

namespace {

using Folders = DeckFixture;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void ramp(const std::filesystem::path& p, int frames = 4000) {
  std::filesystem::create_directories(p.parent_path());
  trackfiles::writeRampWav(p.string(), frames, {{frames / 2, "B"}});
}

// A WAV whose every sample is `value` (both channels).
void constant(const std::filesystem::path& p, std::int16_t value, int frames) {
  std::filesystem::create_directories(p.parent_path());
  fixtures::writeWav16(p.string(), std::vector<std::int16_t>(2 * frames, value), 2, 44100);
}

TEST_F(Folders, RescanListsWavThenMp3AndPutsTheFirstOnTheDeck) {
  ramp(dir_ / "a" / "b.wav");
  ramp(dir_ / "a" / "c.WAV");
  writeFile("a/a.mp3", "x");
  writeFile("a/notes.txt", "x");
  std::filesystem::create_directories(dir_ / "a" / "x.wav");
  startEngine();
  const auto& list = engine->trackList[0];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(sorted({list[0], list[1]}), (std::vector<std::string>{"b.wav", "c.WAV"}));
  EXPECT_EQ(list[2], "a.mp3");
  ASSERT_EQ(engine->fmod->track[0].size(), 3u);
  for (const auto& name : list) {
    const vttrack& t = *engine->fmod->track[0].at(name);
    EXPECT_EQ(t.path, "a/" + name);
    EXPECT_FALSE(t.loaded);
  }
  EXPECT_EQ(deck().track, engine->fmod->track[0].at(list[0]).get());
  EXPECT_EQ(deck().trackName, list[0]);
  EXPECT_EQ(engine->trackIndex[0], 0);
  EXPECT_FLOAT_EQ(deck().speed, 0.0f);
  EXPECT_EQ(deck(1).track, nullptr);  // deck B has no folder
  EXPECT_FLOAT_EQ(deck(1).speed, -0.1f);
  EXPECT_EQ(snap().name[0], list[0]);
}

// A rescan stops a playing deck, replaces its tracks (the old ones unloaded) and lists
// the FX folder once more, each file once.
TEST_F(Folders, RescanStopsTheDeckAndRebuildsTracksAndFxOnce) {
  ramp(dir_ / "a" / "one.wav");
  constant(dir_ / "FX" / "hit.wav", 1000, 100);
  writeFile("FX/horn.MP3", "x");
  startEngine();
  EXPECT_EQ(sorted(engine->fxList), (std::vector<std::string>{"hit.wav", "horn.MP3"}));
  deck().command(0);
  run(2);
  vtaudio::Sound* old = deck().track->sound;
  ASSERT_NE(old, nullptr);
  ramp(dir_ / "a" / "two.wav");
  clearRedrawFlags();
  engine->selected = 1;
  engine->rescanDeck(0);
  EXPECT_FALSE(deck().isPlaying());
  EXPECT_EQ(engine->fxList.size(), 2u);
  EXPECT_EQ(engine->trackList[0].size(), 2u);
  EXPECT_EQ(engine->fmod->track[0].size(), 2u);
  ASSERT_NE(deck().track, nullptr);
  EXPECT_FALSE(deck().track->loaded);  // a new track, loaded at the next play
  EXPECT_EQ(engine->selected, 0);
  EXPECT_TRUE(redrawRequested(0));
  bool playing = true;
  EXPECT_EQ(deck().channel.isPlaying(&playing), rigaudio::Result::InvalidHandle);
  // A folder that is gone leaves the deck without tracks, and the user is told why.
  std::filesystem::remove_all(dir_ / "a");
  const size_t shown = boxes().size();
  engine->rescanDeck(0);
  EXPECT_TRUE(engine->trackList[0].empty());
  EXPECT_EQ(deck().track, nullptr);
  EXPECT_EQ(snap().name[0], "no file loaded");
  ASSERT_EQ(boxes().size(), shown + 1);
  EXPECT_EQ(boxes().back(), "Vantor message\tThe folder of deck A, 'a', cannot be read (No such "
                            "file or directory): the deck has no tracks.");
}

TEST_F(Folders, StepTrackWrapsStopsAndResetsSpeed) {
  for (const char* n : {"1.wav", "2.wav", "3.wav"}) ramp(dir_ / "a" / n);
  startEngine();
  const auto list = engine->trackList[0];
  ASSERT_EQ(list.size(), 3u);
  deck().command(0);
  deck().command(4);
  struct Case { int direction; int index; };
  for (const Case& c : {Case{-1, 2}, Case{1, 0}, Case{1, 1}, Case{1, 2}, Case{1, 0}, Case{-1, 2}}) {
    clearRedrawFlags();
    engine->stepTrack(c.direction);
    EXPECT_EQ(engine->trackIndex[0], c.index);
    EXPECT_EQ(deck().trackName, list[c.index]);
    EXPECT_EQ(deck().track, engine->fmod->track[0].at(list[c.index]).get());
    EXPECT_FALSE(deck().isPlaying());
    EXPECT_FLOAT_EQ(deck().speed, 0.0f);
    EXPECT_TRUE(redrawRequested(0));
  }
  // The track left behind was unloaded; it loads again when it is played.
  deck().command(0);
  vttrack* played = deck().track;
  const vtaudio::Channel playedChannel = deck().channel;
  engine->stepTrack(1);
  EXPECT_FALSE(played->loaded);
  EXPECT_EQ(played->sound, nullptr);
  bool stillPlaying = true;  // its sound was released: the channel is gone
  EXPECT_EQ(playedChannel.isPlaying(&stillPlaying), rigaudio::Result::InvalidHandle);
  // Stepping acts on the selected deck: deck B has no tracks, nothing happens.
  engine->toggleSelected();
  engine->stepTrack(1);
  EXPECT_EQ(deck(1).track, nullptr);
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Folders, SelectingAnUnknownTrackShowsABoxAndKeepsTheTrack) {
  ramp(dir_ / "a" / "one.wav");
  startEngine();
  vttrack* before = deck().track;
  engine->fmod->selectTrack("nope.wav", 0);
  engine->fmod->selectTrack("", 0);  // nothing at all
  EXPECT_EQ(deck().track, before);
  EXPECT_EQ(boxes(), (std::vector<std::string>{
                         "Vantor message\tcould not find vtfmod::track[ 0 ][ 'nope.wav' ]"}));
}

TEST_F(Folders, DestroyTracksEmptiesTheTableAndTheDeckLetsGo) {
  ramp(dir_ / "a" / "one.wav");
  startEngine();
  deck().command(0);
  run(1);
  engine->fmod->destroyTracks(0);
  EXPECT_TRUE(engine->fmod->track[0].empty());
  EXPECT_EQ(deck().track, nullptr);
  run(2);  // the deck still counts as playing and updates safely
  engine->fmod->destroyTracks(0);  // an empty table: nothing happens
}

// FX samples play on the chosen deck's system; a second one stops the first; a number
// beyond the list does nothing; the cut moves to three quarters.
TEST_F(Folders, FxSamplesPlayOneAtATime) {
  const std::int16_t values[] = {1000, 2000, 3000, 4000};
  for (int i = 0; i < 4; ++i) constant(dir_ / "FX" / ("fx" + std::to_string(i) + ".wav"), values[i], 20000);
  startEngine();
  const auto fx = engine->fxList;
  ASSERT_EQ(fx.size(), 4u);
  auto valueOf = [&](const std::string& name) { return values[name[2] - '0'] / 32768.0; };
  auto mix = [&] {
    system()->update();
    std::vector<float> st(2 * 441);
    system()->getMixedTail(st.data(), 441);
    return st;
  };
  engine->fmod->playFX(5, 0);
  engine->fmod->playFX(4, 0);
  EXPECT_EQ(engine->fmod->fxSound, nullptr);
  engine->fmod->playFX(0, 1);
  EXPECT_EQ(engine->fmod->fxDeck, 1);
  vtaudio::Channel first = deck(1).fxChannel;
  std::vector<float> st = mix();
  for (float v : st) ASSERT_NEAR(v, valueOf(fx[0]), 1e-6);
  engine->fmod->playFX(1, 1);
  bool playing = true;
  EXPECT_EQ(first.isPlaying(&playing), rigaudio::Result::InvalidHandle);
  // The first fades out over the library's fade; from then on only the second sounds.
  st = mix();
  EXPECT_GT(st[0], valueOf(fx[1]) + 1e-3);
  for (size_t i = 2 * rigaudio::kFadeFrames; i < st.size(); ++i) ASSERT_NEAR(st[i], valueOf(fx[1]), 1e-6) << i;
  engine->fmod->cutFX();
  unsigned pos = 0, len = 0;
  ASSERT_TRUE(rigaudio::ok(deck(1).fxChannel.getPosition(&pos)));
  engine->fmod->fxSound->getLength(&len);
  EXPECT_EQ(pos, len / 4 * 3);
  // Without an FX sound the cut does nothing.
  engine->fmod->fxSound->release();
  engine->fmod->fxSound = nullptr;
  engine->fmod->cutFX();
}

}  // namespace

namespace {

// A folder chosen for a deck is stored, saved at once and scanned.
TEST_F(Folders, SetFolderSavesAndRescans) {
  ramp(dir_ / "a" / "one.wav");
  ramp(dir_ / "other" / "x.wav");
  ramp(dir_ / "other" / "y.wav");
  startEngine();
  engine->setFolder(1, "other");
  EXPECT_EQ(engine->folder[1], "other");
  EXPECT_EQ(engine->trackList[1].size(), 2u);
  EXPECT_NE(deck(1).track, nullptr);
  EXPECT_EQ(engine->selected, 1);
  EXPECT_NE(readFile("vantor.ini").find("dir2=other"), std::string::npos) << readFile("vantor.ini");
  EXPECT_NE(readFile("vantor.ini").find("dir1=a"), std::string::npos);
}

}  // namespace
