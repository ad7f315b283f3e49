// The looper's engine run inside a benchmark as vantor runs it: its MIDI thread takes a
// message from the cable every 5 ms, its audio thread updates the decks every 10 ms.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/rig/rig_setup.h"

class vtengine;

namespace rigbench {

class LooperHere {
 public:
  ~LooperHere() { stop(); }

  // Starts the engine in `folder`, which holds its vantor.ini; false with the reason
  // when it did not start or did not open the cable's first port.
  bool start(const fs::path& folder, std::string* error);
  // Starts the two threads; `afterUpdate` runs on the audio thread after each update.
  void run(std::function<void()> afterUpdate = {});
  // Ends the threads and destroys the engine.
  void stop();

  // Deck d's next loop point, as the screen would read it.
  int next(int d) const;
  // Waits until deck d's next loop point satisfies `pred`, at most `limit`.
  template <class Pred>
  bool waitNext(int d, Pred pred, Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred(next(d))) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
  }

  vtengine* engine = nullptr;

 private:
  std::atomic<bool> stop_{false};
  std::thread midi_, audio_;
};

// The road of a pad press up to the looper's engine: the DM2 served here, korvex in its
// own process playing the looper's preset into the cable, the engine here.
class PadRoad {
 public:
  // A private root "<temp>/<prefix>-<pid>" with the cable installed, korvex's
  // settings and the DM2 served. The caller then writes the looper's folder (the root).
  bool prepare(const std::string& prefix, std::string* error);
  // Starts korvex (once the looper reads the cable) and waits until it reads the DM2.
  bool open(std::string* error);
  // Presses and releases each pad in turn and notes the loop point of deck A it arms;
  // false when one arms nothing or both arm the same.
  bool choose(const panel::Control* const pads[2], int chosen[2], std::string* error);
  // Ends korvex and the engine; the root is removed when `code` is 0, else kept and
  // named. Answers `code`.
  int finish(int code);

  fs::path root;
  panel::PanelModel dm2;
  LooperHere looper;

 private:
  std::unique_ptr<Process> korvex_;
};

}  // namespace rigbench
