// vtplugin: a deck's record of one loaded effect plug-in.
#pragma once

#include <string>

#include "looper/platform/audioservice.h"

struct vtplugin {
  std::string file;                         // file name in the plug-in folder
  unsigned handle = 0;                      // what loading the plug-in gave
  vtaudio::EffectUnit* unit = nullptr;      // its effect unit in the deck's output

  // The plug-in's name without the library suffix ("2_zellotap" for
  // "2_zellotap.so"), by which the looper knows its two plug-ins.
  std::string name() const;
  // The delay's starting parameters; other plug-ins are left as they are.
  void setStartingValues();
  // Effect control from a knob value v (0..127) by the plug-in's name and the kind:
  // the filter with kind 4 (cutoff and resonance), the delay with kind 3 (right half
  // of the amount knob), 2 (left half) and 4 (delay time). Any other name and kind,
  // or a record without a unit, does nothing.
  void control(int kind, int v);

  // The effect-control kinds.
  static constexpr int kDelayLeftHalf = 2;
  static constexpr int kDelayRightHalf = 3;
  static constexpr int kSweep = 4;  // the filter's knob, the delay's time
};

extern const char* const kDelayPlugin;   // "2_zellotap"
extern const char* const kFilterPlugin;  // "1_filter"
