// The processing loop's pass period and its jitter: runs the real processing thread
// (real clock, 1 ms sleeps, the virtual controller) for a while and prints the median,
// 99th percentile and largest gap between the starts of consecutive passes.
//
//   bench_bridge_period [--seconds N] [--clock BPM]
// --clock runs the MIDI clock at that tempo during the measurement (each tick adds the
// clock's 3 ms pause to its iteration).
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

// The real clock and sleep, noting the moment of every 1 ms sleep in a list reserved
// beforehand (written by the processing thread only, read after it has stopped).
struct StampingTime : korvex::TimeSource {
  korvex::SystemTime real;
  std::vector<long long> stamps;
  size_t count = 0;
  explicit StampingTime(size_t capacity) : stamps(capacity) {}
  long long nowMs() override { return real.nowMs(); }
  void sleepMs(int ms) override {
    if (ms == 1 && count < stamps.size())
      stamps[count++] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    real.sleepMs(ms);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  float bpm = 0.0f;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--clock") && i + 1 < argc) {
      bpm = static_cast<float>(std::atof(argv[++i]));
    } else {
      std::printf("usage: %s [--seconds N] [--clock BPM]\n", argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  std::string root = benchsetup::privateFolders();
  int rc = 0;
  {
    bridgetest::VirtualController dm2;
    korvex::EngineContext ctx;
    benchsetup::buildEngine(ctx, dm2.ok);
    if (bpm > 0) {
      ctx.tempo = bpm;
      ctx.clockrunning = 1;
    }
    // The loop sleeps 1 ms once per iteration, right after its pass (on even
    // iterations) and its clock step; the moments of those sleeps, taken on the
    // processing thread itself, give the pass period.
    StampingTime time(static_cast<size_t>(seconds) * 1100 + 1000);
    ctx.time = &time;
    korvex::startProcessing(ctx);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    korvex::stopProcessing(ctx);
    std::vector<long long> stamps;
    for (size_t i = 0; i < time.count; i += 2) stamps.push_back(time.stamps[i]);

    std::vector<double> gaps;
    for (size_t i = 1; i < stamps.size(); ++i) gaps.push_back((stamps[i] - stamps[i - 1]) / 1e6);
    if (gaps.empty()) {
      std::printf("no passes seen\n");
      rc = 1;
    } else {
      std::sort(gaps.begin(), gaps.end());
      auto pct = [&](double q) { return gaps[std::min(gaps.size() - 1, static_cast<size_t>(q * gaps.size()))]; };
      std::printf("controller: %s, clock: %s, run: %d s, passes: %zu (%.1f per second)\n",
                  dm2.ok && ctx.controller && ctx.controller->lastError() == 0 ? "virtual DM2" : "none",
                  bpm > 0 ? (std::to_string(static_cast<int>(bpm)) + " BPM").c_str() : "stopped", seconds,
                  stamps.size(), stamps.size() / static_cast<double>(seconds));
      std::printf("pass period ms: min %.3f  median %.3f  p99 %.3f  max %.3f\n", gaps.front(), pct(0.5), pct(0.99),
                  gaps.back());
    }
  }
  std::filesystem::remove_all(root);
  return rc;
}
