// Start-up, the three loops and shutdown of the looper.
#include "looper/app/vantorapp.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "looper/app/updategrid.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtconfigdialog.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/platform/audioservice.h"
#include "looper/screen/vtgui.h"

namespace {

// Set by the signal handlers and taken with exchange(false) on the main thread, so each request
// acts at one frame only.
std::atomic<bool> stopRequested{false};
std::atomic<bool> midiReportRequested{false};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Zero when the engine has no MIDI input object.
unsigned long long midiTaken(const vtengine* engine) {
  return engine->midiin ? engine->midiin->taken.load(std::memory_order_relaxed) : 0;
}
void logMidiTaken(const vtengine* engine) { vtlog("vantor: %llu MIDI messages taken\n", midiTaken(engine)); }

}  // namespace

void requestVantorStop() { stopRequested.store(true); }
void requestVantorMidiReport() { midiReportRequested.store(true); }

int runVantor(VantorRun* run, const VantorStageHook& hook) {
  VantorRun local;
  // Without a caller's record the counters go to a local one, so the threads can always write
  // through r.
  VantorRun& r = run ? *run : local;
  auto stage = [&hook](const char* name) {
    if (hook) hook(name);
  };

  vtengine* engine = getEngine();

  // A missing settings file asks for a first configuration, whatever closes the dialog.
  if (FILE* f = std::fopen(kSettingsFile, "r")) {
    std::fclose(f);
  } else {
    r.dialogShown = true;
    showConfigDialog();
  }

  // vtfatal runs before any thread or window exists, so nothing started here needs undoing.
  if (!engine->init()) vtfatal("could not init vantor engine :(");
  stage("engine started");

  VTgui* screen = getScreen();
  screen->open();
  stage("window open");

  // The workers stop on the screen's quit flag, which they read once per period.
  std::thread midiThread;
  std::thread audioThread;
  // With no input ports no MIDI thread starts: midiPolls stays 0 and the join below is skipped.
  if (!engine->midiin->portNames.empty()) {
    r.midiThreadStarted = true;
    midiThread = std::thread([screen, &r] {
      while (!screen->quit) {
        getEngine()->command(1);
        r.midiPolls++;
        sleepMs(kMidiPeriodMs);
      }
    });
  }
  r.audioThreadStarted = true;
  audioThread = std::thread([screen, &r] {
    if (!vtaudio::raiseUpdatePriority())
      vtlog("vantor: the audio thread runs without real-time priority; with a small mixing buffer a busy "
            "machine may make loop switches miss their marker\n");
    // The grid starts at this moment, so its first step is one period after the first update
    // began; an update that overruns answers 0 and the next runs at once.
    UpdateGrid grid(std::chrono::milliseconds(kAudioPeriodMs), UpdateGrid::Clock::now());
    while (!screen->quit) {
      getEngine()->command(0);
      r.audioUpdates++;
      // Every 10 ms, and at once when a deck reaches a marker (its loop switch waits
      // for this update).
      vtaudio::waitBeforeUpdate(grid.msToNextStep(UpdateGrid::Clock::now()));
    }
  });
  stage("threads started");

  while (!screen->quit) {
    // Closing the display ends the loop as the close box does; without a display the request is
    // cleared and dropped.
    if (stopRequested.exchange(false) && screen->display) screen->display->close();
    if (midiReportRequested.exchange(false)) logMidiTaken(engine);
    screen->frame();
    r.frames++;
    sleepMs(kFramePeriodMs);
  }

  // Saved while the engine still lives and before the joins, so workers may still finish their
  // last period meanwhile.
  engine->settings->save();
  stage("settings saved");

  // Both workers exit on screen->quit, which ended the loop above, so these joins wait at most one
  // period each.
  if (midiThread.joinable()) midiThread.join();
  if (audioThread.joinable()) audioThread.join();
  r.midiTaken = midiTaken(engine);
  logMidiTaken(engine);
  stage("threads ended");

  // Engine before screen, the order the stage hook reports.
  destroyEngine();
  stage("engine destroyed");
  destroyScreen();
  stage("screen destroyed");
  return 0;
}
