// The cable's speed between processes: latency from a send in one process to the
// input callback in another (median and tails), and throughput to one and to three
// readers. Runs in a private registry and runtime folder with the cable installed and
// feedback detection off (mode 0), so that no probe messages are counted.
//
//   bench_cable [--help]
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <new>

#include "platform/midi/mmsystem.h"
#include "platform/registry/registry.h"

namespace {

std::uint64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Message indices travel in two 7-bit data bytes, so 14 bits give exactly 16384 distinct values;
// each per-message array has one slot per value, and throughput wraps its counter to stay inside
// them.
constexpr unsigned kMaxMessages = 16384;

// Lives in an anonymous shared mapping made before any fork, so the writer and up to three reader
// processes see the same atomics: send moments, per-reader arrival moments, arrival counts, last
// arrival and the number of readers whose input is open.
struct Board {
  std::atomic<std::uint64_t> sentNs[kMaxMessages];
  std::atomic<std::uint64_t> recvNs[3][kMaxMessages];
  std::atomic<unsigned> received[3];
  std::atomic<std::uint64_t> lastNs[3];
  std::atomic<int> ready;
};
Board* g_board = nullptr;
// Set in each reader child right after its fork; picks that reader's row of the board.
int g_reader = 0;

void CALLBACK onInput(HMIDI, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
  if (msg != MIM_DATA) return;
  const std::uint64_t now = nowNs();
  // Rebuilds the index from the note-on's data bytes: index 300 is sent as 44 in the first byte
  // and 2 in the second, and 44 | (2 << 7) gives 300 back.
  const unsigned index = ((p1 >> 8) & 0x7F) | (((p1 >> 16) & 0x7F) << 7);
  g_board->recvNs[g_reader][index] = now;
  g_board->lastNs[g_reader] = now;
  g_board->received[g_reader].fetch_add(1);
}

// In the parent this only returns the child's pid; the child opens input 0, counts itself ready,
// then waits until it has `expect` messages or 60 s pass, so a reader that misses messages still
// exits and the writer's waitpid returns.
pid_t startReader(int which, unsigned expect) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  g_reader = which;
  HMIDIIN in = nullptr;
  if (midiInOpen(&in, 0, reinterpret_cast<DWORD_PTR>(onInput), 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) _exit(1);
  midiInStart(in);
  g_board->ready.fetch_add(1);
  const std::uint64_t deadline = nowNs() + 60ull * 1000000000ull;
  while (g_board->received[which].load() < expect && nowNs() < deadline) usleep(1000);
  midiInStop(in);
  midiInClose(in);
  _exit(0);
}

// Note-on status 0x90 with the index split into 7-bit data bytes, since MIDI data bytes keep their
// top bit clear.
DWORD packed(unsigned index) { return 0x90u | ((index & 0x7F) << 8) | (((index >> 7) & 0x7F) << 16); }

// Registry and runtime folders named after this process's pid, the runtime one limited to its
// owner; the cable library becomes the "midi" driver, and feedback detection is set to 0.
void setUp() {
  const std::string root = (std::filesystem::temp_directory_path() / ("rig-cable-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root + "/run");
  chmod((root + "/run").c_str(), 0700);
  setenv("RIG_REGISTRY_DIR", (root + "/registry").c_str(), 1);
  setenv("RIG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const std::string lib = CABLE_LIBRARY;
  RegSetValueExA(key, "midi", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()), static_cast<DWORD>(lib.size() + 1));
  RegCloseKey(key);
  RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const DWORD off = 0;
  RegSetValueExA(key, "FeedBackDetect", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof(off));
  RegCloseKey(key);
}

// Runs in the scenario process before its readers fork, so each reader starts with a zero count
// and the ready tally counts only this scenario's readers.
void resetBoard() {
  for (auto& r : g_board->received) r = 0;
  g_board->ready = 0;
}

void waitReaders(int n) {
  while (g_board->ready.load() < n) usleep(1000);
  // A short settling pause after the last reader reports ready, before the first send.
  usleep(20000);
}

// Each send moment is stored before the send call, and latencies are read only after every reader
// exits. Only reader 0 is used, and entries whose arrival is not later than their send are
// skipped; with 3000 samples, p99 is sorted entry 2970.
void latency(HMIDIOUT out, std::vector<pid_t>& pids, unsigned count, unsigned pauseUs) {
  for (unsigned i = 0; i < count; ++i) {
    g_board->sentNs[i] = nowNs();
    midiOutShortMsg(out, packed(i));
    if (pauseUs) usleep(pauseUs);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  std::vector<double> us;
  for (unsigned i = 0; i < count; ++i)
    if (g_board->recvNs[0][i] > g_board->sentNs[i]) us.push_back((g_board->recvNs[0][i] - g_board->sentNs[i]) / 1000.0);
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  auto pct = [&](double p) { return us[std::min<size_t>(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  std::printf("cable latency, send to callback in another process, %u messages %u us apart:\n", count, pauseUs);
  std::printf("  median %.1f us   p99 %.1f us   p99.9 %.1f us   max %.1f us   received %zu\n", pct(0.5), pct(0.99),
              pct(0.999), us.back(), us.size());
}

void throughput(HMIDIOUT out, std::vector<pid_t>& pids, unsigned count) {
  const int readers = static_cast<int>(pids.size());
  const std::uint64_t start = nowNs();
  for (unsigned i = 0; i < count; ++i) midiOutShortMsg(out, packed(i % kMaxMessages));
  const std::uint64_t sent = nowNs();
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  std::uint64_t last = 0;
  unsigned least = count;
  for (int r = 0; r < readers; ++r) {
    last = std::max<std::uint64_t>(last, g_board->lastNs[r]);
    least = std::min(least, g_board->received[r].load());
  }
  // Delivery rate runs from the first send to the latest arrival at any reader: 200000 messages
  // with the last one arriving 0.5 s after the start give 400000 messages/s.
  const double seconds = (last - start) / 1e9;
  std::printf("cable throughput to %d reader%s: %u messages, %.0f messages/s delivered to each (send loop %.0f/s), "
              "fewest received %u\n",
              readers, readers == 1 ? "" : "s", count, count / seconds, count / ((sent - start) / 1e9), least);
}


// Each scenario runs in a process of its own that forks its readers before it uses
// MIDI itself, so every reader and the writer load the driver as separate programs do.
template <typename Scenario>
void runApart(int readers, unsigned expect, Scenario scenario) {
  // The parent only waits, so every scenario starts from a process that has not itself opened
  // MIDI.
  const pid_t pid = fork();
  if (pid == 0) {
    resetBoard();
    std::vector<pid_t> pids;
    for (int r = 0; r < readers; ++r) pids.push_back(startReader(r, expect));
    waitReaders(readers);
    HMIDIOUT out = nullptr;
    if (midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
      std::fprintf(stderr, "cannot open the cable's first output\n");
      _exit(1);
    }
    scenario(out, pids);
    midiOutClose(out);
    // _exit skips the stdio flush, so without this the scenario's printed figures could be lost.
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: %s\nMeasures the cable between processes: latency (median, p99) from a send to the\n"
                "callback in another process, and throughput to one and to three readers.\n",
                argv[0]);
    return std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ? 0 : 2;
  }
  // Mapped once, before any fork, so every scenario and reader process inherits the same board;
  // placement new sets all its atomics to zero.
  void* mem = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  g_board = new (mem) Board();
  setUp();
  // Flushed before the forks so buffered output is not copied into and printed again by the
  // children.
  std::fflush(stdout);
  // Paced 1 ms apart, then back to back, then bulk throughput to one reader and to three.
  runApart(1, 3000, [](HMIDIOUT out, std::vector<pid_t>& pids) { latency(out, pids, 3000, 1000); });
  runApart(1, 10000, [](HMIDIOUT out, std::vector<pid_t>& pids) { latency(out, pids, 10000, 0); });
  runApart(1, 200000, [](HMIDIOUT out, std::vector<pid_t>& pids) { throughput(out, pids, 200000); });
  runApart(3, 100000, [](HMIDIOUT out, std::vector<pid_t>& pids) { throughput(out, pids, 100000); });
  return 0;
}
