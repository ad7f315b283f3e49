// The MIDI clock on a thread of its own. The processing pass waits for the controller's
// answer, a millisecond or more when the device (or the program serving a virtual one)
// is slow to answer; a tick that fell due meanwhile would go out late, and a follower
// locked to the clock would hear its tempo wobble. While the clock runs, this thread
// steps it every 1 ms (so a Stop is seen within a step) and wakes at the moment each
// tick falls due. While it is stopped the thread rests, costing no wake-ups, until
// the processing thread wakes it after the pass that started it (wakeIfRunning); the
// timing then begins afresh.
//
// Ticks are sent only while the running flag is set when they go out
// (MidiPort::sendClockTick), so a Stop sent by the processing thread after it has
// cleared the flag is never followed by a tick.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "bridge/midi/midiport.h"
#include "bridge/midi/timesource.h"

namespace korvex {

class ClockThread {
 public:
  static constexpr long long kStepUs = 1000;

  // `running` and `tempo` are read at every step; `time` is the clock it runs on.
  // `restsWhileStopped` false: it steps every 1 ms while stopped too, waiting for
  // nobody's wake-up (a test clock that moves only as the thread sleeps).
  ClockThread(MidiPort& port, TimeSource& time, const std::atomic<int>& running, const std::atomic<float>& tempo,
              bool restsWhileStopped = true)
      : port_(port), time_(time), running_(running), tempo_(tempo), rests_(restsWhileStopped) {}
  ~ClockThread() { stop(); }
  ClockThread(const ClockThread&) = delete;
  ClockThread& operator=(const ClockThread&) = delete;

  // Starts the thread; `prepare` runs on it first (where the caller raises its
  // priority).
  void start(const std::function<void()>& prepare = {});
  // Ends the thread and waits for it: no tick goes out after this returns.
  void stop();
  // Wakes the resting thread when the running flag is set: the processing thread
  // calls it after every pass. Costs two atomic reads when there is nothing to do.
  void wakeIfRunning();

  // The thread's loop, on the calling thread, until `quit` is set.
  void run(const std::atomic<bool>& quit);

 private:
  MidiPort& port_;
  TimeSource& time_;
  const std::atomic<int>& running_;
  const std::atomic<float>& tempo_;
  const bool rests_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> resting_{false};
  std::atomic<unsigned> wakes_{0};
  std::thread thread_;
};

}  // namespace korvex
