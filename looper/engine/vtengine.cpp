// The core object: construction, start-up, the worker threads' command entry, folder
// listing and teardown.
#include "looper/engine/vtengine.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/engine/vttrack.h"
#include "looper/screen/inifile.h"

const char* const kFxFolder = "FX";
const char* const kPluginFolder = "VST";
const char* const kPluginPattern = "*.so";

namespace {
std::mutex engineMutex;
std::atomic<vtengine*> engineInstance{nullptr};
}  // namespace

vtengine* getEngine() {
  vtengine* e = engineInstance.load(std::memory_order_acquire);
  if (e) return e;
  std::lock_guard<std::mutex> lock(engineMutex);
  e = engineInstance.load(std::memory_order_relaxed);
  if (!e) {
    e = new vtengine();
    engineInstance.store(e, std::memory_order_release);
  }
  return e;
}

void destroyEngine() {
  std::lock_guard<std::mutex> lock(engineMutex);
  delete engineInstance.exchange(nullptr);
}

vtengine::vtengine() { vtlog("vantor started :]"); }

vtengine::~vtengine() { destroy(); }

bool vtengine::init() {
  settings = std::make_unique<vtsettings>(this);
  ini = std::make_unique<CIniFile>("");
  settings->load();

  snapshot = std::make_unique<vtsnapshot>();
  fmod = std::make_unique<vtfmod>(this);
  midiin = std::make_unique<vtmidiin>(this);
  midiin->init();

  fmod->addSoundCard(settings->audioDevice1);
  fmod->addSoundCard(settings->audioDevice2);
  midiin->openPort(settings->midiInDevice);

  fmod->init();

  rescanDeck(0);
  rescanDeck(1);

  for (int d = 0; d < 2; ++d) listFolder(kPluginFolder, kPluginPattern, pluginList[d]);
  fmod->loadPlugins();

  selected = (selected + 1) % 2;
  requestRedraw(0);

  // Whether the MIDI taken is logged on the recording's timeline: only on the
  // non-real-time output, which cannot change once the engine runs.
  std::uint64_t mixed = 0;
  logsTimeline_ = vtaudio::timelineFrames(fmod->systems[0], &mixed);
  midiin->enabled = 1;
  return true;
}

void vtengine::command(int number, int) {
  switch (number) {
    case 0:
      if (fmod) fmod->updateDecks();
      break;
    case 1:
      // When recording, each message taken is logged on the recording's timeline; a
      // real-time rig's MIDI thread never waits for the decks' guard.
      if (midiin && logsTimeline_)
        midiin->takeWaiting([this](const std::vector<unsigned char>& message) { logOnTimeline(message); });
      else if (midiin)
        midiin->takeWaiting();
      break;
    default:
      break;
  }
}

// On the non-real-time output the recording is the looper's own timeline, and it is
// not the wall clock's: it moves on only while a deck plays. Each MIDI message taken is
// logged with the frame deck A's system has mixed so far, so that a picture of the
// recording can place it where its sound changes (the message acts from the next block
// on). Read under the decks' guard, which an update holds while it mixes: the count is
// that of whole blocks.
void vtengine::logOnTimeline(const std::vector<unsigned char>& message) {
  if (!fmod) return;
  std::uint64_t frames = 0;
  {
    std::lock_guard<std::mutex> hold(fmod->guard);
    if (!vtaudio::timelineFrames(fmod->systems[0], &frames)) return;
  }
  char bytes[3 * 8 + 1] = "";
  size_t used = 0;
  for (size_t i = 0; i < message.size() && i < 8; ++i)
    used += std::snprintf(bytes + used, sizeof bytes - used, i ? " %02x" : "%02x", message[i]);
  vtlog("vantor: MIDI %s taken at frame %llu\n", bytes, static_cast<unsigned long long>(frames));
}

