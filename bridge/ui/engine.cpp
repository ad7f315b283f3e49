#include "bridge/ui/engine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bridge/mapping/pass.h"
#include "bridge/midi/clockthread.h"
#include "bridge/midi/stepgrid.h"

namespace korvex {

void applyThruMode(MidiPort& port, const mapping_t& mapping) {
  switch (mapping.midiin.thru_mode) {
    case thrumode_t::none:
      port.setThru(false);
      port.setAllThruTables(false);
      return;
    case thrumode_t::all:
      port.setAllThruTables(true);
      port.setThru(true);
      return;
    case thrumode_t::unproc:
      port.setAllThruTables(true);
      for (const auto& m : mapping.midiin.map) {
        for (int ch = 0; ch < 16; ++ch) {
          if (m.ch != -1 && m.ch != ch) continue;
          if (m.mode == inmode_t::key)
            port.setThruNote(ch, m.key, false);
          else
            port.setThruController(ch, m.ctrl, false);
        }
      }
      port.setThru(true);
      return;
  }
}

void processingPass(EngineContext& ctx, PrevState& prev) {
  if (ctx.passStarts && ctx.passStarts->size() < ctx.passStarts->capacity())
    ctx.passStarts->push_back(ctx.time->nowUs());
  DM2State state;
  if (ctx.controller) ctx.controller->readState(state);
  std::uint32_t lights[2] = {0, 0};
  PassContext pass{*ctx.midi, ctx.mapping, ctx.clockrunning, ctx.noteoff != 0, msClock(ctx.time->nowMs())};
  mappingPass(pass, prev, state, lights);
  if (ctx.controller) ctx.controller->setLights(lights);
  prev.firstpass = 0;
  ctx.passes.fetch_add(1, std::memory_order_relaxed);
}

// The loop's 1 ms steps, on a grid of absolute moments: sleeping for 1 ms at a time
// would add every oversleep to the period, and a pass would come every 2.1 ms or later
// instead of every 2 ms.
constexpr long long kStepUs = 1000;

int processingThread(EngineContext& ctx) {
  PrevState prev;
  TimeSource& time = *ctx.time;
  StepGrid grid(kStepUs, time.nowUs());
  auto sleepToNextStep = [&] { time.sleepUntilUs(grid.nextStep(time.nowUs())); };

  applyThruMode(*ctx.midi, ctx.mapping);
  if (ctx.stopRequest.load()) {
    ctx.stopAck.store(1);
    return 0;
  }
  // The MIDI clock runs beside the loop, on a thread of its own, from here until the
  // stop acknowledge; it ticks on while the loop is paused. `clockTime` is a test's
  // clock that only one thread may move.
  ClockThread clock(*ctx.midi, ctx.clockTime ? *ctx.clockTime : *ctx.time, ctx.clockrunning, ctx.tempo);
  clock.start([] { raiseThreadPriority(1); });
  for (long i = 0;; ++i) {
    if (i % 2 == 0) processingPass(ctx, prev);
    // The clock's thread rests while the clock is stopped; a pass that started it
    // wakes it here.
    clock.wakeIfRunning();
    sleepToNextStep();
    if (ctx.pauseRequest.load()) {
      // Paused: the controller and MIDI input wait.
      do {
        sleepToNextStep();
        sleepToNextStep();
        ctx.pauseAck.store(1);
      } while (ctx.pauseRequest.load());
    }
    if (ctx.pauseAck.load()) {
      // The mapping may have changed while paused, and reopening the ports clears thru.
      ctx.pauseAck.store(0);
      applyThruMode(*ctx.midi, ctx.mapping);
    }
    ctx.iterations.fetch_add(1, std::memory_order_relaxed);
    if (ctx.stopRequest.load()) break;
  }
  clock.stop();
  ctx.stopAck.store(1);
  return 0;
}

const char* raiseThreadPriority(int above) {
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2 + above;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return "real-time";
  // Without real-time rights the kernel may let a timed sleep run on by its timer
  // slack (50 us by default) to group wake-ups; the loop's steps want their moment.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // No real-time rights: take the lowest nice value this user is granted.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  for (int nice = -20; nice < 0; ++nice)
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return "raised";
  return "normal";
}

void startProcessing(EngineContext& ctx) {
  ctx.stopRequest.store(0);
  ctx.stopAck.store(0);
  ctx.thread = std::thread([&ctx] {
    raiseThreadPriority();
    processingThread(ctx);
  });
}

namespace {
// Waiting must not hold anything the other side needs; a short sleep keeps the
// waiting thread from burning a core.
template <class Pred>
void waitFor(Pred done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}
}  // namespace

void stopProcessing(EngineContext& ctx) {
  if (!ctx.thread.joinable()) return;
  ctx.stopRequest.store(1);
  waitFor([&] { return ctx.stopAck.load() != 0; });
  ctx.thread.join();
}

void pauseProcessing(EngineContext& ctx) {
  // The thread is already held by an outer pause; waiting for a fresh acknowledge
  // here would wait for ever, since the thread keeps the one it gave.
  if (ctx.pauseDepth.fetch_add(1) > 0) return;
  if (!ctx.thread.joinable() || ctx.stopAck.load()) return;
  // A previous pause is over only once the thread has taken back its acknowledge;
  // until then a stale acknowledge would let this pause return too early.
  waitFor([&] { return ctx.pauseAck.load() == 0 || ctx.stopAck.load() != 0; });
  ctx.pauseRequest.store(1);
  waitFor([&] { return ctx.pauseAck.load() != 0 || ctx.stopAck.load() != 0; });
}

void resumeProcessing(EngineContext& ctx) {
  // An inner resume leaves the outer pause standing.
  int depth = ctx.pauseDepth.load();
  while (depth > 0 && !ctx.pauseDepth.compare_exchange_weak(depth, depth - 1)) {
  }
  if (depth > 1) return;
  ctx.pauseRequest.store(0);
}

}  // namespace korvex
