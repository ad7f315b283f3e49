// Whether a small mixing buffer holds up: the looper's engine plays the demonstration
// rig (both decks, the FX samples, the filter and delay plug-ins on both decks) into a
// real-time JACK output for a number of minutes, while a MIDI player on the cable moves
// it as a performance would: loop points on both decks every two seconds, an FX sample
// every second, the filter, delay amount and delay time knobs four times a second.
// Every minute it prints the output's underruns (periods the ring could not fill) and
// late syncs (markers whose update came after the mixer could wait), and at the end the
// totals; the exit code is 0 when the output never ran short.
//
//   bench_rig_lowlatency [--minutes N] [--buffer-length N] [--buffers M] [--period FRAMES]
//
// (default 10 minutes; the looper's mixing buffer 256 x 2 frames, 11.6 ms; a private
// real-time JACK server with the dummy driver at 44.1 kHz and 256-frame periods).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/rig/looper_here.h"
#include "bench/rig/rig_setup.h"
#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "platform/audio/audio.h"
#include "platform/jack/testing/jackserver.h"
#include "platform/midi/mmsystem.h"

using namespace rigbench;

namespace {

constexpr int kRate = 44100;

// The looper's MIDI notes and controllers (channel 1) that this player uses.
constexpr int kPlayPad = 1, kDeckAPad = 38, kDeckBPad = 39, kFxPad0 = 40;
constexpr int kDeckALoopPad0 = 60, kDeckBLoopPad0 = 68;
constexpr int kFilterBoth = 2, kDelayAmountBoth = 8, kDelayTimeBoth = 10;

int jackDevice() {
  rigaudio::System* sys = nullptr;
  if (rigaudio::System::create(&sys) != rigaudio::Result::Ok) return -1;
  int count = 0, found = -1;
  sys->getNumDrivers(&count);
  for (int i = 0; i < count; ++i) {
    char name[256] = {};
    sys->getDriverName(i, name, sizeof name);
    if (std::strncmp(name, "JACK", 4) == 0) found = i;
  }
  sys->release();
  return found;
}

// An output of the cable's first port, as korvex would send to it.
class Player {
 public:
  bool open() {
    const UINT n = midiOutGetNumDevs();
    for (UINT i = 0; i < n; ++i) {
      MIDIOUTCAPSA caps{};
      if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && std::strcmp(caps.szPname, kCablePort) == 0)
        return midiOutOpen(&out_, i, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR;
    }
    return false;
  }
  ~Player() {
    if (out_) midiOutClose(out_);
  }
  void note(int note) {
    send(0x90, note, 127);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(0x90, note, 0);
  }
  void controller(int number, int value) { send(0xB0, number, value); }

