// The processing loop's pass period and its jitter: runs the real processing thread
// (real clock, its 1 ms step grid, the virtual controller) for a while and prints the
// passes per second and the median, 99th percentile and largest gap between the starts
// of consecutive passes, as the processing thread itself noted them, and the processor
// time the process took meanwhile (korvex's threads and the virtual DM2's server).
//
//   bench_bridge_period [--seconds N] [--clock BPM] [--no-controller]
// --clock runs the MIDI clock at that tempo during the measurement (to an output that
// is not open: the clock's own timing, without a driver's cost).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/bridge/common.h"

namespace {
// User and system time of the whole process, in seconds.
double processorSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}
}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  float bpm = 0.0f;
  bool withController = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--no-controller")) {
      withController = false;
    } else if (!std::strcmp(argv[i], "--clock") && i + 1 < argc) {
      bpm = static_cast<float>(std::atof(argv[++i]));
    } else {
      std::printf("usage: %s [--seconds N] [--clock BPM] [--no-controller]\n"
                  "Runs korvex's processing thread for N seconds (default 60) and prints its pass period.\n"
                  "--no-controller leaves out the virtual DM2, whose server is a thread of this program.\n",
                  argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  std::string root = benchsetup::privateFolders();
  int rc = 0;
  {
    std::unique_ptr<bridgetest::VirtualController> dm2;
    if (withController) dm2 = std::make_unique<bridgetest::VirtualController>();
    korvex::EngineContext ctx;
    benchsetup::buildEngine(ctx, dm2 && dm2->ok);
    if (bpm > 0) {
      ctx.tempo = bpm;
      ctx.clockrunning = 1;
    }
    std::vector<long long> stamps;
    stamps.reserve(static_cast<size_t>(seconds) * 600 + 1000);
    ctx.passStarts = &stamps;
    const double cpuBefore = processorSeconds();
    korvex::startProcessing(ctx);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    korvex::stopProcessing(ctx);
    const double cpu = processorSeconds() - cpuBefore;

    std::vector<double> gaps;
    for (size_t i = 1; i < stamps.size(); ++i) gaps.push_back((stamps[i] - stamps[i - 1]) / 1e3);
    if (gaps.empty()) {
      std::printf("no passes seen\n");
      rc = 1;
    } else {
      std::sort(gaps.begin(), gaps.end());
      auto pct = [&](double q) { return gaps[std::min(gaps.size() - 1, static_cast<size_t>(q * gaps.size()))]; };
      std::printf("controller: %s, clock: %s, run: %d s, passes: %zu (%.1f per second)\n",
                  dm2 && dm2->ok && ctx.controller && ctx.controller->lastError() == 0 ? "virtual DM2" : "none",
                  bpm > 0 ? (std::to_string(static_cast<int>(bpm)) + " BPM").c_str() : "stopped", seconds,
                  stamps.size(), stamps.size() / static_cast<double>(seconds));
      std::printf("pass period ms: min %.3f  median %.3f  p99 %.3f  max %.3f\n", gaps.front(), pct(0.5), pct(0.99),
                  gaps.back());
      std::printf("processor time: %.2f %% of one core (korvex's threads%s)\n", 100.0 * cpu / seconds,
                  dm2 && dm2->ok ? " and the virtual DM2's server" : "");
    }
  }
  std::filesystem::remove_all(root);
  return rc;
}
