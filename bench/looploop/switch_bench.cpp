// How exactly a deck switches loop points at its markers in real time, and how long
// choosing a loop point takes. Prints its figures.
//
// The engine runs as vantor runs it: the audio thread updates the decks every 10 ms
// and a second thread, standing in for the MIDI thread, chooses loop points every
// 5 ms. The output is the audio library's real-time discarding output (no sound card
// needed), mixing ahead of time on its own thread exactly as for a device.
//
// Deck A plays a ramp (every sample tells its frame) with five loop points of 8000
// frames. Each time a switch is done the chooser picks a loop point at least two away,
// so the switch is a jump that shows in the channel's output: after each update the
// bench reads the channel's latest output values, finds the last time the frame just
// before the marker was played, and counts the samples that still followed the old
// loop's own course before the jump (0: the switch landed exactly at the marker; more:
// it came that many samples late).
//
//   bench_looploop_switch [seconds [bufferlength numbuffers]]   (default 20, 1024 4)
//
// A mixing buffer too short to cover an update period (say 64 2) makes the library
// go on past markers it cannot wait at: the landings then show how late they came.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "looper/demo/cuewav.h"
#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"

namespace {

constexpr int kLoop = 8000;              // frames per loop point
constexpr int kFrames = 5 * kLoop + 500; // the end marker at frame 40499, its sync at 40000
constexpr int kPoints = 5;

int frameOf(float v) { return static_cast<int>(std::lround(v * 32768.0)) + 32768; }

// The marker at which a switch away from loop point k happens: its end marker, or
// for the last loop point the "end" sync point 2000 bytes (500 frames) before the end.
int switchFrame(int k) { return k < kPoints - 1 ? (k + 1) * kLoop : kFrames - 500; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: bench_looploop_switch [seconds [bufferlength numbuffers]]\n"
        "Runs the looper's engine in real time on the discarding output (default 20 s,\n"
        "mixing buffer 1024 x 4) and prints how far from the marker each loop-point\n"
        "switch lands, the audio library's sync counters and the time from a loop-point\n"
        "command to the switch being armed.\n");
    return 0;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int bufferLength = argc > 3 ? std::atoi(argv[2]) : 1024;
  const int numBuffers = argc > 3 ? std::atoi(argv[3]) : 4;
  namespace fs = std::filesystem;
  const fs::path rig = fs::temp_directory_path() / ("looploop-bench-" + std::to_string(::getpid()));
  fs::create_directories(rig / "a");
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < kFrames; ++i) {
    ramp.push_back(static_cast<std::int16_t>(i - 32768));
    ramp.push_back(static_cast<std::int16_t>(32767 - i));
  }
  std::vector<cuewav::Marker> markers;
  for (int k = 1; k < kPoints; ++k) markers.push_back({k * kLoop, "m" + std::to_string(k)});
  if (!cuewav::write((rig / "a" / "ramp.wav").string(), ramp, 2, 44100, markers)) return 1;
  std::ofstream(rig / "vantor.ini") << "[settings]\nshowhelp=1\ndir1=a\nbufferlength=" << bufferLength
                                    << "\nnumbuffers=" << numBuffers << "\n";
  fs::current_path(rig);
  ::setenv("RIG_AUDIO_OUTPUT", "null", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("RIG_UI_LOG", (rig / "boxes.log").c_str(), 1);

  vtengine* e = getEngine();
  if (!e->init()) return 1;
  vtchannel& deck = *e->fmod->decks[0];
  deck.command(0);

  std::atomic<bool> stop{false};
  std::vector<double> commandMicros;
  std::vector<int> landings;
  int unreadable = 0;
  std::map<int, int> byDistance;

  std::thread chooser([&] {
    unsigned seed = 7;
    while (!stop) {
      int current = 0, next = 0;
      {
        auto lock = e->fmod->lock();
        if (deck.track) current = deck.track->current, next = deck.track->next;
      }
      if (current == next) {
        std::vector<int> far;
        for (int k = 0; k < kPoints; ++k)
          if (std::abs(k - current) >= 2) far.push_back(k);
        seed = seed * 1103515245u + 12345u;
        const int choice = far[(seed >> 16) % far.size()];
        const auto t0 = std::chrono::steady_clock::now();
        e->setMarker(0, choice);
        const auto t1 = std::chrono::steady_clock::now();
        commandMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<float> wave(vtaudio::Channel::kWaveDataMax);
  int last = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    e->command(0);
    int current = 0;
    {
      auto lock = e->fmod->lock();
      current = deck.track ? deck.track->current : 0;
      if (current != last) deck.channel.getWaveData(wave.data(), static_cast<int>(wave.size()), 0);
    }
    if (current != last) {
      // The last time the old loop's final frame before the marker was played, then how
      // far the old loop went on before the jump.
      const int marker = switchFrame(last);
      int j = -1;
      for (int i = static_cast<int>(wave.size()) - 1; i >= 0; --i)
        if (frameOf(wave[i]) == marker - 1) {
          j = i;
          break;
        }
      if (j < 0) {
        ++unreadable;
      } else {
        // A late switch lets the old loop go on its own course first: on past an inner
        // marker, or round from its end to its start.
        const int loopStart = last * kLoop;
        const int loopEnd = last < kPoints - 1 ? (last + 1) * kLoop : kFrames - 1;
        auto after = [&](int f) { return f + 1 < loopEnd ? f + 1 : loopStart; };
        int late = 0;
        int expected = after(marker - 1);
        while (j + 1 + late < static_cast<int>(wave.size()) && frameOf(wave[j + 1 + late]) == expected) {
          ++late;
          expected = after(expected);
        }
        landings.push_back(late);
        byDistance[late]++;
      }
      last = current;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  chooser.join();

  rigaudio::Stats st;
  e->fmod->systems[0]->getStats(&st);
  std::printf("\nmixing buffer %d x %d samples\n", bufferLength, numBuffers);
  std::printf("loop point switches measured: %zu over %d s (%d not found in the output window)\n",
              landings.size(), seconds, unreadable);
  std::printf("landing, samples after the marker:");
  for (auto [d, n] : byDistance) std::printf(" %d: %d times;", d, n);
  std::printf("\n");
  if (!landings.empty())
    std::printf("landing min %d, max %d samples\n", *std::min_element(landings.begin(), landings.end()),
                *std::max_element(landings.begin(), landings.end()));
  std::printf("audio library: %llu sync points delivered, %llu late, longest mixer wait %llu us, "
              "longest delay marker to callback %llu us, mean %.0f us\n",
              static_cast<unsigned long long>(st.syncsDelivered), static_cast<unsigned long long>(st.lateSyncs),
              static_cast<unsigned long long>(st.syncWaitMaxMicros),
              static_cast<unsigned long long>(st.syncDelayMaxMicros),
              st.syncsDelivered ? double(st.syncDelayTotalMicros) / double(st.syncsDelivered) : 0.0);
  std::printf("loop point command to switch armed (setMarker): %zu commands, median %.2f us, "
              "p99 %.2f us, max %.2f us\n",
              commandMicros.size(), percentile(commandMicros, 0.5), percentile(commandMicros, 0.99),
              commandMicros.empty() ? 0.0 : *std::max_element(commandMicros.begin(), commandMicros.end()));
  destroyEngine();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(rig);
  return 0;
}
