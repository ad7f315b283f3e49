// The cost of showing one frame: the float-to-8-bit conversion alone, and a whole
// present (conversion, scaling onto the window surface, event handling) on SDL's dummy
// video driver. The looper presents one frame every 30 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "looper/platform/framewindow.h"

namespace {

std::vector<fbwin::Pixel> testFrame(int w, int h) {
  std::vector<fbwin::Pixel> frame(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < frame.size(); ++i) {
    const float v = static_cast<float>(i % 1000) / 800.0f - 0.1f;  // some out of range
    frame[i] = {0.0f, v, 1.0f - v, v * 0.5f};
  }
  return frame;
}

// The conversion the window uses: four pixels at a time.
void BM_ConvertFrame(benchmark::State& state) {
  const auto frame = testFrame(800, 600);
  std::vector<std::uint32_t> out(frame.size());
  for (auto _ : state) {
    fbwin::toArgb(frame.data(), out.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ConvertFrame)->Unit(benchmark::kMillisecond);

// The same, one pixel at a time, for comparison.
void BM_ConvertFramePerPixel(benchmark::State& state) {
  const auto frame = testFrame(800, 600);
  std::vector<std::uint32_t> out(frame.size());
  for (auto _ : state) {
    for (size_t i = 0; i < frame.size(); ++i) out[i] = fbwin::toArgb(frame[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ConvertFramePerPixel)->Unit(benchmark::kMillisecond);

void BM_PresentFrame(benchmark::State& state) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 0);
  fbwin::Display display;
  if (!display.open("bench", 800, 600)) {
    state.SkipWithError(display.error().c_str());
    return;
  }
  const auto frame = testFrame(800, 600);
  for (auto _ : state) benchmark::DoNotOptimize(display.update(frame.data()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresentFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
