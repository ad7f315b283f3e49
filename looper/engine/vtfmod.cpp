// The audio engine: sound cards, driver listing, version check, plug-ins, teardown.
#include "looper/engine/vtfmod.h"

#include <cstdlib>
#include <cstring>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtsettings.h"

// Filled with the deck index and the track name; selectTrack and the engine's stepTrack show it in
// a box when a name is not in that deck's table.
const char* const kTrackNotFoundText = "could not find vtfmod::track[ %i ][ '%s' ]";

// The engine may be null, as in listAudioDrivers' probe: then addSoundCard opens systems with zero
// buffer length and count, loadPlugins loads no plug-ins and playFX returns at once.
vtfmod::vtfmod(vtengine* e) : engine(e) {}

vtfmod::~vtfmod() { destroy(); }

void vtfmod::addSoundCard(int driver) {
  if (decks.size() >= 2) {
    vtlog("vtfmod::addSoundCard() already 2 soundcards assigned!");
    return;
  }
  // Which system the new deck uses: the first deck always opens one in slot 0; a second deck on
  // deck A's driver reuses slot 0 without opening one, and on another driver opens slot 1.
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
    // Without settings the buffer length and count passed are both zero.
    const unsigned length = engine && engine->settings ? engine->settings->bufferlength : 0;
    const int count = engine && engine->settings ? engine->settings->numbuffers : 0;
    systems[slot] = vtaudio::openSystem(driver, length, count);
    groups[slot] = vtaudio::masterGroup(systems[slot]);
  }
  // Every deck is given the same guard, so the decks and this engine lock one mutex.
  decks.push_back(std::make_unique<vtchannel>(systems[slot], groups[slot], &guard, this));
  // Each deck gets its own group on its system, even when the system is shared; its plug-ins load
  // there and its FX sample plays there.
  decks.back()->deckGroup = vtaudio::newGroup(systems[slot]);
  sayOutput(static_cast<int>(decks.size()) - 1, !makeSystem);
}

void vtfmod::sayOutput(int deck, bool withDeckA) {
  const char letter = static_cast<char>('A' + deck);
  vtaudio::System* system = decks[deck]->system;
  rigaudio::Output output = rigaudio::Output::Null;
  // A system that is missing or cannot report its output leaves the deck silent; only a notice
  // says so.
  if (!system || !rigaudio::ok(system->getOutput(&output))) {
    vtnotice("vtfmod::addSoundCard() deck %c has no playback system: it stays silent", letter);
    return;
  }
  switch (output) {
    case rigaudio::Output::Device:
    case rigaudio::Output::Auto: {
      const int driver = vtaudio::systemDriver(system);
      const std::string name = vtaudio::driverName(system, driver);
      if (withDeckA)
        vtnotice("vtfmod::addSoundCard() deck %c plays with deck A on output %d '%s'", letter, driver,
                 name.c_str());
      else
        vtnotice("vtfmod::addSoundCard() deck %c plays on output %d '%s'", letter, driver, name.c_str());
      return;
    }
    case rigaudio::Output::Null:
      if (withDeckA) {
        vtnotice("vtfmod::addSoundCard() deck %c plays with deck A (no sound output)", letter);
      } else if (const char* asked = std::getenv("RIG_AUDIO_OUTPUT"); asked && std::strcmp(asked, "null") == 0) {
        vtnotice("vtfmod::addSoundCard() deck %c plays into the silent output asked for by "
                 "RIG_AUDIO_OUTPUT=null, which consumes the audio in real time (nothing is heard)",
                 letter);
      } else {
        vtnotice("vtfmod::addSoundCard() deck %c has no sound output: no output device could be "
                 "opened on this machine, so it plays into a silent output that consumes the "
                 "audio in real time (nothing is heard)",
                 letter);
      }
      return;
    case rigaudio::Output::NonRealtime:
      if (withDeckA)
        vtnotice("vtfmod::addSoundCard() deck %c plays with deck A on the non-real-time output", letter);
      else
        vtnotice("vtfmod::addSoundCard() deck %c plays on the non-real-time output (mixed only as "
                 "far as the deck updates ask, for tests and recordings; nothing is heard)",
                 letter);
      return;
  }
}

// Only probes the library; the playback systems and decks come from addSoundCard.
void vtfmod::init() { initFMOD(); }

