// The looper's preset for the bridge, played end to end with the real parts: the
// virtual DM2 plays a script (its own process), korvex reads it with "vantor.dm2" as
// its last file (its own process) and sends to the virtual cable, and the looper's
// engine (in this process, started from a demonstration rig folder with the delay
// plug-in, its MIDI and audio threads running as the program runs them) reads the
// cable. What the DM2 did is checked in the looper: loop points armed, FX played,
// speed changed, effect parameters set.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vttrack.h"
#include "tools/rigcheck/tests/child.h"

namespace {

namespace fs = std::filesystem;
using rigcheck::Child;

const char* const kCablePort = "Tandix NT:  1";  // the looper's input 0 once the cable is the only driver

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool waitUntil(Pred done, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Everything private to the test: registry, runtime folder, controller folder, the
// bridge's profile, the box log; the cable installed as a user does it; a rig folder
// made by the demonstration generator, with the delay plug-in and the preset.
class PresetRig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rigpreset-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::mkdir((root_ / "run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ / "dm2").c_str(), 0700), 0);
    fs::create_directories(root_ / "config" / "halvik");
    ::setenv("RIG_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ::setenv("RIG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("RIG_DM2_DIR", (root_ / "dm2").c_str(), 1);
    ::setenv("RIG_UI_LOG", (root_ / "boxes.log").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("RIG_AUDIO_OUTPUT", "nrt", 1);
    ::unsetenv("RIG_UI_ANSWERS");
    ::unsetenv("DISPLAY");
    const rigcheck::Ran installed = rigcheck::run({MIDITOOL, "install", CABLE_LIBRARY});
    ASSERT_EQ(installed.code, 0) << installed.output;

    rig_ = root_ / "rig";
    const rigcheck::Ran made = rigcheck::run({RIGDEMO, rig_.string()});
    ASSERT_EQ(made.code, 0) << made.output;
    fs::copy_file(DELAY_PLUGIN, rig_ / "VST" / "2_zellotap.so");
    fs::copy_file(FILTER_PLUGIN, rig_ / "VST" / "1_filter.so");
    fs::copy_file(PRESET_FILE, rig_ / "vantor.dm2");
    ASSERT_NE(slurp(rig_ / "vantor.ini").find("midiInDevice=0"), std::string::npos);

    // The controller's calibration, as the maker's tool stores it: axes 0-255, centre 127.
    std::ofstream(root_ / "calibrate.txt") << "calibrate 0 255 127 0 255 127 0 255 127\n";
    const rigcheck::Ran calibrated =
        rigcheck::run({DM2_PANEL, "--headless", "--script", (root_ / "calibrate.txt").string()});
    ASSERT_EQ(calibrated.code, 0) << calibrated.output;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The bridge's profile: the cable's port, and the preset as the last file.
  void bridgeProfile(const std::string& lastfile) {
    std::ofstream(root_ / "config" / "halvik" / "korvex.conf")
        << "[Settings]\nMidi_out_port=" << kCablePort << "\nlastfile=" << lastfile << "\n";
  }
  std::string storedLastFile() const {
    std::string conf = slurp(root_ / "config" / "halvik" / "korvex.conf");
    std::size_t at = conf.find("lastfile=");
    if (at == std::string::npos) return "<none>";
    return conf.substr(at + 9, conf.find('\n', at) - at - 9);
  }
  // The boxes shown, but the one korvex shows when the panel leaves at the end of its
  // script before korvex is ended (the controller really went away then).
  std::vector<std::string> boxes() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "boxes.log");
    for (std::string line; std::getline(in, line);)
      if (line.find("controller stopped answering") == std::string::npos) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  fs::path rig_;
};

// korvex started with the preset as its last file loads it (a failed load would
// forget the name) and runs with the virtual DM2 until it is closed.
TEST_F(PresetRig, KorvexLoadsThePresetAtStartAndKeepsItAsTheLastFile) {
  const std::string preset = (rig_ / "vantor.dm2").string();
  bridgeProfile(preset);
  std::ofstream(root_ / "idle.txt") << "wait-open 60000\nwait-reads 20 10000\n";
  Child panel({DM2_PANEL, "--headless", "--script", (root_ / "idle.txt").string()});
  ASSERT_TRUE(panel.started());
  // korvex looks for the controller once, at start: the panel must be serving first.
  ASSERT_EQ(panel.await("dm2-panel: serving").rfind("dm2-panel: serving", 0), 0u);
  Child korvex({KORVEX_PROGRAM});
  ASSERT_TRUE(korvex.started());
  EXPECT_EQ(panel.await("dm2-panel: script done", 60000), "dm2-panel: script done");
  korvex.terminate();
  EXPECT_EQ(korvex.wait(20000), 0);
  EXPECT_EQ(panel.wait(20000), 0);
  EXPECT_EQ(storedLastFile(), preset);
  EXPECT_EQ(boxes(), std::vector<std::string>{});
}

// The looper's MIDI input with its handlers recording what reaches them, polled every
// millisecond on a thread of its own as the looper's MIDI thread polls it.
class RecordingLooperInput : public vtmidiin {
 public:
  RecordingLooperInput() : vtmidiin(nullptr) {}
  ~RecordingLooperInput() override { stop(); }
  void start() {
    enabled = 1;
    thread_ = std::thread([this] {
      while (!quit_) {
        if (poll() == Polled::Nothing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

 protected:
  void handleNote(int note, int velocity) override { add(0x90, note, velocity); }
  void handleController(int controller, int value) override { add(0xB0, controller, value); }

 private:
  void add(int status, int a, int b) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", status, a, b);
    std::lock_guard<std::mutex> lock(mutex_);
    handled_.push_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> handled_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The preset in korvex, played from the virtual DM2: what reaches the looper's MIDI
// input through the cable is the looper's own language, note for note; and each ring
// lights the pad last pressed on its side.
TEST_F(PresetRig, ThePresetSendsTheLoopersMessagesThroughTheCable) {
  bridgeProfile((rig_ / "vantor.dm2").string());
  RecordingLooperInput looper;
  looper.init();
  ASSERT_FALSE(looper.portNames.empty());
  ASSERT_EQ(looper.portNames[0], kCablePort);
  looper.openPort(0);
  ASSERT_TRUE(looper.isOpen());
  looper.start();

  // korvex loads its last file before it begins processing; the performance begins
  // once the test has seen the preset loaded (the panel waits for the go file), and
  // the test checks that nothing was played before.
  std::ofstream(root_ / "perform.txt") << "wait-open 30000\n"
                                          "wait-reads 20 60000\n"
                                          "tap l-right\nwait-reads 2\n"
                                          "expect-lights 0x20 0x00 5000\n"
                                          "tap r-upper\nwait-reads 2\n"
                                          "expect-lights 0x20 0x80 5000\n"
                                          "tap play\nwait-reads 2\n"
                                          "tap record\nwait-reads 2\n"
                                          "tap stop\nwait-reads 2\n"
                                          "tap macro2\nwait-reads 2\n"
                                          "tap b\nwait-reads 2\n"
                                          "press solo\nwait-reads 2\n"
                                          "turn left 100\nwait-reads 2\n"
                                          "release solo\nwait-reads 2\n"
                                          "tap warp3\nwait-reads 2\n"
                                          "axis joyx 255\nwait-reads 2\n"
                                          "axis joyy 255\nwait-reads 2\n"
                                          "axis crossfader 255\nwait-reads 2\n"
                                          "tap left-lock\nwait-reads 2\n"
                                          // at rest again, as the controller reads once
                                          // the panel has left
                                          "axis joyx 127\naxis joyy 127\naxis crossfader 127\n"
                                          "wait-reads 5\n";
  const fs::path go = root_ / "perform.go";
  Child panel({DM2_PANEL, "--headless", "--script", (root_ / "perform.txt").string(), "--start-after", go.string()});
  ASSERT_TRUE(panel.started());
  // korvex looks for the controller once, at start: the panel must be serving first.
  ASSERT_EQ(panel.await("dm2-panel: serving").rfind("dm2-panel: serving", 0), 0u);
  Child korvex({KORVEX_PROGRAM});
  ASSERT_TRUE(korvex.started());
  const std::string preset = (rig_ / "vantor.dm2").string();
  ASSERT_EQ(korvex.await("korvex: settings file loaded", 30000), "korvex: settings file loaded: " + preset);
  const std::vector<std::string> beforeLoad = looper.taken();
  ASSERT_EQ(std::find(beforeLoad.begin(), beforeLoad.end(), "90 3E 7F"), beforeLoad.end())
      << "the performance began before korvex had loaded the preset";
  std::ofstream{go};
  const int scriptCode = panel.wait(60000);
  std::string panelText;
  for (const auto& l : panel.drain(200)) panelText += l + "\n";
  EXPECT_EQ(scriptCode, 0) << panelText;
  korvex.terminate();
  EXPECT_EQ(korvex.wait(20000), 0);
  std::vector<std::string> got;
  waitUntil([&] {
    got = looper.taken();
    return !got.empty() && got.back() == "B0 0A 3F";
  }, 5000);
  looper.stop();

  // The first pass (every control at rest) may come before the input was open; the
  // performance starts with the first pad.
  auto first = std::find(got.begin(), got.end(), "90 3E 7F");
  ASSERT_NE(first, got.end()) << ::testing::PrintToString(got);
  const std::vector<std::string> performed(first, got.end());
  const std::vector<std::string> expected = {
      "90 3E 7F",              // the left ring's right-hand pad: deck A, loop point 3 (note 62);
                               // letting go of a pad sends nothing
      "90 44 7F",              // the right ring's top pad: deck B, loop point 1 (note 68)
      "90 01 7F", "90 01 00",  // Play: restart
      "90 02 7F", "90 02 00",  // Rec: next track
      "90 00 7F", "90 00 00",  // Stop
      "90 29 7F", "90 29 00",  // macro 2: FX 2 (note 41)
      "90 27 7F", "90 27 00",  // B: deck B (note 39)
      "90 50 7F",              // Solo held: Shift (note 80)
      "B0 0C 08",              // the left ring clockwise, high sensitivity: deck A's jog wheel up
      "90 50 00",              // Shift let go
                               // warp 3 sends nothing: it points the joystick at deck B
      "B0 09 7F",              // joystick right: delay amount of deck B, filtered end
      "B0 03 7F",              // joystick down: filter of deck B, closed
      "B0 0A 7F",              // crossfader to B: the longest delay time
      "90 50 7F", "90 50 00",  // the left lock: Shift too
      "B0 09 3F", "B0 03 00",  // the joystick in the middle: the echo off,
      "B0 0A 3F",              // the filter open; the crossfader in the middle
  };
  EXPECT_EQ(performed, expected);
  EXPECT_EQ(boxes(), std::vector<std::string>{});
}

// The whole road, checked in the looper's running engine.
TEST_F(PresetRig, TheDm2PlaysTheLooperThroughTheBridgeAndTheCable) {
  bridgeProfile((rig_ / "vantor.dm2").string());
  {
    // The welcome message was seen before.
    std::string ini = slurp(rig_ / "vantor.ini");
    ini.replace(ini.find("showhelp=0"), 10, "showhelp=1");
    std::ofstream(rig_ / "vantor.ini") << ini;
  }

  // The looper's engine in this process, in the rig folder, with its two workers.
  const fs::path before = fs::current_path();
  fs::current_path(rig_);
  vtengine* engine = getEngine();
  ASSERT_TRUE(engine->init());
  ASSERT_FALSE(engine->midiin->portNames.empty());
  ASSERT_EQ(engine->midiin->portNames[0], kCablePort);
  std::atomic<bool> quit{false};
  std::thread midiThread([&] {
    while (!quit) {
      getEngine()->command(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread audioThread([&] {
    while (!quit) {
      getEngine()->command(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  vtchannel& deckA = *engine->fmod->decks[0];
  auto parameter = [&](vtchannel& deck, const char* name, int index) {
    float value = -1.0f;
    for (auto& [file, plugin] : deck.plugins)
      if (plugin.name() == name && plugin.unit) plugin.unit->getParameter(index, &value);
    return value;
  };
  auto zellotap = [&](vtchannel& deck, int index) { return parameter(deck, "2_zellotap", index); };
  auto filter = [&](vtchannel& deck, int index) { return parameter(deck, "1_filter", index); };
  const float delayTimeBefore = zellotap(deckA, 0);
  ASSERT_NEAR(delayTimeBefore, 0.3f, 1e-6f);  // the starting value

  // The performance: each step waits long enough for the bridge's passes and the
  // looper's polls to take it before the next.
  std::ofstream(root_ / "perform.txt") << "wait-open 60000\n"
                                          "wait-reads 20 60000\n"
                                          // Play: deck A (selected at start) plays
                                          "tap play\nwait-reads 10\n"
                                          // the left ring's right-hand pad: loop point 3 of deck A
                                          "tap l-right\nwait-reads 10\n"
                                          // macro 2: FX sample 2 of bank 1 on the selected deck
                                          "tap macro2\nwait-reads 10\n"
                                          // Shift (Solo) held while the left ring turns clockwise: deck A speeds up
                                          "press solo\nwait-reads 2\nturn left 300\nwait-reads 10\nrelease solo\nwait-reads 5\n"
                                          // warp 1 points the stick at deck A; full right: filtered echo
                                          "tap warp1\nwait-reads 5\naxis joyx 255\nwait-reads 10\n"
                                          // joystick down: deck A's filter closed
                                          "axis joyy 255\nwait-reads 10\n"
                                          // crossfader to B: the longest delay time on both decks
                                          "axis crossfader 255\nwait-reads 10\n";
  const fs::path go = root_ / "perform.go";
  Child panel({DM2_PANEL, "--headless", "--script", (root_ / "perform.txt").string(), "--start-after", go.string()});
  ASSERT_TRUE(panel.started());
  ASSERT_EQ(panel.await("dm2-panel: serving").rfind("dm2-panel: serving", 0), 0u);
  const float speedBefore = deckA.speed.load();
  Child korvex({KORVEX_PROGRAM});
  ASSERT_TRUE(korvex.started());
  ASSERT_EQ(korvex.await("korvex: settings file loaded", 30000).rfind("korvex: settings file loaded", 0), 0u);
  std::ofstream{go};

  EXPECT_TRUE(waitUntil([&] { return deckA.isPlaying(); })) << "Play did not start deck A";
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> hold(engine->fmod->guard);
    return deckA.track && deckA.track->next == 2;
  })) << "the pad did not arm loop point 3";
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> hold(engine->fmod->guard);
    return engine->fmod->fxSound != nullptr && engine->fmod->fxDeck == 0;
  })) << "macro 2 played no FX sample";
  // Saturation 0.18 and the filter colour only come with the right half of the knob.
  EXPECT_TRUE(waitUntil([&] { return std::abs(zellotap(deckA, 9) - 0.18f) < 1e-6f; }))
      << "delay amount: saturation " << zellotap(deckA, 9);
  EXPECT_TRUE(waitUntil([&] { return std::abs(zellotap(deckA, 0) - 132 * 0.0015748031f) < 1e-5f; }))
      << "delay time " << zellotap(deckA, 0);
  // The stick pushed down closes the filter: its cutoff at the top of its range, and
  // its second parameter 0.33 (above 83).
  EXPECT_TRUE(waitUntil([&] {
    return std::abs(filter(deckA, 0) - (std::exp(127 / 184.05797f) - 1)) < 1e-4f &&
           std::abs(filter(deckA, 1) - 0.33f) < 1e-6f;
  })) << "filter: parameters " << filter(deckA, 0) << ", " << filter(deckA, 1);
  EXPECT_EQ(panel.await("dm2-panel: script done", 60000), "dm2-panel: script done");
  // Shift and the ring turned clockwise by 300: three reads of the ring, three rising
  // jog values, each speeding deck A up by (1/254)/1.5.
  const float step = (1.0f / 254) / 1.5f;
  EXPECT_TRUE(waitUntil([&] { return deckA.speed.load() - speedBefore > 2.5f * step; }, 5000))
      << "Shift and the ring turned clockwise did not speed deck A up: " << speedBefore << " -> "
      << deckA.speed.load();

  korvex.terminate();
  EXPECT_EQ(korvex.wait(20000), 0);
  quit = true;
  midiThread.join();
  audioThread.join();
  destroyEngine();
  fs::current_path(before);
  EXPECT_EQ(boxes(), std::vector<std::string>{});
}

// A bridge started mid-set (late, or again after a crash) with the preset as its last
// file, while the controller rests, leaves the looper as the DJ left it: deck A keeps
// looping the loop point it plays and has no other one chosen to follow.
TEST_F(PresetRig, StartingTheBridgeMidSetMovesNoLoop) {
  bridgeProfile((rig_ / "vantor.dm2").string());
  const fs::path before = fs::current_path();
  fs::current_path(rig_);
  vtengine* engine = getEngine();
  ASSERT_TRUE(engine->init());
  ASSERT_FALSE(engine->midiin->portNames.empty());
  ASSERT_EQ(engine->midiin->portNames[0], kCablePort);
  std::atomic<bool> quit{false};
  std::thread midiThread([&] {
    while (!quit) {
      getEngine()->command(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread audioThread([&] {
    while (!quit) {
      getEngine()->command(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  vtchannel& deckA = *engine->fmod->decks[0];
  auto loopPoints = [&] {
    std::lock_guard<std::mutex> hold(engine->fmod->guard);
    return deckA.track ? std::make_pair(deckA.track->current, deckA.track->next) : std::make_pair(-1, -1);
  };

  // The workers end with the test, also when it stops early.
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    quit = true;
    if (midiThread.joinable()) midiThread.join();
    if (audioThread.joinable()) audioThread.join();
  }};

  // Deck A plays its 4th loop point.
  engine->selectedCommand(0);
  ASSERT_TRUE(waitUntil([&] { return deckA.isPlaying(); }));
  engine->setMarker(0, 3);
  ASSERT_TRUE(waitUntil([&] { return loopPoints() == std::make_pair(3, 3); }))
      << "deck A does not play loop point 4: " << loopPoints().first << ", " << loopPoints().second;

  // The controller rests while korvex starts and runs for 1.4 s (700 passes).
  std::ofstream(root_ / "rest.txt") << "wait-open 60000\nwait-reads 700 60000\n";
  Child panel({DM2_PANEL, "--headless", "--script", (root_ / "rest.txt").string()});
  ASSERT_TRUE(panel.started());
  ASSERT_EQ(panel.await("dm2-panel: serving").rfind("dm2-panel: serving", 0), 0u);
  Child korvex({KORVEX_PROGRAM});
  ASSERT_TRUE(korvex.started());
  EXPECT_EQ(panel.await("dm2-panel: script done", 60000), "dm2-panel: script done");
  // What korvex sent has long reached the looper, which takes one message every 5 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  EXPECT_EQ(loopPoints(), std::make_pair(3, 3)) << "current, next loop point of deck A";
  EXPECT_TRUE(deckA.isPlaying());

  korvex.terminate();
  EXPECT_EQ(korvex.wait(20000), 0);
  EXPECT_EQ(panel.wait(20000), 0);
  stop.f();
  destroyEngine();
  fs::current_path(before);
}

}  // namespace
