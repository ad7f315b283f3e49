/*
 * Tests of the engine: the one made and destroyed by getEngine and destroyEngine, folder listing,
 * per-deck rescans, the start-up steps of init, the MIDI poll of command 1, and destroy. Each test
 * writes its files relative to the fixture's folder. Tests that need MIDI install a ScriptedMidi
 * before init, so the engine finds the scripted ports and messages. The owned objects (settings,
 * midiin, ini, snapshot) stay null until init and are null again after destroy.
 */
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/screen/inifile.h"

namespace {

using Engine = RigFolder;

// Takes a copy and sorts it, so checks don't depend on the order in which the folder is read.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Until init runs, a new engine has empty lists and folders, index 0 everywhere and no owned
// objects; after destroyEngine, getEngine builds and announces a fresh one.
TEST_F(Engine, ConstructionLogsAndStartsEmpty) {
  ::testing::internal::CaptureStdout();
  vtengine* e = getEngine();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vantor started :]\n");
  EXPECT_EQ(getEngine(), e);
  EXPECT_EQ(e->selected, 0);
  EXPECT_EQ(e->trackIndex[0], 0);
  EXPECT_EQ(e->trackIndex[1], 0);
  EXPECT_TRUE(e->trackList[0].empty() && e->trackList[1].empty() && e->fxList.empty());
  EXPECT_TRUE(e->pluginList[0].empty() && e->pluginList[1].empty());
  EXPECT_TRUE(e->folder[0].empty() && e->folder[1].empty());
  EXPECT_FALSE(e->settings || e->midiin || e->ini || e->snapshot);
  destroyEngine();
  ::testing::internal::CaptureStdout();
  EXPECT_NE(getEngine(), nullptr);  // a new one after the old was destroyed
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vantor started :]\n");
  destroyEngine();
}

// listFolder appends to the list it is given, so the mp3 from the second call comes after the two
// wavs. Matching ignores case (C.WAV counts), a folder named x.wav and the txt file are skipped,
// and an empty or missing folder adds nothing.
TEST_F(Engine, ListFolderMatchesPatternIgnoringCaseAndSkipsFolders) {
  writeFile("music/b.wav", "x");
  writeFile("music/a.mp3", "x");
  writeFile("music/C.WAV", "x");
  writeFile("music/notes.txt", "x");
  std::filesystem::create_directories(dir_ / "music" / "x.wav");
  std::vector<std::string> list;
  vtengine::listFolder("music", "*.wav", list);
  const size_t wavs = list.size();
  vtengine::listFolder("music/", "*.mp3", list);
  EXPECT_EQ(wavs, 2u);
  // The two wavs come back in no fixed order, so they are sorted before comparing.
  EXPECT_EQ(sorted({list.begin(), list.begin() + 2}), (std::vector<std::string>{"C.WAV", "b.wav"}));
  EXPECT_EQ(list.back(), "a.mp3");
  EXPECT_EQ(list.size(), 3u);
  std::vector<std::string> none;
  vtengine::listFolder("", "*.wav", none);
  vtengine::listFolder("missing", "*.wav", none);
  EXPECT_TRUE(none.empty());
}

// Deck A is rescanned twice, yet the FX list still holds each file once. Each rescan also selects
// the deck it scanned: 0 after deck A, 1 after deck B.
TEST_F(Engine, RescanListsTracksAndTheFxFolderOnceForDeckA) {
  writeFile("a/one.wav", "x");
  writeFile("a/two.mp3", "x");
  writeFile("b/three.wav", "x");
  writeFile("FX/hit.wav", "x");
  writeFile("FX/horn.mp3", "x");
  vtengine e;
  e.folder[0] = "a";
  e.folder[1] = "b";
  clearRedrawFlags();
  e.rescanDeck(0);
  e.rescanDeck(0);
  EXPECT_EQ(e.trackList[0], (std::vector<std::string>{"one.wav", "two.mp3"}));
  EXPECT_EQ(e.fxList, (std::vector<std::string>{"hit.wav", "horn.mp3"}));
  EXPECT_EQ(e.selected, 0);
  EXPECT_TRUE(redrawRequested(0));
  e.rescanDeck(1);
  EXPECT_EQ(e.trackList[1], (std::vector<std::string>{"three.wav"}));
  EXPECT_EQ(e.fxList.size(), 2u);
  EXPECT_EQ(e.selected, 1);
}

