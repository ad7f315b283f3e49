// Figures of the audio library:
// - the cost of mixing one second of audio for two looping deck channels (with loop
//   points and a sync-point callback on each), an FX sample and two effect units
//   whose plug-in only copies (so its own cost is left out), as times faster than
//   real time on one core;
// - on the real-time (discarding) output, the time from the mixer reaching a sync
//   point to the updating thread (every 10 ms, as the looper's audio thread) taking
//   its callback, against the update period.

#include "platform/audio/audio.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace rigaudio;

namespace {

std::string writeTone(const std::string& dir, const char* name, int frames, double freq) {
  std::string path = dir + "/" + name;
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> s;
  for (int i = 0; i < frames; ++i) {
    float v = float(0.3 * std::sin(2 * M_PI * freq * i / 44100.0));
    s.push_back(v);
    s.push_back(-v);
  }
  sf_writef_float(f, s.data(), frames);
  sf_close(f);
  return path;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/rigaudio-bench-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Sync points as a deck's track has them from its file's markers.
void addMarkers(Sound* s, const std::vector<int>& frames) {
  for (int f : frames) s->addSyncPoint(unsigned(f) * 4u, "marker", nullptr);
}

void onSync(Channel ch, int, void*) {
  // what a deck does at a marker with no new loop point chosen: apply the loop again
  unsigned a = 0, b = 0;
  ch.getLoopPoints(&a, &b);
  ch.setLoopPoints(a, b);
}

void BM_MixOneSecond(benchmark::State& state) {
  const float pitch = float(state.range(0)) / 1000.f;
  TempDir dir;
  std::string trackA = writeTone(dir.path, "a.wav", 44100 * 8, 110);
  std::string trackB = writeTone(dir.path, "b.wav", 44100 * 8, 220);
  std::string fx = writeTone(dir.path, "fx.wav", 44100 * 3, 880);
  System* sys = nullptr;
  System::create(&sys);
  sys->setOutput(Output::NonRealtime);
  sys->init(2);
  unsigned plugin = 0;
  if (!ok(sys->loadPlugin(PASSTHROUGH_PLUGIN_PATH, &plugin))) {
    state.SkipWithError("cannot load the passthrough plug-in");
    return;
  }
  for (int i = 0; i < 2; ++i) {
    EffectUnit* u = nullptr;
    sys->createEffect(plugin, &u);
    sys->addEffect(u);
    u->setActive(true);
  }
  ChannelGroup* master = nullptr;
  sys->getMasterChannelGroup(&master);
  master->setPitch(pitch);
  Sound *a = nullptr, *b = nullptr, *f = nullptr;
  sys->createSound(trackA.c_str(), kModeLoopNormal, &a);
  sys->createSound(trackB.c_str(), kModeLoopNormal, &b);
  sys->createSound(fx.c_str(), kModeLoopOff, &f);
  addMarkers(a, {44100, 44100 + 15000, 44100 + 30000, 132300});
  addMarkers(b, {22050, 44100, 66150, 110250});
  Channel ca, cb, cf;
  sys->playSound(a, false, &ca);
  sys->playSound(b, false, &cb);
  // Loops of half a second and a bit, so that every second passes markers and wraps.
  ca.setLoopPoints(44100 * 4, (44100 + 30000) * 4);
  cb.setLoopPoints(22050 * 4, 66150 * 4);
  ca.setSyncCallback(onSync, nullptr);
  cb.setSyncCallback(onSync, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    cf.stop();
    sys->playSound(f, false, &cf);   // a fresh FX sample each second
    state.ResumeTiming();
    for (int u = 0; u < 100; ++u) sys->update();   // 100 updates of 441 frames: 1 s
  }
  state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  Stats st{};
  sys->getStats(&st);
  state.counters["syncs_per_s"] = double(st.syncsDelivered) / double(st.mixedFrames / 44100 + 1);
  sys->release();
}
BENCHMARK(BM_MixOneSecond)->Arg(1000)->Arg(975)->Unit(benchmark::kMicrosecond);

void BM_SyncPassToCallback(benchmark::State& state) {
  TempDir dir;
  // Markers every 0.1 s inside a loop of a second: ten firings a second.
  std::vector<int> cues;
  for (int i = 1; i <= 10; ++i) cues.push_back(i * 4410);
  std::string track = writeTone(dir.path, "t.wav", 44100 * 2, 110);
  Stats st{};
  double gapMax = 0, gapTotal = 0;
  int gaps = 0;
  for (auto _ : state) {
    System* sys = nullptr;
    System::create(&sys);
    sys->setOutput(Output::Null);
    sys->setDSPBufferSize(1024, 4);
    sys->init(2);
    Sound* s = nullptr;
    sys->createSound(track.c_str(), kModeLoopNormal, &s);
    addMarkers(s, cues);
    Channel ch;
    sys->playSound(s, false, &ch);
    ch.setLoopPoints(0, 44100 * 4);
    ch.setSyncCallback(onSync, nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto last = std::chrono::steady_clock::now();
    bool first = true;
    while (std::chrono::steady_clock::now() < end) {
      // The update period as it really runs: the time from one update's start to the
      // next (10 ms of sleep plus the update itself and the scheduler's lateness).
      auto now = std::chrono::steady_clock::now();
      if (!first) {
        double gap = std::chrono::duration<double, std::milli>(now - last).count();
        gapMax = std::max(gapMax, gap);
        gapTotal += gap;
        ++gaps;
      }
      first = false;
      last = now;
      sys->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sys->getStats(&st);
    sys->release();
  }
  state.counters["syncs"] = double(st.syncsDelivered);
  state.counters["delay_mean_ms"] =
      st.syncsDelivered ? double(st.syncDelayTotalMicros) / double(st.syncsDelivered) / 1000.0 : 0.0;
  state.counters["delay_max_ms"] = double(st.syncDelayMaxMicros) / 1000.0;
  state.counters["update_period_ms"] = 10.0;
  state.counters["update_period_mean_ms"] = gaps ? gapTotal / gaps : 0.0;
  state.counters["update_period_max_ms"] = gapMax;
  state.counters["late"] = double(st.lateSyncs);
  state.counters["underruns"] = double(st.underruns);
}
BENCHMARK(BM_SyncPassToCallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