 private:
  void send(int status, int data1, int data2) {
    midiOutShortMsg(out_, static_cast<DWORD>(status | (data1 & 0x7F) << 8 | (data2 & 0x7F) << 16));
  }
  HMIDIOUT out_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10, bufferLength = 256, numBuffers = 2, period = 256;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--minutes") == 0 && more)
      minutes = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--buffer-length") == 0 && more)
      bufferLength = std::max(64, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--buffers") == 0 && more)
      numBuffers = std::max(2, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--period") == 0 && more)
      period = std::max(16, std::atoi(argv[++i]));
    else {
      std::printf("Usage: bench_rig_lowlatency [--minutes N] [--buffer-length N] [--buffers M] [--period FRAMES]\n"
                  "Plays the demonstration rig (both decks, FX, the filter and delay plug-ins) into a JACK\n"
                  "output (private dummy server, 44.1 kHz, FRAMES a period, default 256) with the looper's\n"
                  "mixing buffer N x M (default 256 x 2) for N minutes (default 10), moving it over MIDI,\n"
                  "and prints the output's underruns and late syncs every minute. Exit code 0: no underrun.\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  const fs::path root = makePrivateRoot("rig-lowlatency");
  LooperHere looper;
  const auto finish = [&](int code) {
    looper.stop();
    fs::current_path(fs::temp_directory_path());
    if (code == 0)
      fs::remove_all(root);
    else
      std::fprintf(stderr, "(the bench's folder is kept: %s)\n", root.c_str());
    return code;
  };
  const auto failed = [&](const std::string& why) {
    std::fprintf(stderr, "bench_rig_lowlatency: %s\n", why.c_str());
    return finish(1);
  };
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("RIG_AUDIO_OUTPUT", "device", 1);
  // A box is answered at once and logged: nobody is there to click it.
  ::setenv("RIG_UI_ANSWERS", "1,1,1,1,1,1,1,1", 1);
  if (!installCable()) return failed("cannot install the cable");
  // A real-time server, as one playing a sound card runs: an ordinary one, held up
  // by a busy machine, catches up with cycles back to back and drains any small ring.
  rigjack::testing::PrivateServer server(kRate, period, /*realtime=*/true);
  if (!server.ok()) return failed("jackd did not start");
  const int jack = jackDevice();
  if (jack < 0) return failed("the audio library lists no JACK output");

  {
    Process demo({RIGDEMO, root.string()}, root / "rigdemo.log");
    if (demo.wait(120000) != 0) return failed("vantor_rigdemo failed (see rigdemo.log)");
  }
  int plugins = 0;
  for (const char* plugin : {ZELLOTAP_PLUGIN, FILTER_PLUGIN})
    if (*plugin && fs::exists(plugin)) {
      fs::copy_file(plugin, root / "VST" / fs::path(plugin).filename(), fs::copy_options::overwrite_existing);
      ++plugins;
    }
  std::ofstream(root / "vantor.ini") << "[settings]\nmidiInDevice=0\naudioDevice1=" << jack << "\naudioDevice2=" << jack
                                     << "\nusefx=1\nshowhelp=0\nbufferlength=" << bufferLength
                                     << "\nnumbuffers=" << numBuffers << "\nuseheadphones=0\ndir1=decks/A\ndir2=decks/B\n";
  std::string error;
  if (!looper.start(root, &error)) return failed(error);
  looper.run();
  Player player;
  if (!player.open()) return failed("cannot open the cable's port as an output");

  // Both decks playing.
  for (int deckPad : {kDeckAPad, kDeckBPad}) {
    player.note(deckPad);
    player.note(kPlayPad);
  }
  vtfmod& fmod = *looper.engine->fmod;
  plugins = static_cast<int>(fmod.decks[0]->plugins.size());
  std::printf("the demonstration rig on a JACK output (real-time server, dummy driver, %d Hz, period %d frames = %.2f ms); the looper's\n"
              "mixing buffer %d x %d frames = %.1f ms; both decks, FX, %d plug-in%s loaded per deck; %d minute%s\n",
              kRate, period, 1000.0 * period / kRate, bufferLength, numBuffers,
              1000.0 * bufferLength * numBuffers / kRate, plugins, plugins == 1 ? "" : "s", minutes,
              minutes == 1 ? "" : "s");
  std::fflush(stdout);

  const auto stats = [&] {
    rigaudio::Stats total{};
    for (size_t d = 0; d < fmod.decks.size(); ++d) {
      // Decks on one device share a system: count it once.
      if (d == 1 && fmod.decks[1]->system == fmod.decks[0]->system) break;
      rigaudio::Stats s{};
      fmod.decks[d]->system->getStats(&s);
      total.underruns += s.underruns;
      total.lateSyncs += s.lateSyncs;
      total.mixedFrames += s.mixedFrames;
      total.syncsDelivered += s.syncsDelivered;
    }
    return total;
  };

  std::mt19937 gen(23);
  const auto start = Clock::now();
  rigaudio::Stats last = stats();
  for (int tick = 1; Clock::now() - start < std::chrono::minutes(minutes); ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(250) * tick);
    player.controller(kFilterBoth, static_cast<int>(gen() % 128));
    player.controller(kDelayAmountBoth, static_cast<int>(gen() % 128));
    player.controller(kDelayTimeBoth, static_cast<int>(gen() % 128));
    if (tick % 4 == 0) player.note(kFxPad0 + static_cast<int>(gen() % 4));
    if (tick % 8 == 0) {
      player.note(kDeckALoopPad0 + static_cast<int>(gen() % 4));
      player.note(kDeckBLoopPad0 + static_cast<int>(gen() % 4));
    }
    if (tick % 240 == 0) {
      const rigaudio::Stats now = stats();
      std::printf("  minute %3d: %llu underruns, %llu late syncs (%llu syncs delivered, %.1f s mixed)\n", tick / 240,
                  static_cast<unsigned long long>(now.underruns - last.underruns),
                  static_cast<unsigned long long>(now.lateSyncs - last.lateSyncs),
                  static_cast<unsigned long long>(now.syncsDelivered - last.syncsDelivered),
                  static_cast<double>(now.mixedFrames - last.mixedFrames) / kRate);
      std::fflush(stdout);
      last = now;
    }
  }
  const rigaudio::Stats end = stats();
  std::printf("in all: %llu underruns, %llu late syncs, %llu syncs delivered, %.1f s mixed\n",
              static_cast<unsigned long long>(end.underruns), static_cast<unsigned long long>(end.lateSyncs),
              static_cast<unsigned long long>(end.syncsDelivered), static_cast<double>(end.mixedFrames) / kRate);
  return finish(end.underruns == 0 ? 0 : 3);
}
