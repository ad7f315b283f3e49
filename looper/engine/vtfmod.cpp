// The audio engine: sound cards, driver listing, version check, plug-ins, teardown.
#include "looper/engine/vtfmod.h"

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtsettings.h"

vtfmod::vtfmod(vtengine* e) : engine(e) {}

vtfmod::~vtfmod() { destroy(); }

void vtfmod::addSoundCard(int driver) {
  if (decks.size() >= 2) {
    vtlog("vtfmod::addSoundCard() already 2 soundcards assigned!");
    return;
  }
  int slot = 0;
  bool makeSystem = true;
  if (decks.size() == 1) {
    if (vtaudio::systemDriver(systems[0]) == driver) {
      makeSystem = false;  // deck B plays on deck A's system
    } else {
      slot = 1;
    }
  }
  if (makeSystem) {
    const unsigned length = engine && engine->settings ? engine->settings->bufferlength : 0;
    const int count = engine && engine->settings ? engine->settings->numbuffers : 0;
    systems[slot] = vtaudio::openSystem(driver, length, count);
    groups[slot] = vtaudio::masterGroup(systems[slot]);
  }
  decks.push_back(std::make_unique<vtchannel>(systems[slot], groups[slot]));
}

void vtfmod::init() { initFMOD(); }

void vtfmod::checkVersion(unsigned found) {
  if (found < kRequiredVersion)
    vtfatal("Error!  You are using an old version of FMOD %08x.  This program requires %08x\n",
            found, kRequiredVersion);
}

void vtfmod::initFMOD() {
  vtaudio::System* probe = vtaudio::openDefaultSystem();
  version = vtaudio::libraryVersion(probe);
  checkVersion(version);
  numDrivers = vtaudio::driverCount(probe);
  for (int i = 0; i < numDrivers; ++i) driverNames.push_back(vtaudio::driverName(probe, i));
  vtaudio::closeSystem(probe);
}

void vtfmod::loadPlugins() {
  for (size_t d = 0; d < decks.size(); ++d) {
    decks[d]->buildSpeedTable();
    if (!engine || !engine->settings || !engine->settings->usefx) continue;
    for (const std::string& file : engine->pluginList[d]) loadPlugin(static_cast<int>(d), file);
  }
}

void vtfmod::loadPlugin(int deck, const std::string& file) {
  if (deck < 0 || static_cast<size_t>(deck) >= decks.size()) return;
  vtchannel& ch = *decks[deck];
  const std::string path = std::string(kPluginFolder) + "/" + file;
  vtplugin plugin;
  plugin.file = file;
  if (!vtaudio::addPlugin(ch.system, path, &plugin.handle, &plugin.unit)) {
    vtmessage("error loading plugin '%s'", path.c_str());
    return;
  }
  auto [it, fresh] = ch.plugins.insert_or_assign(file, plugin);
  (void)fresh;
  it->second.setStartingValues();
}

void vtfmod::destroy() {
  if (fxSound) {
    fxSound->release();
    fxSound = nullptr;
  }
  // A system shared by both decks is closed once, after the last deck on it has let
  // go of its channel, group and plug-ins: closing it with the first deck would leave
  // the second deck's plug-ins to be unloaded from a released system.
  for (size_t d = 0; d < decks.size(); ++d) {
    vtchannel& deck = *decks[d];
    deck.channel.stop();
    if (deck.group) deck.group->release();
    for (auto& [file, plugin] : deck.plugins) vtaudio::unloadPlugin(deck.system, plugin.handle);
    deck.plugins.clear();
    bool usedLater = false;
    for (size_t later = d + 1; later < decks.size(); ++later)
      usedLater |= decks[later]->system == deck.system;
    if (!usedLater) vtaudio::closeSystem(deck.system);
    decks[d].reset();
  }
  decks.clear();
  systems[0] = systems[1] = nullptr;
  groups[0] = groups[1] = nullptr;
  driverNames.clear();
}

std::vector<std::string> listAudioDrivers() {
  vtfmod probe(nullptr);
  probe.init();
  return probe.driverNames;
}
