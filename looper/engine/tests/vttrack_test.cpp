#include "looper/engine/vttrack.h"

#include <gtest/gtest.h>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/trackfiles.h"

namespace {

using trackfiles::kBytesPerFrame;
using trackfiles::Marker;

// Tracks loaded on a real playback system (non-real-time output) from files the test
// writes into its rig folder.
class Track : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    system = vtaudio::openSystem(0, 1024, 4);
    ASSERT_NE(system, nullptr);
  }
  void TearDown() override {
    for (auto& t : tracks) t->unload();
    tracks.clear();
    vtaudio::closeSystem(system);
    RigFolder::TearDown();
  }
  // A loaded track of a ramp file with the markers given, loop points built.
  vttrack& load(const std::string& name, int frames, const std::vector<Marker>& markers) {
    trackfiles::writeRampWav((dir_ / name).string(), frames, markers);
    tracks.push_back(std::make_unique<vttrack>(name));
    vttrack& t = *tracks.back();
    t.path = (dir_ / name).string();
    t.load(system);
    t.buildLoopPoints();
    return t;
  }
  static std::vector<std::string> names(const std::vector<vtmarker>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    return out;
  }
  vtaudio::System* system = nullptr;
  std::vector<std::unique_ptr<vttrack>> tracks;
};

TEST_F(Track, ConstructedUnloadedWithoutPath) {
  vttrack t("x.wav");
  EXPECT_EQ(t.name, "x.wav");
  EXPECT_EQ(t.path, "no filename set");
  EXPECT_TRUE(t.pending);
  EXPECT_FALSE(t.loaded || t.stream);
  EXPECT_EQ(t.current, 0);
  EXPECT_EQ(t.next, 0);
  EXPECT_EQ(t.sound, nullptr);
  EXPECT_EQ(t.length(), 0);
  EXPECT_TRUE(t.markers.empty() && t.hiddenMarkers.empty() && t.loopPoint.empty());
}

