// The engine context shared by korvex's two threads, and the processing thread that
// does the real-time work: it reads the controller, plays the mapping (incoming MIDI,
// buttons, continuous controls, rings) and writes the lights, a pass every second loop
// iteration. The iterations follow a grid of 1 ms steps on the clock (absolute
// deadlines, so oversleeps do not add up). The MIDI clock runs beside it on a thread of
// its own (ClockThread), started and ended by the processing thread, so a pass that
// waits for the controller never holds a tick back.
//
// The main thread changes the live mapping, the tempo, the note-off flag and the MIDI
// ports only while the thread is paused (pauseProcessing ... resumeProcessing) or
// before it starts. The four handshake flags are the only synchronisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/device/DM2Device.h"
#include "bridge/mapping/mapping.h"
#include "bridge/mapping/prevstate.h"
#include "bridge/midi/midiport.h"
#include "bridge/midi/timesource.h"

namespace korvex {

struct EngineContext {
  std::unique_ptr<MidiPort> midi;
  std::unique_ptr<DM2Device> controller;
  mapping_t mapping;      // the live mapping
  // The MIDI clock keeps ticking while the thread is paused, so the two values it
  // reads are atomic: the main thread may change them during a pause.
  std::atomic<float> tempo{140.0f};  // beats per minute
  std::atomic<int> clockrunning{0};  // set by Start and Continue, cleared by Stop
  int noteoff = 0;  // 1: releases are note-offs, 0: note-ons with velocity 0

  std::atomic<int> stopRequest{0};
  std::atomic<int> stopAck{0};
  std::atomic<int> pauseRequest{0};
  std::atomic<int> pauseAck{0};
  // Pauses nest: code that runs paused may pause again (a link step inside a file
  // load). Only the outermost pause and its resume touch the two flags above.
  std::atomic<int> pauseDepth{0};
  std::thread thread;

  // The clock the loop and the MIDI clock run on; tests hand in their own. The MIDI
  // clock's thread runs on `clockTime` when set (a test clock that only one thread may
  // move), else on `time`.
  TimeSource* time = &SystemTime::instance();
  TimeSource* clockTime = nullptr;

  // Counts of loop iterations and passes, for tests and the benchmark.
  std::atomic<long> iterations{0};
  std::atomic<long> passes{0};
  // When set, each pass notes the moment it starts (TimeSource::nowUs) here, up to the
  // capacity reserved beforehand, so the processing thread never allocates for it.
  std::vector<long long>* passStarts = nullptr;
};

// One processing pass: read the controller, play the mapping (mappingPass), send the
// light report, clear the first-pass flag.
void processingPass(EngineContext& ctx, PrevState& prev);

// Sets the port's thru flag and pass tables from the mapping's thru mode.
void applyThruMode(MidiPort& port, const mapping_t& mapping);

// The processing thread's body; returns 0 after acknowledging the stop request.
int processingThread(EngineContext& ctx);

// Starts the processing thread at the highest priority the system grants.
void startProcessing(EngineContext& ctx);
// Sets the stop request, waits for the acknowledge and joins the thread.
void stopProcessing(EngineContext& ctx);
// Waits until the processing thread has paused; the clock keeps ticking meanwhile.
// A pause inside a pause returns at once.
void pauseProcessing(EngineContext& ctx);
// Ends one pause; the outermost one lets the thread run on. Does not wait.
void resumeProcessing(EngineContext& ctx);

// RAII form of the pause handshake.
class PauseGuard {
 public:
  explicit PauseGuard(EngineContext& ctx) : ctx_(ctx) { pauseProcessing(ctx_); }
  ~PauseGuard() { resumeProcessing(ctx_); }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

 private:
  EngineContext& ctx_;
};

// Raises the calling thread to the highest scheduling priority it may have: real-time
// when the system allows it, otherwise the lowest nice value granted; `above` places
// it that many levels over the processing thread's (the clock's thread, whose sends
// are short, comes first). Returns a short description of what was obtained.
const char* raiseThreadPriority(int above = 0);

}  // namespace korvex
