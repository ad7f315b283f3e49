#include "looper/engine/vtfmod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <filesystem>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/screen/inifile.h"

namespace {

class AudioEngine : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    midi.install();
  }
  // An engine started from the given settings file.
  std::unique_ptr<vtengine> start(const std::string& ini) {
    writeFile("vantor.ini", ini);
    auto e = std::make_unique<vtengine>();
    EXPECT_TRUE(e->init());
    return e;
  }
  void installProbe(const std::string& name) {
    std::filesystem::create_directories(dir_ / "VST");
    std::filesystem::copy_file(PROBE_PLUGIN, dir_ / "VST" / name);
  }
  ScriptedMidi midi;
};

TEST_F(AudioEngine, SameDeviceForBothDecksSharesOneSystem) {
  auto e = start("[settings]\nshowhelp=1\naudioDevice1=0\naudioDevice2=0\n");
  vtfmod& f = *e->fmod;
  ASSERT_EQ(f.decks.size(), 2u);
  ASSERT_NE(f.systems[0], nullptr);
  EXPECT_EQ(f.systems[1], nullptr);
  EXPECT_EQ(f.decks[0]->system, f.systems[0]);
  EXPECT_EQ(f.decks[1]->system, f.systems[0]);
  EXPECT_EQ(f.decks[0]->group, f.decks[1]->group);
  EXPECT_NE(f.groups[0], nullptr);
}

TEST_F(AudioEngine, DifferentDevicesGiveEachDeckItsOwnSystem) {
  // Device 1 is asked for deck B; deck A's system answers another device, so deck B gets
  // a system of its own (on the default device when no second device exists).
  auto e = start("[settings]\nshowhelp=1\naudioDevice1=0\naudioDevice2=1\n");
  vtfmod& f = *e->fmod;
  ASSERT_EQ(f.decks.size(), 2u);
  ASSERT_NE(f.systems[0], nullptr);
  ASSERT_NE(f.systems[1], nullptr);
  EXPECT_NE(f.systems[0], f.systems[1]);
  EXPECT_EQ(f.decks[1]->system, f.systems[1]);
  EXPECT_EQ(f.decks[1]->group, f.groups[1]);
  EXPECT_NE(f.groups[0], f.groups[1]);
}

// What the looper says about each deck's output: in its log and on the error output.
struct Said {
  std::string log, errors;
  bool has(const std::string& line) const {
    return log.find(line + "\n") != std::string::npos && errors.find(line + "\n") != std::string::npos;
  }
};

