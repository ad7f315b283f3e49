// Nanoseconds per stereo frame of the delay's replacing process call, and of the DJ
// filter's beside it, each loaded from its built library as a host loads it. Blocks of 512 frames of steady noise; the echo
// tail runs the whole time, so the filter and feedback always work.
//
//   build/default/bench/delay/bench_delay
// The "ns_per_frame" counter is the figure; multiply by the clock in GHz (measured
// by BM_CpuClock) for cycles per frame.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/vst/aeffect.h"

namespace {

VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

AEffect* openEffect(const char* path = ZELLOTAP_PLUGIN_PATH) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::exit(1);
  }
  auto entry = reinterpret_cast<VstPluginMainProc>(dlsym(lib, "VSTPluginMain"));
  AEffect* e = entry(host);
  e->dispatcher(e, effOpen, 0, 0, nullptr, 0);
  e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
  e->dispatcher(e, effSetBlockSize, 0, 512, nullptr, 0);
  e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0);
  return e;
}

void runProcess(benchmark::State& state, bool maximum) {
  constexpr int kBlock = 512;
  AEffect* e = openEffect();
  if (maximum)
    for (int i = 0; i < e->numParams; ++i) e->setParameter(e, i, 1.0f);

  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
  for (int i = 0; i < kBlock; ++i) {
    inL[i] = dist(gen);
    inR[i] = dist(gen);
  }
  float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  // Fill the line once so every block reads echoes.
  for (int i = 0; i < 88200 / kBlock + 1; ++i) e->processReplacing(e, ins, outs, kBlock);

  for (auto _ : state) {
    e->processReplacing(e, ins, outs, kBlock);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0);
  e->dispatcher(e, effClose, 0, 0, nullptr, 0);
}

void BM_ProcessDefaultProgram(benchmark::State& state) { runProcess(state, false); }
void BM_ProcessAllParametersAtMaximum(benchmark::State& state) { runProcess(state, true); }

BENCHMARK(BM_ProcessDefaultProgram);
BENCHMARK(BM_ProcessAllParametersAtMaximum);

// The DJ filter (1_filter) beside it, in the same blocks of noise: held at a resonant
// setting the looper sends (coefficients steady), and swept by a knob that moves every
// block (the glide always running, its coefficients recomputed every 8 frames).
void runFilter(benchmark::State& state, bool sweeping) {
  constexpr int kBlock = 512;
  AEffect* e = openEffect(FILTER_PLUGIN_PATH);
  e->setParameter(e, 0, 0.6f);
  e->setParameter(e, 1, 0.33f);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
  for (int i = 0; i < kBlock; ++i) {
    inL[i] = dist(gen);
    inR[i] = dist(gen);
  }
  float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  for (int i = 0; i < 100; ++i) e->processReplacing(e, ins, outs, kBlock);
  int step = 0;
  for (auto _ : state) {
    if (sweeping) e->setParameter(e, 0, 0.2f + 0.006f * static_cast<float>(step++ % 128));
    e->processReplacing(e, ins, outs, kBlock);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0);
  e->dispatcher(e, effClose, 0, 0, nullptr, 0);
}

void BM_FilterHeld(benchmark::State& state) { runFilter(state, false); }
void BM_FilterSweeping(benchmark::State& state) { runFilter(state, true); }

BENCHMARK(BM_FilterHeld);
BENCHMARK(BM_FilterSweeping);

#if defined(__x86_64__)
// The clock the processor really runs at while busy (the nominal figure in
// /proc/cpuinfo is often far from it): a chain of dependent integer additions runs
// at one per cycle. Multiply ns_per_frame by "GHz" for cycles per frame.
void BM_CpuClock(benchmark::State& state) {
  constexpr long kAdds = 1 << 20;
  unsigned long x = 0;
  for (auto _ : state) {
    for (long i = 0; i < kAdds; i += 8)
      __asm__ volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
  }
  benchmark::DoNotOptimize(x);
  state.counters["GHz"] = benchmark::Counter(static_cast<double>(state.iterations()) * kAdds * 1e-9,
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpuClock);
#endif

}  // namespace

BENCHMARK_MAIN();
