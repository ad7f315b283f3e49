// Redraw flags, bank indicator, rate gate and message functions.
#include "looper/engine/vtcommon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/ui/messagebox.h"

namespace {

std::atomic<std::uint8_t> redrawFlags[3] = {1, 1, 1};
std::atomic<int> bank{-1};

// Taken when the program's static data is set up, which is as the process starts.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// Slot 0 is unused so that the rate is the index.
std::atomic<std::int64_t> lastReading[kRateGateSlots + 1];
std::atomic<std::int64_t> lastOpened[kRateGateSlots + 1];

std::mutex clockMutex;
std::function<std::int64_t()> testClock;  // guarded by clockMutex
std::atomic<bool> useTestClock{false};

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void requestRedraw(int kind) {
  if (kind >= 0 && kind < 3) redrawFlags[kind].store(1, std::memory_order_release);
}

bool redrawRequested(int kind) {
  return kind >= 0 && kind < 3 && redrawFlags[kind].load(std::memory_order_acquire) != 0;
}

vtredrawflags takeRedrawFlags() {
  vtredrawflags taken;
  taken.all = redrawFlags[0].exchange(0, std::memory_order_acq_rel) != 0;
  taken.background = redrawFlags[1].exchange(0, std::memory_order_acq_rel) != 0;
  taken.texts = redrawFlags[2].exchange(0, std::memory_order_acq_rel) != 0;
  return taken;
}

void clearRedrawFlags() {
  for (auto& f : redrawFlags) f.store(0, std::memory_order_release);
}

void resetRedrawFlags() {
  for (auto& f : redrawFlags) f.store(1, std::memory_order_release);
}

int bankIndicator() { return bank.load(std::memory_order_acquire); }
void setBankIndicator(int b) { bank.store(b, std::memory_order_release); }

std::int64_t processClockMs() {
  if (useTestClock.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clockMutex);
    if (testClock) return testClock();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - processStart)
      .count();
}

void setRateGateClock(std::function<std::int64_t()> clock) {
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
    useTestClock.store(static_cast<bool>(testClock), std::memory_order_release);
  }
  resetRateGate();
}

void resetRateGate() {
  for (int i = 0; i <= kRateGateSlots; ++i) {
    lastReading[i].store(0);
    lastOpened[i].store(0);
  }
}

bool rateGate(int n) {
  if (n < 1 || n > kRateGateSlots) return false;
  const std::int64_t now = processClockMs();
  lastReading[n].store(now, std::memory_order_relaxed);
  const std::int64_t diff = now - lastOpened[n].load(std::memory_order_relaxed);
  if (diff > 1000 / n || diff < 0) {
    lastOpened[n].store(now, std::memory_order_relaxed);
    return true;
  }
  return false;
}

std::int64_t rateGateLastReading(int n) {
  return (n >= 1 && n <= kRateGateSlots) ? lastReading[n].load() : 0;
}

std::int64_t rateGateLastOpened(int n) {
  return (n >= 1 && n <= kRateGateSlots) ? lastOpened[n].load() : 0;
}

void vtlog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  // Most of the looper's log texts carry no line end of their own; written as they
  // are, the whole log would run together on one line.
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {
// True when standard output and standard error lead to the same open file.
bool sameFile(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
}  // namespace

void vtnotice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  vtlog("%s", text.c_str());
  if (sameFile(STDOUT_FILENO, STDERR_FILENO)) return;
  const std::string line = text.empty() || text.back() != '\n' ? text + "\n" : text;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void vtmessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  MessageBoxA(nullptr, text.c_str(), "Vantor message", MB_OK);
}

void vtfatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  MessageBoxA(nullptr, text.c_str(), "error", MB_OK);
  // The program ends here whichever thread met the error: no destructor may run while
  // the other threads still use the engine, so the process leaves at once. The exit
  // code says it failed, so that the run command or a launcher does not take a looper
  // that never started for one that was closed.
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}