bool vtengine::listFolder(const std::string& dir, const std::string& pattern,
                          std::vector<std::string>& list) {
  if (dir.empty()) return true;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat st {};
    if (::stat((base + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    list.push_back(name);
  }
  ::closedir(d);
  return true;
}

void vtengine::rescanDeck(int d) {
  if (d < 0 || d > 1) return;
  // The folders are read before the guard is taken: only the main thread rescans, and
  // the lists it makes are swapped in under the guard.
  std::vector<std::string> names;
  if (!listFolder(folder[d], "*.wav", names)) {
    const int err = errno;
    vtmessage("The folder of deck %c, '%s', cannot be read (%s): the deck has no tracks.",
              'A' + d, folder[d].c_str(), std::strerror(err));
  }
  listFolder(folder[d], "*.mp3", names);
  std::vector<std::string> fx;
  if (d == 0) {
    listFolder(kFxFolder, "*.wav", fx);
    listFolder(kFxFolder, "*.mp3", fx);
  }
  std::map<std::string, std::unique_ptr<vttrack>> fresh;
  const std::string base = folder[d].empty() || folder[d].back() == '/' ? folder[d] : folder[d] + "/";
  for (const std::string& name : names) {
    auto t = std::make_unique<vttrack>(name);
    t->path = base + name;
    fresh[name] = std::move(t);
  }

  std::map<std::string, std::unique_ptr<vttrack>> old;
  vtaudio::Sound* oldSound = nullptr;
  if (fmod) {
    std::lock_guard<std::mutex> hold(fmod->guard);
    // The deck lets go of its track before the tracks go: the audio thread only reaches
    // tracks through the decks.
    if (static_cast<size_t>(d) < fmod->decks.size()) {
      vtchannel& deck = *fmod->decks[d];
      if (deck.playing) deck.stopLocked();
      deck.track = nullptr;
      ++deck.trackSerial;
    }
    old = fmod->takeTracksLocked(d);
    trackList[d] = names;
    if (d == 0) fxList = fx;
    fmod->track[d] = std::move(fresh);
    if (!trackList[d].empty() && static_cast<size_t>(d) < fmod->decks.size()) {
      fmod->decks[d]->trackName = trackList[d].front();
      trackIndex[d] = 0;
      fmod->selectTrackLocked(trackList[d].front(), d, oldSound);
    }
  } else {
    trackList[d] = names;
    if (d == 0) fxList = fx;
  }
  releaseSound(oldSound);
  deleteTracks(old);
  selected = d;
  requestRedraw(0);
}

void vtengine::setFolder(int d, const std::string& path) {
  if (d < 0 || d > 1) return;
  folder[d] = path;
  if (settings) {
    (d == 0 ? settings->dir1 : settings->dir2) = path;
    settings->save();
  }
  rescanDeck(d);
}

void vtengine::stepTrack(int direction) {
  if (!fmod) return;
  std::string name;
  int s = 0;
  bool found = true;
  vtaudio::Sound* oldSound = nullptr;
  {
    std::lock_guard<std::mutex> hold(fmod->guard);
    s = selected;
    const int n = static_cast<int>(trackList[s].size());
    if (n == 0) return;
    int index = trackIndex[s];
    if (direction < 0)
      index = index <= 0 ? n - 1 : index - 1;
    else
      index = (index + 1) % n;
    trackIndex[s] = index;
    name = trackList[s][index];
    found = fmod->selectTrackLocked(name, s, oldSound);
  }
  // The old track's sound is released outside the guard (a stream waits for the
  // decoder and closes its file there), so the audio thread never waits for it.
  releaseSound(oldSound);
  if (!found) vtmessage(kTrackNotFoundText, s, name.c_str());
  requestRedraw(0);
}

void vtengine::setMarker(int deck, int index) {
  if (deck < 0 || deck > 1) return;
  selected = deck;
  if (fmod && static_cast<size_t>(deck) < fmod->decks.size()) {
    std::lock_guard<std::mutex> hold(fmod->guard);
    vtchannel& ch = *fmod->decks[deck];
    if (ch.track && ch.track->loaded && ch.loopMode != 0)
      ch.track->setNextLoopPoint(index, !ch.playing);
  }
  requestRedraw(0);
}

void vtengine::toggleSelected() {
  selected = (selected + 1) % 2;
  requestRedraw(0);
}

void vtengine::selectedCommand(int number) {
  if (!fmod) return;
  const int s = selected;
  if (static_cast<size_t>(s) < fmod->decks.size()) fmod->decks[s]->command(number);
}

vtsnapshot* vtengine::fillSnapshot() {
  if (!snapshot) snapshot = std::make_unique<vtsnapshot>();
  vtsnapshot& snap = *snapshot;
  snap.selected = selected;
  if (!fmod) return snapshot.get();
  std::lock_guard<std::mutex> hold(fmod->guard);
  for (size_t d = 0; d < 2 && d < fmod->decks.size(); ++d) {
    const vtchannel& ch = *fmod->decks[d];
    const vttrack* t = ch.track;
    snap.name[d] = t ? ch.trackName : "no file loaded";
    snap.speed[d] = ch.speed;
    snap.bending[d] = ch.bendStep > 0 ? 1 : 0;
    snap.bendUp[d] = ch.bendUp;
    snap.loopPoints[d] = t ? static_cast<int>(t->loopPoint.size()) : -1;
    snap.current[d] = t ? t->current : 0;
    snap.next[d] = t ? t->next : 0;
    snap.loopMode[d] = ch.loopMode;
    snap.percentage[d] = ch.percentage;
    snap.playing[d] = ch.playing;
  }
  return snapshot.get();
}

std::string vtengine::markerName(int deck, int k) {
  if (!fmod || deck < 0 || static_cast<size_t>(deck) >= fmod->decks.size()) return {};
  std::lock_guard<std::mutex> hold(fmod->guard);
  const vttrack* t = fmod->decks[deck]->track;
  if (!t || k < 0 || static_cast<size_t>(k) >= t->markers.size()) return {};
  return t->markers[k].name;
}

void vtengine::destroy() {
  fmod.reset();
  midiin.reset();
  snapshot.reset();
  ini.reset();
  settings.reset();
}