void vtfmod::checkVersion(unsigned found) {
  if (found < kRequiredVersion)
    vtfatal("Error!  You are using an old version of FMOD %08x.  This program requires %08x\n",
            found, kRequiredVersion);
}

void vtfmod::initFMOD() {
  // A default system opened only to read the version and the driver names, then closed; the decks
  // never use it.
  vtaudio::System* probe = vtaudio::openDefaultSystem();
  version = vtaudio::libraryVersion(probe);
  // Checked before the drivers are counted: an older library ends the program here.
  checkVersion(version);
  numDrivers = vtaudio::driverCount(probe);
  for (int i = 0; i < numDrivers; ++i) driverNames.push_back(vtaudio::driverName(probe, i));
  vtaudio::closeSystem(probe);
}

void vtfmod::loadPlugins() {
  for (size_t d = 0; d < decks.size(); ++d) {
    decks[d]->buildSpeedTable();
    // With effects off, only the plug-in loading is skipped; the bend table above is still built
    // for every deck.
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
  if (!vtaudio::addPlugin(ch.system, ch.deckGroup, path, &plugin.handle, &plugin.unit)) {
    // Each deck tries every plug-in; the user hears of a broken file once, with why.
    const std::string why = vtaudio::lastPluginError();
    // The first failure of a file shows a box; each later deck that fails on the same file only
    // logs.
    if (failedPlugins_.insert(file).second)
      vtmessage("error loading plugin '%s': %s", path.c_str(), why.c_str());
    else
      vtlog("vtfmod::loadPlugin() deck %d goes on without '%s'\n", deck, path.c_str());
    return;
  }
  // Records are keyed by file name, so loading the same file again on a deck replaces its record;
  // the starting values are set on the record held in the map.
  auto [it, fresh] = ch.plugins.insert_or_assign(file, plugin);
  (void)fresh;
  it->second.setStartingValues();
}

void vtfmod::destroy() {
  // The FX sound goes before the tracks and decks it may be playing on.
  if (fxSound) {
    fxSound->release();
    fxSound = nullptr;
  }
  // destroyTracks takes the guard itself, so it must not be held here.
  destroyTracks(0);
  destroyTracks(1);
  // A system shared by both decks is closed once, after the last deck on it has let
  // go of its channel, group and plug-ins: closing it with the first deck would leave
  // the second deck's plug-ins to be unloaded from a released system.
  for (size_t d = 0; d < decks.size(); ++d) {
    vtchannel& deck = *decks[d];
    deck.channel.stop();
    if (deck.group) deck.group->release();
    if (deck.deckGroup) deck.deckGroup->release();
    deck.deckGroup = nullptr;
    for (auto& [file, plugin] : deck.plugins) vtaudio::unloadPlugin(deck.system, plugin.handle);
    deck.plugins.clear();
    // With both decks on one system, deck A finds deck B on it and leaves it open; deck B finds no
    // later deck and closes it.
    bool usedLater = false;
    for (size_t later = d + 1; later < decks.size(); ++later)
      usedLater |= decks[later]->system == deck.system;
    if (!usedLater) vtaudio::closeSystem(deck.system);
    decks[d].reset();
  }
  decks.clear();
  // After this a second destroy finds no decks and closes nothing.
  systems[0] = systems[1] = nullptr;
  groups[0] = groups[1] = nullptr;
  driverNames.clear();
}

std::vector<std::string> listAudioDrivers() {
  // A probe with no engine and no decks: init lists the drivers, and its destructor closes nothing
  // else.
  vtfmod probe(nullptr);
  probe.init();
  return probe.driverNames;
}

void deleteTracks(std::map<std::string, std::unique_ptr<vttrack>>& tracks) {
  // Each track is unloaded before clear destroys it.
  for (auto& [name, t] : tracks)
    if (t) t->unload();
  tracks.clear();
}

std::map<std::string, std::unique_ptr<vttrack>> vtfmod::takeTracksLocked(int d) {
  std::map<std::string, std::unique_ptr<vttrack>> taken;
  // A deck outside 0 and 1 gets an empty map, and no table changes.
  if (d < 0 || d > 1) return taken;
  // The swap leaves the deck's table empty; the caller owns the tracks.
  taken.swap(track[d]);
  if (static_cast<size_t>(d) < decks.size()) {
    vtchannel& deck = *decks[d];
    for (const auto& [name, t] : taken)
      if (deck.track == t.get()) {
        deck.track = nullptr;
        ++deck.trackSerial;
      }
  }
  return taken;
}

void vtfmod::destroyTracks(int d) {
  std::map<std::string, std::unique_ptr<vttrack>> taken;
  {
    std::lock_guard<std::mutex> hold(guard);
    taken = takeTracksLocked(d);
  }
  // No deck refers to them any more: their sounds are released outside the guard.
  deleteTracks(taken);
}

void releaseSound(vtaudio::Sound* sound) {
  if (sound) sound->release();
}

bool vtfmod::selectTrackLocked(const std::string& name, int d, vtaudio::Sound*& oldSound) {
  oldSound = nullptr;
  // An empty name or a deck that does not exist changes nothing and returns true, so no box is
  // shown.
  if (name.empty() || d < 0 || d > 1 || static_cast<size_t>(d) >= decks.size()) return true;
  auto it = track[d].find(name);
  // A name missing from the table returns false with the deck left as it was.
  if (it == track[d].end()) return false;
  vtchannel& deck = *decks[d];
  if (deck.playing) deck.stopLocked();
  deck.hasLoopPoints = 0;
  // The old track keeps its place in the table but gives up its sound; the caller releases it once
  // the guard is let go.
  if (deck.track) oldSound = deck.track->takeSound();
  deck.speed = 0.0f;
  deck.track = it->second.get();
  deck.trackName = name;
  ++deck.trackSerial;
  return true;
}

void vtfmod::selectTrack(const std::string& name, int d) {
  bool found;
  vtaudio::Sound* oldSound = nullptr;
  {
    std::lock_guard<std::mutex> hold(guard);
    found = selectTrackLocked(name, d, oldSound);
  }
  // Released after the guard is let go, and the box is shown only after that.
  releaseSound(oldSound);
  if (!found) vtmessage(kTrackNotFoundText, d, name.c_str());
}

void vtfmod::playFX(int i, int d) {
  // The deck index is checked at once; the sample index is checked under the guard, since the FX
  // list changes under it.
  if (d < 0 || static_cast<size_t>(d) >= decks.size() || i < 0) return;
  std::string path;
  {
    std::lock_guard<std::mutex> hold(guard);
    if (!engine || static_cast<size_t>(i) >= engine->fxList.size()) return;
    path = std::string(kFxFolder) + "/" + engine->fxList[i];
  }
  // The file is read outside the guard; the sample is swapped in under it.
  vtchannel& deck = *decks[d];
  // When no sound is made, fxSound becomes null below: the old sample is still released, the FX
  // channel is cleared and nothing plays.
  vtaudio::Sound* sound = nullptr;
  deck.system->createSound(path.c_str(),
                           rigaudio::kModeSoftware | rigaudio::kModeAccurateLength |
                               rigaudio::kModeLoopOff,
                           &sound);
  vtaudio::Sound* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(guard);
    // Remembered so that cutFX moves the sample on the deck it plays on.
    fxDeck = d;
    old = fxSound;
    fxSound = sound;
    if (old) old->release();  // also stops it
    deck.fxChannel = vtaudio::Channel();
    // Started paused and unpaused in the deck's group, so that all of it goes through
    // the deck's plug-ins (unpausing before anything was mixed starts it untouched).
    if (sound && rigaudio::ok(deck.system->playSound(sound, true, &deck.fxChannel))) {
      vtaudio::putInGroup(deck.fxChannel, deck.deckGroup);
      deck.fxChannel.setPaused(false);
    }
  }
}

void vtfmod::cutFX() {
  std::lock_guard<std::mutex> hold(guard);
  if (!fxSound || fxDeck < 0 || static_cast<size_t>(fxDeck) >= decks.size()) return;
  unsigned length = 0;
  fxSound->getLength(&length);
  // The length is divided before it is multiplied: 1000 gives 750, and so does 1001.
  decks[fxDeck]->fxChannel.setPosition(length / 4 * 3);
}

void vtfmod::updateDecks() {
  vtaudio::System* updated = nullptr;
  for (auto& deck : decks) {
    // With both decks on one system and deck A's update returning true, deck B is passed false; if
    // deck A returns false, deck B is passed true.
    const bool alreadyUpdated = deck->system && deck->system == updated;
    if (deck->update(!alreadyUpdated)) updated = deck->system;
  }
}
