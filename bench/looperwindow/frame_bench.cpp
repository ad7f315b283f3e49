// The cost of one screen frame of the looper on the demo rig, both decks playing: a
// frame with everything redrawn (background, names, loop point boxes, the FX bank
// list, scopes and overviews) and presented, the same with the help picture, a frame
// without a redraw request (the usual case between changes), the same with both decks
// stopped (an idle looper, once the scope areas have faded), and a present of the
// whole frame alone. The looper draws one frame every 30 ms on its main thread.
//
// After each benchmark the window's image is compared with the frame, pixel for
// pixel: a present that shows only what changed must show what a whole one would.
//
// Runs headless on SDL's dummy video driver unless SDL_VIDEODRIVER says otherwise
// (SDL_VIDEODRIVER=x11 with DISPLAY set measures a real X server's present).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "looper/engine/vtchannel.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/screen/vtgui.h"

namespace {

// A demo rig in a temporary folder, the engine started there with both decks playing,
// and the screen open. Made once for all benchmarks.
VTgui* rig() {
  static VTgui* screen = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("frame-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string make = std::string(RIGDEMO) + " '" + dir.string() + "' > /dev/null";
    if (std::system(make.c_str()) != 0) std::abort();
    std::filesystem::copy_file(DEFAULT_BACKGROUND, dir / "vantor.gif",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::current_path(dir);
    ::setenv("SDL_VIDEODRIVER", "dummy", 0);
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    ::setenv("RIG_AUDIO_OUTPUT", "nrt", 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("RIG_UI_ANSWERS", "OK", 1);
    ::setenv("RIG_REGISTRY_DIR", (dir / ".registry").c_str(), 1);
    if (!getEngine()->init()) std::abort();
    VTgui* s = getScreen();
    s->open();
    for (auto& deck : getEngine()->fmod->decks) deck->command(0);
    for (int i = 0; i < 20; ++i) {
      getEngine()->command(0);
      s->frame();
    }
    return s;
  }();
  return screen;
}

// The window shows the frame as it stands, pixel for pixel; else the benchmark fails.
void checkShown(benchmark::State& state, VTgui* s) {
  const vtframebuffer& fb = s->framebuffer;
  const auto* pixels = reinterpret_cast<const fbwin::Pixel*>(fb.data());
  const std::uint32_t* shown = s->display->shownPixels();
  for (int i = 0; i < fb.width() * fb.height(); ++i)
    if (shown[i] != fbwin::toArgb(pixels[i])) {
      state.SkipWithError(("the window shows another picture than the frame holds, pixel " +
                           std::to_string(i)).c_str());
      return;
    }
}

void fullFrames(benchmark::State& state, bool help) {
  VTgui* s = rig();
  s->helpVisible = help;
  for (auto _ : state) {
    requestRedraw(0);
    setBankIndicator(0);
    s->frame();
  }
  checkShown(state, s);
  s->helpVisible = false;
  setBankIndicator(-1);
  state.SetItemsProcessed(state.iterations());
}

void BM_FullFrameAndPresent(benchmark::State& state) { fullFrames(state, false); }
BENCHMARK(BM_FullFrameAndPresent)->Unit(benchmark::kMillisecond);

void BM_FullFrameWithHelpAndPresent(benchmark::State& state) { fullFrames(state, true); }
BENCHMARK(BM_FullFrameWithHelpAndPresent)->Unit(benchmark::kMillisecond);

void BM_FrameWithoutRedraw(benchmark::State& state) {
  VTgui* s = rig();
  for (auto _ : state) s->frame();
  checkShown(state, s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameWithoutRedraw)->Unit(benchmark::kMillisecond);

void BM_FrameWithoutRedrawDecksStopped(benchmark::State& state) {
  VTgui* s = rig();
  for (auto& deck : getEngine()->fmod->decks) deck->command(1);
  // Let the stop's redraw pass and the scope areas fade out (0.1 a frame).
  for (int i = 0; i < 30; ++i) s->frame();
  for (auto _ : state) s->frame();
  checkShown(state, s);
  for (auto& deck : getEngine()->fmod->decks) deck->command(0);
  for (int i = 0; i < 3; ++i) s->frame();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameWithoutRedrawDecksStopped)->Unit(benchmark::kMillisecond);

void BM_PresentOnly(benchmark::State& state) {
  VTgui* s = rig();
  const auto* pixels = reinterpret_cast<const fbwin::Pixel*>(s->framebuffer.data());
  for (auto _ : state) benchmark::DoNotOptimize(s->display->update(pixels));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresentOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
