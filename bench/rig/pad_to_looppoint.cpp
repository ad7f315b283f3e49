// How long a pad press takes through the whole rig: from the moment a pad of the
// virtual DM2 goes down until the loop point it chooses is armed on the looper's deck.
// Prints its figures.
//
// The DM2 is served by this program (the panel's model, as dm2-panel serves it);
// korvex runs as its own process, headless, playing the "vantor.dm2" preset into the
// cable's first port; the looper's engine runs here as vantor runs it: its MIDI thread
// polls the cable every 5 ms and its audio thread updates the decks every 10 ms. The
// time includes korvex's 2 ms processing pass, the cable's hand-over, the looper's input
// queue and the wait for its next poll. Presses alternate between two pads of the left
// ring at random gaps, so that they land at every phase of both the bridge's pass and
// the looper's poll.
//
//   bench_rig_pad [count]            (default 1000)
//
// Everything lives in a temporary folder (registry, runtime objects, DM2 sockets,
// korvex's settings), so nothing of the user's is touched.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "looper/demo/cuewav.h"
#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsnapshot.h"
#include "platform/midi/drivers.h"
#include "platform/registry/registry.h"
#include "tools/dm2-panel/panel_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const char* const kCablePort = "Tandix NT:  1";

bool installCable() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, midi::kDriverListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const std::string path = CABLE_LIBRARY;
  const bool ok = RegSetValueExA(key, "midi", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>(path.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Waits until the deck's next loop point satisfies `pred`, at most `limit`.
template <class Pred>
bool waitNext(vtengine* e, Pred pred, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred(e->fillSnapshot()->next[0])) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("Usage: bench_rig_pad [count]\nTimes pad presses on the virtual DM2 through korvex and the cable\n"
                "until the looper has armed the loop point they choose (default 1000 presses).\n");
    return 0;
  }
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;

  const fs::path rig = fs::temp_directory_path() / ("rig-pad-bench-" + std::to_string(::getpid()));
  fs::create_directories(rig / "a");
  fs::create_directories(rig / "config" / "halvik");
  for (const char* d : {"run", "dm2"}) ::mkdir((rig / d).c_str(), 0700);
  ::setenv("RIG_REGISTRY_DIR", (rig / "registry").c_str(), 1);
  ::setenv("RIG_RUNTIME_DIR", (rig / "run").c_str(), 1);
  ::setenv("RIG_DM2_DIR", (rig / "dm2").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (rig / "config").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("RIG_UI_LOG", (rig / "boxes.log").c_str(), 1);
  if (!installCable()) {
    std::fprintf(stderr, "cannot install the cable in %s\n", (rig / "registry").c_str());
    return 1;
  }
  std::ofstream(rig / "config" / "halvik" / "korvex.conf")
      << "[Settings]\nMidi_out_port=\"" << kCablePort << "\"\nlastfile=\"" << PRESET_PATH << "\"\n";

  // The controller first: korvex looks for it when it starts.
  panel::PanelModel dm2;
  std::string error;
  bool calibrated = false;
  if (!panel::calibrateIfMissing(&calibrated, &error) || !dm2.startDevice("bench", &error)) {
    std::fprintf(stderr, "cannot serve the DM2: %s\n", error.c_str());
    return 1;
  }

  // Deck A: a track of four loop points, played once and stopped, so that each chosen
  // loop point is armed as soon as the looper takes the note.
  std::vector<std::int16_t> silence(2 * 40000, 0);
  if (!cuewav::write((rig / "a" / "t.wav").string(), silence, 2, 44100, {{10000, "b"}, {20000, "c"}, {30000, "d"}}))
    return 1;
  std::ofstream(rig / "vantor.ini") << "[settings]\nshowhelp=1\ndir1=a\nmidiInDevice=0\n";
  fs::current_path(rig);
  vtengine* e = getEngine();
  if (!e->init() || !e->midiin->isOpen() || e->midiin->portNames[0] != kCablePort) {
    std::fprintf(stderr, "the looper did not open '%s'\n", kCablePort);
    return 1;
  }
  vtchannel& deck = *e->fmod->decks[0];
  deck.command(0);
  deck.command(1);
  std::atomic<bool> stop{false};
  std::thread midiThread([&] {
    while (!stop) {
      e->command(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread audioThread([&] {
    while (!stop) {
      e->command(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  char program[] = KORVEX_PATH;
  char* korvexArgv[] = {program, nullptr};
  pid_t korvex = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (rig / "korvex.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&korvex, KORVEX_PATH, &actions, nullptr, korvexArgv, environ) != 0) return 1;
  const auto finish = [&](int code) {
    ::kill(korvex, SIGTERM);
    ::waitpid(korvex, nullptr, 0);
    stop = true;
    midiThread.join();
    audioThread.join();
    destroyEngine();
    fs::current_path(fs::temp_directory_path());
    if (code == 0) fs::remove_all(rig);
    else std::fprintf(stderr, "(the bench's folder is kept: %s)\n", rig.c_str());
    return code;
  };
  if (!dm2.waitUntil([](const panel::Snapshot& s) { return s.clientOpen && s.reads > 50; }, 30000)) {
    std::fprintf(stderr, "korvex did not read the DM2\n");
    return finish(1);
  }

  // Which loop point each of the two pads chooses, as the preset maps them.
  // (The second and third pads clockwise from the top: neither chooses the loop point
  // armed at the start, so each press shows as a change.)
  const panel::Control* pads[2] = {panel::findControl("l-upper-right"), panel::findControl("l-right")};
  int chosen[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    const int before = e->fillSnapshot()->next[0];
    dm2.setPressed(*pads[i], true);
    if (!waitNext(e, [&](int n) { return n != before; }, std::chrono::seconds(3))) {
      std::fprintf(stderr, "pad %s armed nothing (is korvex playing the preset? see korvex.log)\n", pads[i]->name);
      return finish(1);
    }
    chosen[i] = e->fillSnapshot()->next[0];
    dm2.setPressed(*pads[i], false);
    if (i == 1 && chosen[1] == chosen[0]) {
      std::fprintf(stderr, "pads %s and %s choose the same loop point\n", pads[0]->name, pads[1]->name);
      return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::mt19937 gen(19);
  std::uniform_int_distribution<int> gapMicros(3000, 10000);  // the release is seen before the next press
  std::vector<double> millis;
  int lost = 0, unsettled = 0;
  for (int i = 0; i < count; ++i) {
    const int pad = i % 2;
    // Only a press that finds the other pad's loop point armed is timed: anything else
    // would time a change that had already happened.
    if (!waitNext(e, [&](int n) { return n == chosen[1 - pad]; }, std::chrono::milliseconds(100))) {
      ++unsettled;
      dm2.setPressed(*pads[1 - pad], true);
      waitNext(e, [&](int n) { return n == chosen[1 - pad]; }, std::chrono::seconds(2));
      dm2.setPressed(*pads[1 - pad], false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto t0 = Clock::now();
    dm2.setPressed(*pads[pad], true);
    const bool armed = waitNext(e, [&](int n) { return n == chosen[pad]; }, std::chrono::seconds(2));
    const auto t1 = Clock::now();
    if (armed) millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    else ++lost;
    dm2.setPressed(*pads[pad], false);
    std::this_thread::sleep_for(std::chrono::microseconds(gapMicros(gen)));
  }
  if (millis.empty()) {
    std::printf("no pad press armed a loop point (%d lost)\n", lost);
    return finish(1);
  }
  double sum = 0;
  for (double m : millis) sum += m;
  std::printf("pad press on the virtual DM2 -> korvex -> cable -> loop point armed (%zu presses; bridge pass 2 ms, "
              "looper poll 5 ms):\n",
              millis.size());
  std::printf("  min %.3f ms, median %.3f ms, mean %.3f ms, p99 %.3f ms, max %.3f ms, %d not armed within 2 s,"
              " %d presses skipped (the other loop point was not armed before)\n",
              percentile(millis, 0.0), percentile(millis, 0.5), sum / static_cast<double>(millis.size()),
              percentile(millis, 0.99), percentile(millis, 1.0), lost, unsettled);
  return finish(0);
}
