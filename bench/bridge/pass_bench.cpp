// The processing pass's own cost: one pass as the processing thread runs it, without
// a controller (the all-zero state) and with the virtual controller served over its
// socket (a read request and a light report per pass).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/bridge/common.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::string root = benchsetup::privateFolders();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
