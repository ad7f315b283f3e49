// The processing pass's own cost: one pass as the processing thread runs it, without
// a controller (the all-zero state) and with the virtual controller served over its
// socket (a read request and a light report per pass); and the mapping's part of the
// pass alone (no device round trip) with every control changing on every pass.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/bridge/common.h"
#include "bridge/mapping/pass.h"
#include "bridge/midi/tests/test_ports.h"

namespace {

void BM_ProcessingPass_NoController(benchmark::State& state) {
  korvex::EngineContext ctx;
  benchsetup::buildEngine(ctx, false);
  korvex::PrevState prev;
  for (auto _ : state) korvex::processingPass(ctx, prev);
}
BENCHMARK(BM_ProcessingPass_NoController);

void BM_ProcessingPass_VirtualController(benchmark::State& state) {
  bridgetest::VirtualController dm2;
  if (!dm2.ok) {
    state.SkipWithError("virtual controller did not start");
    return;
  }
  korvex::EngineContext ctx;
  benchsetup::buildEngine(ctx, true);
  if (ctx.controller->lastError() != 0) {
    state.SkipWithError("controller not usable");
    return;
  }
  korvex::PrevState prev;
  for (auto _ : state) korvex::processingPass(ctx, prev);
}
BENCHMARK(BM_ProcessingPass_VirtualController);

// Two controller states that differ in every control: all pads, buttons and axes
// flip and both rings turn, so every edge, track, macro, axis and ring runs each pass.
void movingStates(DM2State (&s)[2]) {
  s[0].lefttrack = s[0].righttrack = 0xFF;
  s[0].buttons = 0xFEFF;
  s[0].joyx = 1.0f;
  s[0].joyy = -1.0f;
  s[0].crossfader = 1.0f;
  s[0].ring[0] = 100;
  s[0].ring[1] = -100;
  s[1].joyx = -1.0f;
  s[1].joyy = 1.0f;
  s[1].crossfader = -1.0f;
  s[1].ring[0] = -100;
  s[1].ring[1] = 100;
}

// The default mapping with every button group executing events: macros and play/record
// as buttons (each macro runs its 16 redefinitions), tracks in mix mode (four-bank
// multi-events), warps redefining the joystick's three-entry multi-parameters. With
// `fullLists`, every track runs all of its 127 entries (mode "all").
void busyMapping(korvex::mapping_t& m, bool fullLists) {
  korvex::resetMapping(m);
  m.macro.mode = korvex::macromode_t::button;
  m.playrec.mode = korvex::playrecmode_t::button;
  m.fader.mode = korvex::fadermode_t::button;
  if (fullLists) {
    for (auto& t : m.tracks.track) {
      t.multimode = korvex::multimode_t::all;
      while (t.multi.size() < 127) t.multi.push_back(t.multi.back());
    }
  }
  korvex::resolveMapping(m);
}

// The port is open on the loopback test driver (`open`) or closed, in which case every
// send stops at the port's open check and only the pass's own work is measured.
void mappingPassMoving(benchmark::State& state, bool open, bool fullLists) {
  korvex::MidiPort port;
  if (open && !port.open(bridgetest::kPortA, "")) {
    if (!port.isOpen()) {
      state.SkipWithError("test port did not open");
      return;
    }
  }
  korvex::mapping_t m;
  busyMapping(m, fullLists);
  std::atomic<int> running{0};
  korvex::PrevState prev;
  DM2State states[2];
  movingStates(states);
  korvex::msclock_t now = 0;
  long sent = port.sent();
  for (auto _ : state) {
    std::uint32_t lights[2] = {0, 0};
    now += 2;
    korvex::PassContext ctx{port, m, running, false, now};
    korvex::mappingPass(ctx, prev, states[now / 2 % 2], lights);
    prev.firstpass = 0;
    benchmark::DoNotOptimize(lights);
  }
  state.counters["sends/pass"] =
      benchmark::Counter(static_cast<double>(port.sent() - sent) / static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(mappingPassMoving, PortClosed, false, false);
BENCHMARK_CAPTURE(mappingPassMoving, PortClosed_127Entries, false, true);
BENCHMARK_CAPTURE(mappingPassMoving, LoopbackPort, true, false);
BENCHMARK_CAPTURE(mappingPassMoving, LoopbackPort_127Entries, true, true);

}  // namespace

int main(int argc, char** argv) {
  std::string root = benchsetup::privateFolders();
  bridgetest::installTestDrivers({TEST_DRIVER_A});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
