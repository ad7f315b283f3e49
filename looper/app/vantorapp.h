// The looper program's run: start-up, the three threads (frames on the main thread, MIDI
// polls, deck updates) and the ordered shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <string>

// What a run did, for whoever started it (tests, the program's exit).
struct VantorRun {
  bool dialogShown = false;
  bool midiThreadStarted = false;
  bool audioThreadStarted = false;
  std::atomic<long> frames{0};
  std::atomic<long> midiPolls{0};
  std::atomic<long> audioUpdates{0};
  unsigned long long midiTaken = 0;  // MIDI messages the input gave the looper, counted at the end
};

// Called on the main thread at each stage of the run, in order: "engine started",
// "window open", "threads started", "settings saved", "threads ended",
// "engine destroyed", "screen destroyed".
using VantorStageHook = std::function<void(const std::string& stage)>;

// Runs the looper in the working directory (the rig folder) until its window closes;
// answers the program's exit code (0).
int runVantor(VantorRun* run = nullptr, const VantorStageHook& hook = nullptr);

// Asks a running looper to end as if its window were closed (safe from a signal
// handler).
void requestVantorStop();

// Asks a running looper to log how many MIDI messages it has taken so far, at its next
// frame (safe from a signal handler). It logs the same line once more when it ends.
void requestVantorMidiReport();

// Periods of the three loops, in milliseconds.
constexpr int kFramePeriodMs = 30;
constexpr int kMidiPeriodMs = 5;
constexpr int kAudioPeriodMs = 10;
