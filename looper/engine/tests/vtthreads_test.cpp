// The engine driven by three threads at once, as the program runs it: the audio thread
// updating both decks, the MIDI thread giving deck, loop-point, track and FX commands,
// the main thread filling the snapshot and rescanning. Run under the thread sanitizer
// too: no data race may show, and afterwards the engine still does what it is told.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "looper/engine/tests/deckfixture.h"

namespace {

using Threads = DeckFixture;

TEST_F(Threads, ThreeThreadsDriveTheEngineTogether) {
  const std::vector<trackfiles::Marker> four = {{3000, "B"}, {6000, "C"}, {9000, "D"}, {1500, "_h"}};
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  std::filesystem::create_directories(dir_ / "FX");
  trackfiles::writeRampWav((dir_ / "a" / "one.wav").string(), 12000, four);
  trackfiles::writeRampWav((dir_ / "a" / "two.wav").string(), 12000, four);
  trackfiles::writeRampWav((dir_ / "b" / "three.wav").string(), 12000, four);
  fixtures::writeWav16((dir_ / "FX" / "fx.wav").string(), std::vector<std::int16_t>(4000, 100), 2, 44100);
  writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\ndir2=b\n");
  engine = std::make_unique<vtengine>();
  ASSERT_TRUE(engine->init());
  vtengine* e = engine.get();

  std::atomic<bool> stop{false};
  std::atomic<int> updates{0}, commands{0}, frames{0};
  std::thread audio([&] {
    while (!stop) {
      e->command(0);
      ++updates;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread midiThread([&] {
    for (int i = 0; !stop; ++i) {
      e->setMarker(i % 2, i % 5);
      switch (i % 11) {
        case 0: e->fmod->decks[0]->command(0); break;
        case 1: e->fmod->decks[1]->command(0); break;
        case 2: e->selectedCommand(2 + i % 2); break;
        case 3: e->fmod->decks[i % 2]->toggleLoop(); break;
        case 4: if (i % 33 == 4) e->stepTrack(i % 2 ? 1 : -1); break;
        case 5: e->fmod->playFX(0, i % 2); break;
        case 6: e->fmod->cutFX(); break;
        case 7: e->selectedCommand(4); break;
        case 8: if (i % 44 == 8) e->fmod->decks[0]->command(1); break;
        case 9: e->toggleSelected(); break;
        default: e->fmod->decks[i % 2]->command(0); break;
      }
      ++commands;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 200; ++i) {
    const vtsnapshot* s = e->fillSnapshot();
    // No track, a track not loaded yet, or a loaded one: never anything in between.
    EXPECT_TRUE(s->loopPoints[0] == -1 || s->loopPoints[0] == 0 || s->loopPoints[0] == 4)
        << s->loopPoints[0];
    (void)e->markerName(0, i % 5);
    if (i % 40 == 39) e->rescanDeck(1);
    ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  audio.join();
  midiThread.join();
  // Both worker threads ran all along (how often depends on the machine's load).
  EXPECT_GT(updates, 10);
  EXPECT_GT(commands, 20);

  // Afterwards the engine is whole: deck A plays its track from loop point 0 in loop
  // mode 1, and a loop point chosen now is taken at the next marker.
  vtchannel& a = deck(0);
  a.command(1);
  a.command(0);  // the track stepped to last may not be loaded yet: load it
  a.command(1);
  while (a.loopMode != 1) a.toggleLoop();
  e->setMarker(0, 0);
  a.command(0);
  ASSERT_NE(a.track, nullptr);
  EXPECT_EQ(a.track->current, 0);
  e->fmod->decks[1]->command(1);
  e->setMarker(0, 2);
  for (int u = 0; u < 10 && a.track->current != 2; ++u) e->command(0);
  EXPECT_EQ(snap().current[0], 2);
}

}  // namespace

namespace {

// On the real-time (discarding) output, with the mixer and the stream decoder on their
// own threads: tracks that stream (an MP3) and tracks with markers are played and put
// off the deck over and over while the audio thread updates. Their sounds are released
// outside the engine's guard; nothing may race, and the deck ends whole.
TEST_F(Threads, StreamsAndTracksPutOffTheDeckWhileTheAudioThreadRuns) {
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  std::filesystem::create_directories(dir_ / "a");
  trackfiles::writeRampWav((dir_ / "a" / "one.wav").string(), 12000, {{3000, "B"}, {6000, "C"}});
  ASSERT_TRUE(fixtures::writeWithSndfile((dir_ / "a" / "song.mp3").string(),
                                         SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100,
                                         fixtures::sine(20000, 2, 441.0, 44100)));
  startEngine();
  ASSERT_EQ(engine->trackList[0].size(), 2u);
  vtengine* e = engine.get();
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    while (!stop) {
      e->command(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 40; ++i) {
    e->selectedCommand(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    e->setMarker(0, 1);
    e->stepTrack(1);
  }
  stop = true;
  audio.join();
  // 40 steps over two tracks: back on the first, put on the deck but not loaded.
  vtchannel& a = deck(0);
  ASSERT_NE(a.track, nullptr);
  EXPECT_EQ(a.trackName, engine->trackList[0][0]);
  EXPECT_FALSE(a.track->loaded);
  EXPECT_FALSE(a.isPlaying());
  for (const auto& [name, t] : engine->fmod->track[0]) EXPECT_EQ(t->sound, nullptr) << name;
  a.command(0);
  EXPECT_TRUE(a.isPlaying());
  EXPECT_TRUE(a.track->loaded);
  EXPECT_NE(a.track->sound, nullptr);
}

}  // namespace

namespace {

// The MIDI thread plays every pad and knob through the MIDI input's poll, with the
// effect plug-ins loaded into the decks' groups on the real-time output, while the
// audio thread updates both decks and the mixer runs the plug-ins. Nothing may race;
// afterwards the decks still do what they are told.
TEST_F(Threads, MidiThreadPlaysEveryPadAndKnobWhileTheAudioThreadUpdates) {
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  std::filesystem::create_directories(dir_ / "FX");
  std::filesystem::create_directories(dir_ / "VST");
  const std::vector<trackfiles::Marker> four = {{3000, "B"}, {6000, "C"}, {9000, "D"}, {1500, "_h"}};
  trackfiles::writeRampWav((dir_ / "a" / "one.wav").string(), 12000, four);
  trackfiles::writeRampWav((dir_ / "a" / "two.wav").string(), 12000, four);
  trackfiles::writeRampWav((dir_ / "b" / "three.wav").string(), 12000, four);
  for (int i = 0; i < 5; ++i)
    fixtures::writeWav16((dir_ / "FX" / ("fx" + std::to_string(i) + ".wav")).string(),
                         std::vector<std::int16_t>(4000, 100), 2, 44100);
  for (const char* name : {"1_filter.so", "2_zellotap.so"})
    std::filesystem::copy_file(PROBE_PLUGIN, dir_ / "VST" / name);
  midi.ports = {"pads"};
  writeFile("vantor.ini", "[settings]\nshowhelp=1\nusefx=1\ndir1=a\ndir2=b\n");
  engine = std::make_unique<vtengine>();
  ASSERT_TRUE(engine->init());
  vtengine* e = engine.get();
  ASSERT_EQ(deck(0).plugins.size(), 2u);

  // Every note the looper maps, pressed then released, and every knob at a few values.
  std::vector<std::vector<unsigned char>> messages;
  for (int note : {1, 0, 1, 2, 38, 39, 40, 41, 42, 43, 60, 63, 67, 68, 71, 75, 80, 62, 70, 80, 2, 1}) {
    messages.push_back({0x90, static_cast<unsigned char>(note), 100});
    messages.push_back({0x90, static_cast<unsigned char>(note), 0});
  }
  for (int c : {1, 2, 3, 7, 8, 9, 10, 12, 13})
    for (int v : {0, 40, 63, 90, 127}) messages.push_back({0xB0, static_cast<unsigned char>(c), static_cast<unsigned char>(v)});

  std::atomic<bool> stop{false};
  std::thread audio([&] {
    while (!stop) {
      e->command(0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread midiThread([&] {
    for (int round = 0; round < 6; ++round)
      for (const auto& m : messages) {
        midi.push(m);
        e->command(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
  });
  for (int i = 0; i < 100; ++i) {
    (void)e->fillSnapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  midiThread.join();
  stop = true;
  audio.join();
  EXPECT_EQ(midi.waiting(), 0u);

  // Afterwards: deck A plays its loop point 0, and the last filter knob value stands.
  e->selected = 0;
  deck(0).shift = 0;
  deck(0).command(1);
  deck(0).command(0);
  EXPECT_TRUE(deck(0).isPlaying());
  float sweep = -1;
  deck(0).plugins.at("1_filter.so").unit->getParameter(0, &sweep);
  EXPECT_EQ(sweep, std::exp(127.0f / 184.05797f) - 1.0f);
}

}  // namespace
