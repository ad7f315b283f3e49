// How long a pad press takes until it sounds: from the moment a pad of the virtual DM2
// goes down until the buffer holding the first sample of the loop point it chooses is
// handed to the audio output, in three parts:
//
//   press -> armed     korvex's 2 ms pass, the cable, the looper's 5 ms MIDI poll
//   armed -> marker    the wait for the playing loop's end marker: where in the loop
//                      the press falls (0 to one loop); the marker counts as reached
//                      when the audio thread's update has run the sync callback that
//                      switches the loop
//   marker -> handed   the looper's mixing ring (buffer length x number of buffers)
//                      and the output's period, until the output cycle whose buffer
//                      holds the new loop's first sample
//
// The output is real time: a private JACK server with the dummy driver, which runs its
// cycles on the clock as a sound card would, and the audio library's JACK output. A
// probe client of this program reads the output's port in the same cycle and notes
// when the first sample of the new loop goes by. korvex runs as its own process
// playing "vantor.dm2" into the cable; the looper's engine runs here as vantor runs it.
//
// Deck A plays a track of three loop points of 0.1 s: silence, then a positive
// constant, then a negative constant, so the sign of the output tells which loop point
// sounds. Presses alternate between the pads that choose the second and the third, at
// random gaps, so they fall at every phase of the loop.
//
// The decision window follows: how close before a marker (as the output hands it on) a
// press may be armed and still be taken at that marker; a later press waits a whole
// loop. Every press is taken at the first marker it is armed at least the window
// before, so armed -> handed lies between the window and the window plus a loop: the
// shortest armed -> handed bounds the window from above, the longest less a loop from
// below.
//
//   bench_rig_sound [count] [--period FRAMES] [--buffer-length N] [--buffers M]
//
// (default 200 presses, 256 frames; the looper's mixing buffer N x M frames as
// vantor.ini's bufferlength and numbuffers give it, default 1024 x 4).
#include <errno.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/rig/looper_here.h"
#include "bench/rig/rig_setup.h"
#include "looper/demo/cuewav.h"
#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "platform/audio/audio.h"
#include "platform/jack/jackclient.h"
#include "platform/jack/testing/jackserver.h"

using namespace rigbench;

namespace {

constexpr int kRate = 44100;
constexpr int kLoopFrames = 4410;
constexpr int kBufferLength = 1024, kNumBuffers = 4;  // vantor.ini's defaults

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A JACK client that reads one port and notes each time the sign of the signal changes
// (silence keeps the last sign): the cycle's start time and the new sign.
struct Probe {
  jack_client_t* client = nullptr;
  jack_port_t* in = nullptr;
  std::atomic<int> sign{0};
  std::atomic<long> changes{0};
  std::atomic<std::int64_t> changedAt{0};

  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<Probe*>(arg);
    const std::int64_t now = nowNanos();
    const auto* samples = static_cast<const float*>(jack_port_get_buffer(self->in, frames));
    int last = self->sign.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < frames; ++i) {
      const int s = samples[i] > 1e-4f ? 1 : samples[i] < -1e-4f ? -1 : 0;
      if (s != 0 && s != last) {
        last = s;
        self->changedAt.store(now, std::memory_order_relaxed);
        self->sign.store(s, std::memory_order_relaxed);
        self->changes.fetch_add(1, std::memory_order_release);
      }
    }
    return 0;
  }

  // Connects the probe to the output port `source` (a regular expression).
  bool open(const std::string& source, std::string* error) {
    client = rigjack::openClient("soundprobe", true);
    if (!client) {
      *error = "the probe cannot reach the JACK server";
      return false;
    }
    in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, &Probe::process, this);
    if (!in || jack_activate(client) != 0) {
      *error = "the probe's port did not open";
      return false;
    }
    const char** ports = jack_get_ports(client, source.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    const bool found = ports && ports[0] && jack_connect(client, ports[0], jack_port_name(in)) == 0;
    if (ports) jack_free(ports);
    if (!found) *error = "no JACK port " + source + " to listen to";
    return found;
  }
  ~Probe() {
    if (client) jack_client_close(client);
  }
};

// The index of the JACK output in the audio library's device list, -1 when none.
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

