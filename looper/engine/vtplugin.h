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
};

extern const char* const kDelayPlugin;   // "2_zellotap"
extern const char* const kFilterPlugin;  // "1_filter"
