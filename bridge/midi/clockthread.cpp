#include "bridge/midi/clockthread.h"

#include "bridge/midi/stepgrid.h"

namespace korvex {

void ClockThread::start(const std::function<void()>& prepare) {
  stop();
  quit_.store(false);
  thread_ = std::thread([this, prepare] {
    if (prepare) prepare();
    run(quit_);
  });
}

void ClockThread::stop() {
  if (!thread_.joinable()) return;
  quit_.store(true);
  wakes_.fetch_add(1);
  wakes_.notify_one();
  thread_.join();
}

void ClockThread::wakeIfRunning() {
  // Paired with the fence in run(): either this sees the thread resting, or the thread
  // sees the flag the pass has just set before it rests.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!resting_.load(std::memory_order_relaxed) || running_.load(std::memory_order_relaxed) == 0) return;
  wakes_.fetch_add(1, std::memory_order_relaxed);
  wakes_.notify_one();
}

void ClockThread::run(const std::atomic<bool>& quit) {
  MidiClock clock(port_, time_, &running_);
  // The steps follow a grid of absolute moments, so oversleeps do not add up; a tick
  // due between two steps wakes the thread at its own moment.
  StepGrid grid(kStepUs, time_.nowUs());
  while (!quit.load(std::memory_order_acquire)) {
    const bool running = running_.load(std::memory_order_relaxed) != 0;
    clock.step(running, tempo_.load(std::memory_order_relaxed));
    if (!running && rests_) {
      // Stopped (the step has restarted the timing): rest until woken.
      const unsigned seen = wakes_.load(std::memory_order_relaxed);
      resting_.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (running_.load(std::memory_order_relaxed) == 0 && !quit.load(std::memory_order_acquire)) wakes_.wait(seen);
      resting_.store(false, std::memory_order_relaxed);
      grid = StepGrid(kStepUs, time_.nowUs());
      continue;
    }
    const long long now = time_.nowUs();
    long long wake = grid.nextStep(now);
    if (running) {
      const long long tick = clock.nextTickUs();
      if (tick > now && tick < wake) wake = tick;
    }
    time_.sleepUntilUs(wake);
  }
}

}  // namespace korvex
