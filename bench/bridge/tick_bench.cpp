// The MIDI clock as a follower hears it: korvex's real processing thread (the virtual
// controller read every pass) and its clock thread run the clock at a tempo into port 1
// of the cable, and a reader in another process, as the looper would be, notes the
// moment each clock tick reaches its input callback. Prints how far the spacing of
// consecutive ticks strays from the ideal 60 / (BPM x 24) s (median, 99th percentile,
// largest), and the drift: how far tick n lies from the first tick + n x ideal, at the
// end of the run and at most during it.
//
//   bench_bridge_ticks [--seconds N] [--bpm B] [--delivery-priority P] [--no-controller]
//
// (default 60 s at 140 BPM). The same figures are printed for the moments korvex's
// clock thread sent the ticks, to tell the sender's timing from the hand-over's.
// --delivery-priority sets the cable's "ThreadPriority" setting for the run (0 normal,
// the default; 1 above normal, 2 highest, 3 time-critical), the priority of the
// reader's delivery thread. --no-controller leaves out the virtual DM2, whose round
// trip is part of every pass (its server is a thread of this program).
//
// Everything lives in a private registry, runtime and device folder; the cable is
// installed there as miditool installs it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bridge/common.h"
#include "platform/midi/drivers.h"
#include "platform/midi/mmsystem.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kPort = "Tandix NT:  1";

