// vtfmod: the looper's audio engine. Owns the playback systems (one per output device
// in use), the two decks and the FX sample, lists the output devices, checks the audio
// library's version and loads the effect plug-ins into each deck's system.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "looper/engine/vtchannel.h"
#include "looper/platform/audioservice.h"

class vtengine;

class vtfmod {
 public:
  explicit vtfmod(vtengine* engine);
  virtual ~vtfmod();

  // Adds the next deck on output device `driver`: deck B shares deck A's system when
  // both use the same device, else gets a system of its own. A third deck is refused.
  void addSoundCard(int driver);
  // Lists the output devices and checks the library's version (initFMOD).
  void init();
  void initFMOD();
  // Ends the program (fatal box) when `version` is older than kRequiredVersion.
  static void checkVersion(unsigned version);
  // For every deck: builds its bend table and, with effects on, loads every file of its
  // plug-in list in order.
  void loadPlugins();
  // Loads "VST/<file>" into deck d's system; a box names the path when it fails.
  void loadPlugin(int deck, const std::string& file);
  // Releases the FX sound, then each deck: its channel, group, plug-ins and system (a
  // shared system once); then the driver names.
  void destroy();

  static constexpr unsigned kRequiredVersion = 0x00040724;

  vtaudio::Sound* fxSound = nullptr;
  vtaudio::ChannelGroup* groups[2] = {nullptr, nullptr};
  int numDrivers = 0;
  unsigned version = 0;
  int fxDeck = 0;
  vtaudio::System* systems[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<vtchannel>> decks;
  std::vector<std::string> driverNames;
  vtengine* engine;
};

// The output device names, listed through a temporary audio engine.
std::vector<std::string> listAudioDrivers();