struct Figures {
  const char* what;
  std::vector<double> ms;
};

void print(const Figures& f) {
  double sum = 0;
  for (double m : f.ms) sum += m;
  std::printf("  %-18s min %7.3f  median %7.3f  mean %7.3f  p99 %7.3f  max %7.3f ms\n", f.what,
              percentile(f.ms, 0), percentile(f.ms, 0.5), sum / static_cast<double>(f.ms.size()),
              percentile(f.ms, 0.99), percentile(f.ms, 1));
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200, period = 256, bufferLength = kBufferLength, numBuffers = kNumBuffers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage: bench_rig_sound [count] [--period FRAMES] [--buffer-length N] [--buffers M]\n"
                  "Times pad presses on the virtual DM2 through korvex, the cable and the looper until the\n"
                  "first sample of the loop point they choose is handed to a JACK output (a private server\n"
                  "with the dummy driver at 44.1 kHz, FRAMES a period, default 256); default 200 presses.\n"
                  "N and M are the looper's mixing buffer (vantor.ini's bufferlength and numbuffers,\n"
                  "default 1024 and 4). Prints the decision window, the output's underruns and late syncs.\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--period") == 0 && i + 1 < argc)
      period = std::max(16, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--buffer-length") == 0 && i + 1 < argc)
      bufferLength = std::max(64, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--buffers") == 0 && i + 1 < argc)
      numBuffers = std::max(2, std::atoi(argv[++i]));
    else
      count = std::max(10, std::atoi(argv[i]));
  }

  PadRoad road;
  std::string error;
  const auto failed = [&](const std::string& why) {
    std::fprintf(stderr, "bench_rig_sound: %s\n", why.c_str());
    return road.finish(1);
  };
  if (!road.prepare("rig-sound-bench", &error)) return failed(error);
  rigjack::testing::PrivateServer server(kRate, period);
  if (!server.ok()) return failed("jackd did not start");
  ::setenv("RIG_AUDIO_OUTPUT", "device", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const int jack = jackDevice();
  if (jack < 0) return failed("the audio library lists no JACK output");

  fs::create_directories(road.root / "a");
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 3 * kLoopFrames; ++i) {
    const std::int16_t v = i < kLoopFrames ? 0 : i < 2 * kLoopFrames ? 8000 : -8000;
    frames.push_back(v);
    frames.push_back(v);
  }
  if (!cuewav::write((road.root / "a" / "t.wav").string(), frames, 2, kRate,
                     {{kLoopFrames, "up"}, {2 * kLoopFrames, "down"}}))
    return failed("cannot write the track");
  std::ofstream(road.root / "vantor.ini") << "[settings]\nshowhelp=1\ndir1=a\nmidiInDevice=0\naudioDevice1=" << jack
                                          << "\naudioDevice2=" << jack << "\nbufferlength=" << bufferLength
                                          << "\nnumbuffers=" << numBuffers << "\nusefx=0\n";
  if (!road.looper.start(road.root, &error)) return failed(error);
  vtchannel& deck = *road.looper.engine->fmod->decks[0];
  deck.command(0);
  deck.command(6);  // speed 0: the loop lasts its 0.1 s

  // The audio thread notes when an update switched the deck's loop.
  std::atomic<long> switches{0};
  std::atomic<std::int64_t> switchedAt{0};
  int lastStart = deck.loopStart;
  road.looper.run([&] {
    const int start = deck.loopStart;
    if (start != lastStart) {
      lastStart = start;
      switchedAt.store(nowNanos(), std::memory_order_relaxed);
      switches.fetch_add(1, std::memory_order_release);
    }
  });
  Probe probe;
  const std::string output = std::string("^") + program_invocation_short_name + "[^:]*:out_1$";
  if (!probe.open(output, &error)) return failed(error);
  if (!road.open(&error)) return failed(error);

  const panel::Control* const pads[2] = {panel::findControl("l-upper-right"), panel::findControl("l-right")};
  int chosen[2] = {-1, -1};
  if (!road.choose(pads, chosen, &error)) return failed(error);
  if (std::min(chosen[0], chosen[1]) != 1 || std::max(chosen[0], chosen[1]) != 2)
    return failed("the pads choose loop points " + std::to_string(chosen[0]) + " and " + std::to_string(chosen[1]) +
                  ", not the second and third");
  const auto signOf = [](int loopPoint) { return loopPoint == 1 ? 1 : -1; };
  const auto waitFor = [](auto done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
  };

  std::mt19937 gen(19);
  // Up to a whole loop after the previous loop point sounded: the press falls at any
  // phase of the playing loop.
  std::uniform_int_distribution<int> gapMicros(0, static_cast<int>(1000000LL * kLoopFrames / kRate));
  Figures armed{"press -> armed", {}}, marker{"armed -> marker", {}}, handed{"marker -> handed", {}},
      whole{"press -> handed", {}}, lead{"armed -> handed", {}};
  int unsettled = 0, lost = 0;
  for (int i = 0; i < count; ++i) {
    const int pad = i % 2, other = chosen[1 - pad];
    // Timed only from a settled state: the other pad's loop point armed and sounding.
    if (!waitFor([&] { return road.looper.next(0) == other && probe.sign == signOf(other); }, 2000)) {
      ++unsettled;
      road.dm2.setPressed(*pads[1 - pad], true);
      road.looper.waitNext(0, [&](int n) { return n == other; }, std::chrono::seconds(2));
      road.dm2.setPressed(*pads[1 - pad], false);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(gapMicros(gen)));
    const long switches0 = switches.load(std::memory_order_acquire);
    const long changes0 = probe.changes.load(std::memory_order_acquire);
    const std::int64_t t0 = nowNanos();
    road.dm2.setPressed(*pads[pad], true);
    const bool isArmed = road.looper.waitNext(0, [&](int n) { return n == chosen[pad]; }, std::chrono::seconds(2));
    const std::int64_t t1 = nowNanos();
    road.dm2.setPressed(*pads[pad], false);
    const bool switched = isArmed && waitFor([&] { return switches.load(std::memory_order_acquire) > switches0; }, 2000);
    const bool sounded = switched && waitFor([&] {
      return probe.changes.load(std::memory_order_acquire) > changes0 && probe.sign == signOf(chosen[pad]);
    }, 2000);
    if (!sounded) {
      ++lost;
      continue;
    }
    const std::int64_t t2 = switchedAt.load(), t3 = probe.changedAt.load();
    armed.ms.push_back((t1 - t0) / 1e6);
    marker.ms.push_back((t2 - t1) / 1e6);
    handed.ms.push_back((t3 - t2) / 1e6);
    whole.ms.push_back((t3 - t0) / 1e6);
    lead.ms.push_back((t3 - t1) / 1e6);
  }
  if (whole.ms.empty()) return failed("no press was heard");

  rigaudio::Stats stats{};
  deck.system->getStats(&stats);
  std::printf("pad press on the virtual DM2 -> korvex -> cable -> looper -> first sample of the new loop handed to\n"
              "the JACK output (%zu presses; JACK dummy driver at %d Hz, period %d frames = %.2f ms; the looper's\n"
              "buffer %d x %d frames = %.1f ms; loops of %d frames = %.1f ms):\n",
              whole.ms.size(), kRate, period, 1000.0 * period / kRate, bufferLength, numBuffers,
              1000.0 * bufferLength * numBuffers / kRate, kLoopFrames, 1000.0 * kLoopFrames / kRate);
  for (const Figures* f : {&armed, &marker, &handed, &whole, &lead}) print(*f);
  const double loopMs = 1000.0 * kLoopFrames / kRate;
  std::printf("  decision window (how close before its marker is handed on a press may be armed and still be\n"
              "    taken there): between %.1f ms (longest armed -> handed less a loop) and %.1f ms (shortest)\n",
              percentile(lead.ms, 1) - loopMs, percentile(lead.ms, 0));
  std::printf("  %d presses not heard within 2 s, %d skipped (the other loop point was not sounding before); "
              "output: %llu underruns, %llu late syncs\n",
              lost, unsettled, static_cast<unsigned long long>(stats.underruns),
              static_cast<unsigned long long>(stats.lateSyncs));
  return road.finish(0);
}