long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Shared between the benchmark and its reader process (an anonymous shared mapping
// made before the fork).
struct Board {
  std::atomic<int> ready;
  std::atomic<int> stop;
  std::atomic<long> count;
  long capacity;
  long long at[1];  // `capacity` arrival moments, in nanoseconds
};
Board* g_board = nullptr;

void CALLBACK onInput(HMIDIIN, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
  if (msg != MIM_DATA || (p1 & 0xFF) != 0xF8) return;
  const long long now = nowNs();
  const long n = g_board->count.load(std::memory_order_relaxed);
  if (n < g_board->capacity) {
    g_board->at[n] = now;
    g_board->count.store(n + 1, std::memory_order_release);
  }
}

int portIndex(const char* name) {
  const UINT n = midiInGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    MIDIINCAPSA caps{};
    if (midiInGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && std::strcmp(caps.szPname, name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

[[noreturn]] void runReader() {
  const int index = portIndex(kPort);
  HMIDIIN in = nullptr;
  if (index < 0 || midiInOpen(&in, static_cast<UINT>(index), reinterpret_cast<DWORD_PTR>(onInput), 0,
                              CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    _exit(1);
  midiInStart(in);
  g_board->ready = 1;
  while (!g_board->stop.load()) usleep(10'000);
  midiInStop(in);
  midiInClose(in);
  _exit(0);
}

// The system clock, noting on the clock's thread (the only one that looks at it) the
// moment of every MIDI send made after the first pass (which sends the state of every
// control): with the clock running and the controller at rest, those are the ticks.
// Every tick is followed by a look at the clock (the thread's next sleep), so the
// moment is exact to a microsecond.
struct SendStampingTime : korvex::TimeSource {
  korvex::SystemTime real;
  korvex::EngineContext* ctx = nullptr;
  std::vector<long long> sends;  // reserved beforehand
  long seen = -1;
  long long nowMs() override { return nowUs() / 1000; }
  long long nowUs() override {
    const long long now = real.nowUs();
    note(now);
    return now;
  }
  void sleepMs(int ms) override {
    note(real.nowUs());
    real.sleepMs(ms);
  }
  void sleepUntilUs(long long us) override {
    note(real.nowUs());
    real.sleepUntilUs(us);
  }
  void note(long long now) {
    if (!ctx || !ctx->midi) return;
    const long sent = ctx->midi->sent();
    if (seen < 0) {
      if (ctx->passes.load(std::memory_order_relaxed) > 0) seen = sent;
      return;
    }
    for (; seen < sent; ++seen)
      if (sends.size() < sends.capacity()) sends.push_back(now * 1000);
  }
};

// Spacing deviation and drift of a series of tick moments (nanoseconds).
void report(const char* where, const long long* at, long n, double ideal) {
  if (n < 3) {
    std::printf("%s: %ld ticks, too few to measure\n", where, n);
    return;
  }
  std::vector<double> deviation;  // |spacing - ideal|, ms
  double worstDrift = 0.0;
  for (long i = 1; i < n; ++i) {
    const double spacing = static_cast<double>(at[i] - at[i - 1]) * 1e-9;
    deviation.push_back(std::fabs(spacing - ideal) * 1e3);
    const double drift = static_cast<double>(at[i] - at[0]) * 1e-9 - static_cast<double>(i) * ideal;
    if (std::fabs(drift) > std::fabs(worstDrift)) worstDrift = drift;
  }
  const double span = static_cast<double>(at[n - 1] - at[0]) * 1e-9;
  const double endDrift = span - static_cast<double>(n - 1) * ideal;
  const long over1 = std::count_if(deviation.begin(), deviation.end(), [](double d) { return d > 1.0; });
  std::sort(deviation.begin(), deviation.end());
  const auto pct = [&](double q) {
    return deviation[std::min(deviation.size() - 1, static_cast<size_t>(q * static_cast<double>(deviation.size())))];
  };
  std::printf("%s: %ld ticks over %.1f s\n", where, n, span);
  std::printf("  spacing deviation ms: median %.3f  p99 %.3f  max %.3f  (%ld spacings off by more than 1 ms)\n",
              pct(0.5), pct(0.99), deviation.back(), over1);
  // The drift proper, untouched by one late tick at either end: the median offset of
  // tick n from n x ideal over the last tenth of the run, less that over the first.
  const auto medianOffset = [&](long from, long to) {
    std::vector<double> offsets;
    for (long i = from; i < to; ++i)
      offsets.push_back(static_cast<double>(at[i] - at[0]) * 1e-9 - static_cast<double>(i) * ideal);
    std::nth_element(offsets.begin(), offsets.begin() + static_cast<long>(offsets.size() / 2), offsets.end());
    return offsets[offsets.size() / 2];
  };
  const long tenth = std::max(1L, n / 10);
  const double drift = medianOffset(n - tenth, n) - medianOffset(0, tenth);
  std::printf("  drift of tick n against n x ideal ms: at the end %+.3f  largest %+.3f  last tenth against the "
              "first (medians) %+.3f\n",
              endDrift * 1e3, worstDrift * 1e3, drift * 1e3);
}


}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  float bpm = 140.0f;
  int deliveryPriority = 0;
  bool withController = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::max(2, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--bpm") && i + 1 < argc) {
      bpm = static_cast<float>(std::atof(argv[++i]));
    } else if (!std::strcmp(argv[i], "--no-controller")) {
      withController = false;
    } else if (!std::strcmp(argv[i], "--delivery-priority") && i + 1 < argc) {
      deliveryPriority = std::atoi(argv[++i]);
    } else {
      std::printf("usage: %s [--seconds N] [--bpm B] [--delivery-priority 0-3] [--no-controller]\n"
                  "Runs korvex's processing and clock threads with the MIDI clock at B BPM (default 140) into the\n"
                  "cable's port 1 for N seconds (default 60) and prints the tick spacing and drift a\n"
                  "reader in another process sees, and at the sender. --delivery-priority sets the cable's\n"
                  "ThreadPriority setting (0 normal, 3 time-critical) for the reader's delivery thread;\n"
                  "--no-controller runs the passes without the virtual DM2 (no device round trip).\n",
                  argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (!(bpm >= 20.0f && bpm <= 300.0f)) {
    std::fprintf(stderr, "the tempo must lie between 20 and 300 BPM\n");
    return 2;
  }

  const std::string root = benchsetup::privateFolders();
  const auto cleanup = [&] { std::filesystem::remove_all(root); };
  const midi::DriverCommandResult installed = midi::installDriver(CABLE_LIBRARY);
  if (!installed.ok) {
    std::fprintf(stderr, "the cable did not install: %s\n", installed.message.c_str());
    cleanup();
    return 1;
  }

  {
    // The cable's settings for this run (private registry): the delivery threads'
    // priority as asked, everything else as installed.
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const DWORD value = static_cast<DWORD>(deliveryPriority);
    RegSetValueExA(key, "ThreadPriority", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }

  const double ideal = 60.0 / (static_cast<double>(bpm) * 24.0);  // seconds
  const long capacity = static_cast<long>(seconds / ideal) + 1000;
  const size_t bytes = sizeof(Board) + sizeof(long long) * static_cast<size_t>(capacity);
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("mmap");
    cleanup();
    return 1;
  }
  g_board = new (shared) Board{};
  g_board->capacity = capacity;

  // The reader forks before this process touches MIDI, so it loads the cable itself.
  const pid_t reader = fork();
  if (reader == 0) runReader();
  for (int i = 0; i < 500 && !g_board->ready.load(); ++i) usleep(10'000);
  if (!g_board->ready.load()) {
    std::fprintf(stderr, "the reader did not open \"%s\"\n", kPort);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    cleanup();
    return 1;
  }

  int rc = 0;
  {
    std::unique_ptr<bridgetest::VirtualController> dm2;
    if (withController) dm2 = std::make_unique<bridgetest::VirtualController>();
    korvex::EngineContext ctx;
    benchsetup::buildEngine(ctx, dm2 && dm2->ok);
    if (!ctx.midi->open(kPort, "")) {
      if (!ctx.midi->isOpen()) {
        std::fprintf(stderr, "korvex's port did not open \"%s\"\n", kPort);
        rc = 1;
      }
    }
    SendStampingTime time;
    time.ctx = &ctx;
    time.sends.reserve(static_cast<size_t>(capacity));
    ctx.clockTime = &time;  // only the clock's thread looks at it
    if (rc == 0) {
      ctx.tempo = bpm;
      ctx.clockrunning = 1;
      korvex::startProcessing(ctx);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      korvex::stopProcessing(ctx);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last ticks on their way
    }
    g_board->stop = 1;
    waitpid(reader, nullptr, 0);

    const long n = g_board->count.load(std::memory_order_acquire);
    if (rc == 0) {
      std::printf("controller: %s, clock: %.0f BPM (ideal spacing %.3f ms), run: %d s, cable delivery priority %d\n",
                  dm2 && dm2->ok && ctx.controller && ctx.controller->lastError() == 0 ? "virtual DM2" : "none", bpm,
                  ideal * 1e3, seconds, deliveryPriority);
      report("at the reader (input callback in another process)", g_board->at, n, ideal);
      report("at the sender (korvex's clock thread)", time.sends.data(), static_cast<long>(time.sends.size()),
             ideal);
      if (n < 3) rc = 1;
    }
  }
  munmap(shared, bytes);
  cleanup();
  return rc;
}
