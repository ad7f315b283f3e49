// How long a pad press takes from another process to the looper: a note sent into the
// virtual cable by a second process, until the loop point it chooses is armed on the
// deck. Prints its figures.
//
// The looper's side runs as vantor runs it: the engine reads the cable's first port,
// its MIDI thread polls once every 5 ms (taking every message waiting) and its audio
// thread updates the decks every 10 ms, on the audio library's real-time discarding
// output.
// The sender is this program started again as a child process ("--sender"): it opens
// the cable's output port through the MIDI services and sends a note-on for each line
// it reads. The time runs from just before the line is written to the sender until the
// deck's next loop point has changed (watched every 20 us); so it includes the pipe to
// the sender and its send, the cable's hand-over, the input queue and the wait for the
// next poll. Notes alternate between pads 60 and 61 (loop points 0 and 1) at random
// gaps, so that they land at every phase of the 5 ms poll.
//
//   bench_looper_note [count]            (default 400)
//
// It makes its own registry and runtime folder in a temporary folder and installs the
// cable there (CABLE_LIBRARY, as built), so it touches nothing of the user's.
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
#include "platform/midi/mmsystem.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
const char* const kCablePort = "Tandix NT:  1";

// The sender: one note-on (channel 1, velocity 127) per line "NOTE" on standard input.
int runSender() {
  const UINT count = midiOutGetNumDevs();
  UINT device = count;
  for (UINT i = 0; i < count; ++i) {
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && std::strcmp(caps.szPname, kCablePort) == 0)
      device = i;
  }
  HMIDIOUT out = nullptr;
  if (device == count || midiOutOpen(&out, device, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "sender: cannot open '%s'\n", kCablePort);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[32];
  while (std::fgets(line, sizeof line, stdin)) {
    const int note = std::atoi(line);
    midiOutShortMsg(out, 0x90u | static_cast<DWORD>(note) << 8 | 127u << 16);
  }
  midiOutClose(out);
  return 0;
}

// Installs the cable into the driver list of this program's own registry.
bool installCable() { return midi::installDriver(CABLE_LIBRARY).ok; }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sender") == 0) return runSender();
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("Usage: bench_looper_note [count]\nTimes notes sent by another process through the cable\n"
                "until the looper has armed the loop point they choose (default 400 notes).\n");
    return 0;
  }
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;

  const fs::path rig = fs::temp_directory_path() / ("looper-note-bench-" + std::to_string(::getpid()));
  fs::create_directories(rig / "a");
  ::mkdir((rig / "run").c_str(), 0700);
  ::setenv("RIG_REGISTRY_DIR", (rig / "registry").c_str(), 1);
  ::setenv("RIG_RUNTIME_DIR", (rig / "run").c_str(), 1);
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("RIG_UI_LOG", (rig / "boxes.log").c_str(), 1);
  if (!installCable()) {
    std::fprintf(stderr, "cannot install the cable in %s\n", (rig / "registry").c_str());
    return 1;
  }
  // Deck A: a track of four loop points; the deck has played once (loaded, loop mode 1)
  // and stands stopped, so each chosen loop point is armed at once.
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

  // The sender process, its standard input and output on pipes.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  char self[] = "/proc/self/exe";
  char flag[] = "--sender";
  char* childArgv[] = {self, flag, nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, childArgv, environ) != 0) return 1;
  ::close(toChild[0]);
  ::close(fromChild[1]);
  FILE* toSender = ::fdopen(toChild[1], "w");
  FILE* fromSender = ::fdopen(fromChild[0], "r");
  char ready[16] = "";
  if (!std::fgets(ready, sizeof ready, fromSender) || std::strncmp(ready, "ready", 5) != 0) {
    std::fprintf(stderr, "the sender did not start\n");
    return 1;
  }

  std::mt19937 gen(11);
  std::uniform_int_distribution<int> gapMicros(0, 7000);
  std::vector<double> millis;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    const int loopPoint = i % 2;
    const auto t0 = std::chrono::steady_clock::now();
    std::fprintf(toSender, "%d\n", 60 + loopPoint);
    std::fflush(toSender);
    bool armed = false;
    const auto limit = t0 + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < limit) {
      if (e->fillSnapshot()->next[0] == loopPoint) {
        armed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (armed)
      millis.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    else
      ++lost;
    std::this_thread::sleep_for(std::chrono::microseconds(gapMicros(gen)));
  }
  std::fclose(toSender);
  std::fclose(fromSender);
  int status = 0;
  ::waitpid(child, &status, 0);
  stop = true;
  midiThread.join();
  audioThread.join();
  destroyEngine();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(rig);

  if (millis.empty()) {
    std::printf("no note armed a loop point (%d lost)\n", lost);
    return 1;
  }
  double sum = 0;
  for (double m : millis) sum += m;
  std::printf("note from another process -> loop point armed (%zu notes, MIDI poll every 5 ms):\n", millis.size());
  std::printf("  min %.3f ms, median %.3f ms, mean %.3f ms, p99 %.3f ms, max %.3f ms, %d not armed within 2 s\n",
              percentile(millis, 0.0), percentile(millis, 0.5), sum / static_cast<double>(millis.size()),
              percentile(millis, 0.99), percentile(millis, 1.0), lost);
  return 0;
}