// midiInDevice=1 picks the second of the two ports. Plug-ins are listed by a .so suffix in any
// case, so the .dll is left out, and both decks get the same list.
TEST_F(Engine, InitRunsTheStartUpStepsAndEndsOnDeckA) {
  ScriptedMidi midi;
  midi.ports = {"first", "second"};
  midi.install();
  writeFile("vantor.ini", "[settings]\nmidiInDevice=1\nshowhelp=1\ndir1=a\ndir2=b\n");
  writeFile("a/t.wav", "x");
  std::filesystem::create_directories(dir_ / "b");
  writeFile("VST/2_zellotap.so", "x");
  writeFile("VST/1_filter.SO", "x");
  writeFile("VST/old.dll", "x");
  vtengine e;
  clearRedrawFlags();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(e.init());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("vtmidiin::init() opened 'second'"), std::string::npos) << out;
  ASSERT_TRUE(e.settings && e.ini && e.snapshot && e.midiin);
  EXPECT_EQ(e.settings->loaded, 1);
  EXPECT_EQ(e.midiin->portNames, midi.ports);
  EXPECT_EQ(midi.opened, 1);
  EXPECT_EQ(e.midiin->enabled, 1);
  EXPECT_EQ(e.trackList[0], (std::vector<std::string>{"t.wav"}));
  EXPECT_EQ(sorted(e.pluginList[0]), (std::vector<std::string>{"1_filter.SO", "2_zellotap.so"}));
  EXPECT_EQ(e.pluginList[1], e.pluginList[0]);
  EXPECT_EQ(e.selected, 0);  // deck B was scanned last, then the selection switched
  EXPECT_TRUE(redrawRequested(0));
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(e.snapshot->name[0], "no file loaded");
}

// One run of command 1 (the MIDI thread's poll, every 5 ms) takes every message
// waiting, in order: a controller sent on every 2 ms pass must not fall behind.
TEST_F(Engine, CommandOneTakesEveryWaitingMessageInOrder) {
  ScriptedMidi midi;
  midi.ports = {"p"};
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\n");
  vtengine e;
  ASSERT_TRUE(e.init());
  e.fmod->decks[0]->command(0);  // the jog wheel acts while the deck plays
  // Four jog-wheel values are queued before any poll, so the order in which they are handled can
  // be checked.
  for (int v : {10, 30, 20, 90}) midi.push({0xB0, 12, static_cast<unsigned char>(v)});
  e.command(0);  // the deck update leaves MIDI alone
  EXPECT_EQ(midi.waiting(), 4u);
  e.command(1);
  EXPECT_EQ(midi.waiting(), 0u);
  // taken counts the messages handled, here all four from one poll.
  EXPECT_EQ(e.midiin->taken, 4u);
  EXPECT_EQ(e.midiin->lastValues[12], 90) << "the last one sent is the last one handled";
  e.command(1);  // nothing waiting
  EXPECT_EQ(e.midiin->taken, 4u);
}

TEST_F(Engine, DestroyReleasesTheOwnedObjects) {
  ScriptedMidi midi;
  midi.install();
  writeFile("vantor.ini", "[settings]\nshowhelp=1\n");
  vtengine e;
  ASSERT_TRUE(e.init());
  e.destroy();
  // destroy leaves each owned pointer null, which lets command(1) run afterwards.
  EXPECT_FALSE(e.midiin || e.snapshot || e.ini || e.settings);
  e.command(1);  // safe after destruction
}

}  // namespace