// A machine with no sound output at all (no audio driver works): the looper says so
// plainly, and that the decks play into an output that only consumes the audio.
TEST_F(AudioEngine, SaysPlainlyWhenThereIsNoSoundOutput) {
  ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  ::unsetenv("RIG_AUDIO_OUTPUT");  // the device, else the discarding output
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto e = start("[settings]\nshowhelp=1\naudioDevice1=0\naudioDevice2=0\n");
  Said said{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  EXPECT_TRUE(said.has("vtfmod::addSoundCard() deck A has no sound output: no output device could be "
                       "opened on this machine, so it plays into a silent output that consumes the "
                       "audio in real time (nothing is heard)"))
      << said.log << said.errors;
  EXPECT_TRUE(said.has("vtfmod::addSoundCard() deck B plays with deck A (no sound output)")) << said.log;
}

// A sound card (SDL's dummy device here) by its index and name; the test's output.
TEST_F(AudioEngine, SaysWhichOutputEachDeckPlaysOn) {
  ::setenv("RIG_AUDIO_OUTPUT", "device", 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto e = start("[settings]\nshowhelp=1\naudioDevice1=0\naudioDevice2=0\n");
  Said said{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  const std::string name = e->fmod->driverNames.at(0);
  EXPECT_TRUE(said.has("vtfmod::addSoundCard() deck A plays on output 0 '" + name + "'")) << said.log;
  EXPECT_TRUE(said.has("vtfmod::addSoundCard() deck B plays with deck A on output 0 '" + name + "'"))
      << said.log;
  e.reset();

  ::setenv("RIG_AUDIO_OUTPUT", "nrt", 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  e = start("[settings]\nshowhelp=1\naudioDevice1=0\naudioDevice2=1\n");
  said = {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  for (char deck : {'A', 'B'})
    EXPECT_TRUE(said.has(std::string("vtfmod::addSoundCard() deck ") + deck +
                         " plays on the non-real-time output (mixed only as far as the deck updates "
                         "ask, for tests and recordings; nothing is heard)"))
        << said.log;
}

TEST_F(AudioEngine, AThirdSoundCardIsRefused) {
  auto e = start("[settings]\nshowhelp=1\n");
  ::testing::internal::CaptureStdout();
  e->fmod->addSoundCard(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "vtfmod::addSoundCard() already 2 soundcards assigned!\n");
  EXPECT_EQ(e->fmod->decks.size(), 2u);
}

TEST_F(AudioEngine, InitListsDriversAndReadsTheVersion) {
  vtfmod f(nullptr);
  f.init();
  EXPECT_EQ(f.version, rigaudio::kVersion);
  EXPECT_GE(f.version, vtfmod::kRequiredVersion);
  EXPECT_EQ(static_cast<int>(f.driverNames.size()), f.numDrivers);
  EXPECT_EQ(listAudioDrivers(), f.driverNames);
  EXPECT_TRUE(f.decks.empty());
}

TEST_F(AudioEngine, OlderLibraryIsFatal) {
  vtfmod::checkVersion(0x00040724);  // the required version itself passes
  EXPECT_TRUE(boxes().empty());
  EXPECT_EXIT(vtfmod::checkVersion(0x00040723), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(boxes(), (std::vector<std::string>{
                         "error\tError!  You are using an old version of FMOD 00040723.  This "
                         "program requires 00040724\\n"}));
}

// Both decks try the file; the user is told once, with the reason.
TEST_F(AudioEngine, FileThatIsNoPluginGivesOneBoxWithTheReasonAndStartUpGoesOn) {
  writeFile("VST/broken.so", "this is no shared library");
  auto e = start("[settings]\nshowhelp=1\nusefx=1\n");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].rfind("Vantor message\terror loading plugin 'VST/broken.so': ", 0), 0u)
      << boxes()[0];
  EXPECT_NE(boxes()[0].find("VST/broken.so: "), std::string::npos) << boxes()[0];  // the reason
  EXPECT_TRUE(e->fmod->decks[0]->plugins.empty());
  EXPECT_TRUE(e->fmod->decks[1]->plugins.empty());
  EXPECT_EQ(e->midiin->enabled, 1);  // start-up ran to its end
}

TEST_F(AudioEngine, EffectsOffLoadsNothingButBuildsTheBendTable) {
  writeFile("VST/broken.so", "x");
  auto e = start("[settings]\nshowhelp=1\nusefx=0\n");
  EXPECT_TRUE(boxes().empty());
  const float expected[] = {0.15f, 0.147118f, 0.138582f, 0.124720f, 0.106066f,
                            0.083336f, 0.057403f, 0.0f, 0.0f, 0.0f};
  for (auto& deck : e->fmod->decks) {
    EXPECT_TRUE(deck->plugins.empty());
    ASSERT_EQ(deck->tables["speed"].size(), 8u);
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(deck->getSine(k), expected[k], 1e-6) << k;
  }
}

TEST_F(AudioEngine, DelayPluginGetsItsStartingValuesOthersKeepTheirs) {
  installProbe("2_zellotap.so");
  installProbe("other.so");
  auto e = start("[settings]\nshowhelp=1\nusefx=1\naudioDevice2=1\n");
  EXPECT_TRUE(boxes().empty());
  for (int d = 0; d < 2; ++d) {
    auto& plugins = e->fmod->decks[d]->plugins;
    ASSERT_EQ(plugins.size(), 2u) << d;
    ASSERT_TRUE(plugins.count("2_zellotap.so"));
    const vtplugin& delay = plugins.at("2_zellotap.so");
    EXPECT_EQ(delay.file, "2_zellotap.so");
    EXPECT_EQ(delay.name(), "2_zellotap");
    ASSERT_NE(delay.unit, nullptr);
    const float expected[10] = {0.3f, 0.7f, 0.52f, 0.53f, 0.0f, 0.9f, 0.3f, 0.2f, 0.0f, 0.28f};
    for (int i = 0; i < 10; ++i) {
      float v = -1;
      ASSERT_TRUE(rigaudio::ok(delay.unit->getParameter(i, &v)));
      EXPECT_FLOAT_EQ(v, expected[i]) << "deck " << d << " parameter " << i;
    }
    const vtplugin& other = plugins.at("other.so");
    for (int i = 0; i < 10; ++i) {
      float v = -1;
      ASSERT_TRUE(rigaudio::ok(other.unit->getParameter(i, &v)));
      EXPECT_FLOAT_EQ(v, 0.5f + 0.01f * i) << "parameter " << i;
    }
    bool active = false;
    delay.unit->getActive(&active);
    EXPECT_TRUE(active);
  }
}

TEST_F(AudioEngine, DestroyUnloadsBothDecksPluginsBeforeTheSharedSystemCloses) {
  installProbe("2_zellotap.so");
  auto e = start("[settings]\nshowhelp=1\nusefx=1\n");
  vtfmod& f = *e->fmod;
  f.destroy();
  EXPECT_TRUE(f.decks.empty());
  EXPECT_TRUE(f.driverNames.empty());
  EXPECT_EQ(f.systems[0], nullptr);
  f.destroy();  // twice is harmless
}

// Plug-ins that take 57 % of real time each, loaded for both decks into the one
// system they share on a real-time output: the mixer then mixes without pause, and
// start-up (loading the rest of the plug-ins, playing a deck) must still get through.
// Run in a child process that an alarm ends should it hang.
TEST_F(AudioEngine, HeavyPluginsDoNotHoldUpTheStart) {
  for (const char* name : {"1_filter.so", "2_zellotap.so", "3_more.so", "4_more.so"}) {
    std::filesystem::create_directories(dir_ / "VST");
    std::filesystem::copy_file(HEAVY_PLUGIN, dir_ / "VST" / name);
  }
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  ::setenv("RIG_HEAVY_LOAD", "0.57", 1);
  EXPECT_EXIT(
      {
        ::alarm(60);
        auto e = start("[settings]\nshowhelp=1\nusefx=1\n");
        e->fmod->decks[0]->command(0);
        e->fmod->decks[0]->command(1);
        std::_Exit(e->fmod->decks[0]->plugins.size() == 4 && e->fmod->decks[1]->plugins.size() == 4 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("RIG_HEAVY_LOAD");
}

TEST_F(AudioEngine, PluginNamesDropTheLibrarySuffix) {
  struct Case { const char* file; const char* name; };
  const Case cases[] = {{"2_zellotap.so", "2_zellotap"}, {"1_filter.so", "1_filter"},
                        {"2_zellotap.dll", "2_zellotap.dll"}, {".so", ".so"}, {"x", "x"}};
  for (const Case& c : cases) {
    vtplugin p;
    p.file = c.file;
    EXPECT_EQ(p.name(), c.name);
  }
}

}  // namespace