// Without markers: "begin" to "end", 99 percent, for every length from 200 bytes on.
TEST_F(Track, NoMarkersGiveOneLoopPointOf99Percent) {
  for (int frames : {50, 51, 1000, 12345, 44100}) {
    vttrack& t = load("plain" + std::to_string(frames) + ".wav", frames, {});
    const int bytes = frames * kBytesPerFrame;
    EXPECT_EQ(t.length(), bytes);
    ASSERT_EQ(t.loopPoint.size(), 1u) << frames;
    EXPECT_EQ(names(t.markers), (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(t.loopPoint[0].start.offset, 0);
    EXPECT_EQ(t.loopPoint[0].end.offset, bytes - 2);
    EXPECT_EQ(t.loopPoint[0].percentage, 99) << frames;
    // The "end" sync point was added 2000 bytes before the end.
    int count = 0;
    ASSERT_TRUE(rigaudio::ok(t.sound->getNumSyncPoints(&count)));
    ASSERT_EQ(count, 1);
    char name[64];
    unsigned offset = 0;
    ASSERT_TRUE(rigaudio::ok(t.sound->getSyncPointInfo(0, name, sizeof name, &offset)));
    EXPECT_STREQ(name, "end");
    EXPECT_EQ(offset, unsigned(bytes - 2000));
  }
}

// A named marker at 0 names the first loop point; markers keep file order, so an
// out-of-order file gives a loop point that ends before it starts.
TEST_F(Track, NamedMarkersAtZeroAndOutOfOrder) {
  vttrack& t = load("intro.wav", 10000, {{1000, "A"}, {0, "intro"}, {5000, "B"}});
  EXPECT_EQ(names(t.markers), (std::vector<std::string>{"intro", "A", "B", "end"}));
  EXPECT_EQ(t.markers[0].index, 1);
  EXPECT_EQ(t.markers[0].offset, 0);
  EXPECT_EQ(t.markers[1].index, 0);
  EXPECT_EQ(t.markers[3].index, 3);  // the number of markers before it
  ASSERT_EQ(t.loopPoint.size(), 3u);
  EXPECT_EQ(t.loopPoint[0].end.name, "A");
  EXPECT_EQ(t.loopPoint[1].start.offset, 4000);
  EXPECT_EQ(t.loopPoint[1].end.offset, 20000);
  EXPECT_EQ(t.loopPoint[2].end.offset, 40000 - 2);
  // truncate((end - start) × (100 / length))
  EXPECT_EQ(t.loopPoint[0].percentage, 10);
  EXPECT_EQ(t.loopPoint[1].percentage, 40);
  EXPECT_EQ(t.loopPoint[2].percentage, 49);

  vttrack& o = load("order.wav", 10000, {{6000, "late"}, {2000, "early"}});
  ASSERT_EQ(o.loopPoint.size(), 3u);
  EXPECT_EQ(o.loopPoint[1].start.offset, 24000);
  EXPECT_EQ(o.loopPoint[1].end.offset, 8000);  // kept as it came
  EXPECT_EQ(o.loopPoint[1].percentage, -40);
}

TEST_F(Track, HiddenMarkersDoNotSplitLoopPoints) {
  vttrack& t = load("hidden.wav", 8000, {{2000, "A"}, {1000, "_x"}, {6000, "_y"}});
  EXPECT_EQ(names(t.markers), (std::vector<std::string>{"begin", "A", "end"}));
  ASSERT_EQ(t.hiddenMarkers.size(), 2u);
  EXPECT_EQ(t.hiddenMarkers.at(1).name, "_x");
  EXPECT_EQ(t.hiddenMarkers.at(1).offset, 4000);
  EXPECT_EQ(t.hiddenMarkers.at(1).percentage, 12);  // 4000 × (100 / 32000) = 12.5
  EXPECT_EQ(t.hiddenMarkers.at(2).percentage, 75);
  EXPECT_EQ(t.loopPoint.size(), 2u);
}

// Twelve ordinary markers make 13 candidates: one box, the first 11 loop points stay.
TEST_F(Track, TwelveMarkersKeepElevenLoopPointsWithOneBox) {
  std::vector<Marker> ms;
  for (int i = 1; i <= 12; ++i) ms.push_back({i * 1000, "m" + std::to_string(i)});
  vttrack& t = load("many.wav", 20000, ms);
  EXPECT_EQ(t.markers.size(), 14u);
  ASSERT_EQ(t.loopPoint.size(), 11u);
  EXPECT_EQ(t.loopPoint[10].start.name, "m10");
  EXPECT_EQ(t.loopPoint[10].end.name, "m11");
  EXPECT_EQ(boxes(), (std::vector<std::string>{
                         "Vantor message\ttrack exceeds maximum looppoints, ignoring exceeding looppoints"}));
  // Ten markers make exactly 11 loop points: no box.
  ms.resize(10);
  vttrack& u = load("ten.wav", 20000, ms);
  EXPECT_EQ(u.loopPoint.size(), 11u);
  EXPECT_EQ(boxes().size(), 1u);
}

// ".mp3" in the name (letter case counts) makes a stream: no markers, no loop points.
TEST_F(Track, Mp3NamesAreStreamsByCase) {
  const std::vector<float> tone = fixtures::sine(8000, 2, 441.0, 44100);
  for (const char* name : {"song.mp3", "song.MP3"}) {
    ASSERT_TRUE(fixtures::writeWithSndfile((dir_ / name).string(),
                                           SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, tone));
  }
  vttrack lower("song.mp3");
  lower.path = (dir_ / "song.mp3").string();
  lower.load(system);
  lower.buildLoopPoints();
  EXPECT_TRUE(lower.stream);
  EXPECT_TRUE(lower.loaded);
  EXPECT_NE(lower.sound, nullptr);
  EXPECT_TRUE(lower.markers.empty() && lower.loopPoint.empty());
  vttrack upper("song.MP3");
  upper.path = (dir_ / "song.MP3").string();
  upper.load(system);
  upper.buildLoopPoints();
  EXPECT_FALSE(upper.stream);
  ASSERT_NE(upper.sound, nullptr);
  EXPECT_EQ(upper.loopPoint.size(), 1u);
  lower.unload();
  upper.unload();
  EXPECT_FALSE(lower.loaded || upper.loaded);
  EXPECT_EQ(lower.sound, nullptr);
}

// takeSound unloads the track like unload but leaves the release to the caller.
TEST_F(Track, TakeSoundUnloadsAndHandsTheSoundOver) {
  vttrack& t = load("take.wav", 4000, {{2000, "B"}});
  vtaudio::Sound* sound = t.sound;
  ASSERT_NE(sound, nullptr);
  vtaudio::Channel channel;
  ASSERT_TRUE(rigaudio::ok(system->playSound(sound, false, &channel)));
  EXPECT_EQ(t.takeSound(), sound);
  EXPECT_FALSE(t.loaded);
  EXPECT_EQ(t.sound, nullptr);
  EXPECT_EQ(t.takeSound(), nullptr);  // nothing left to hand over
  bool playing = false;
  EXPECT_TRUE(rigaudio::ok(channel.isPlaying(&playing)));  // not released yet
  EXPECT_TRUE(rigaudio::ok(sound->release()));
  EXPECT_EQ(channel.isPlaying(&playing), rigaudio::Result::InvalidHandle);
}

// A file that cannot be opened leaves a loaded track without a sound.
TEST_F(Track, UnreadableFileLoadsWithoutSound) {
  writeFile("bad.wav", "not a sound");
  vttrack t("bad.wav");
  t.path = (dir_ / "bad.wav").string();
  t.load(system);
  t.buildLoopPoints();
  EXPECT_TRUE(t.loaded);
  EXPECT_EQ(t.sound, nullptr);
  EXPECT_EQ(t.length(), 0);
  ASSERT_EQ(t.loopPoint.size(), 1u);
  EXPECT_EQ(t.loopPoint[0].percentage, 0);
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Track, SetNextLoopPointClampsAndImmediateMakesItCurrent) {
  vttrack& t = load("four.wav", 8000, {{2000, "B"}, {4000, "C"}, {6000, "D"}});
  ASSERT_EQ(t.loopPoint.size(), 4u);
  t.pending = false;
  struct Case { int index; bool immediate; int next; int current; bool pending; };
  for (const Case& c : {Case{20, false, 3, 0, false}, Case{-1, false, 0, 0, false},
                        Case{2, false, 2, 0, false}, Case{1, true, 1, 1, true},
                        Case{4, true, 3, 3, true}}) {
    t.setNextLoopPoint(c.index, c.immediate);
    EXPECT_EQ(t.next, c.next) << c.index;
    EXPECT_EQ(t.current, c.current) << c.index;
    EXPECT_EQ(t.pending, c.pending) << c.index;
  }
}

TEST_F(Track, LoopPointAtAPositionStrictlyInside) {
  vttrack& t = load("find.wav", 8000, {{2000, "B"}, {4000, "C"}});
  struct Case { int position; int index; };
  for (const Case& c : {Case{1, 0}, Case{7999, 0}, Case{8000, 0}, Case{8004, 1}, Case{16000, 0},
                        Case{16001, 2}, Case{31997, 2}, Case{31998, 0}, Case{0, 0}}) {
    EXPECT_EQ(t.loopPointAt(c.position), c.index) << c.position;
  }
}

}  // namespace
