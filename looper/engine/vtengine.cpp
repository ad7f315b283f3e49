// The core object: construction, start-up, the worker threads' command entry, folder
// listing and teardown.
#include "looper/engine/vtengine.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <mutex>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/engine/vtsnapshot.h"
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

  midiin->enabled = 1;
  return true;
}

void vtengine::command(int number, int) {
  switch (number) {
    case 0:
      if (fmod)
        for (auto& deck : fmod->decks) deck->update();
      break;
    case 1:
      if (midiin) midiin->poll();
      break;
    default:
      break;
  }
}

void vtengine::listFolder(const std::string& dir, const std::string& pattern,
                          std::vector<std::string>& list) {
  if (dir.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat st {};
    if (::stat((base + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    list.push_back(name);
  }
  ::closedir(d);
}

void vtengine::rescanDeck(int d) {
  if (d < 0 || d > 1) return;
  trackList[d].clear();
  listFolder(folder[d], "*.wav", trackList[d]);
  listFolder(folder[d], "*.mp3", trackList[d]);
  if (d == 0) {
    fxList.clear();
    listFolder(kFxFolder, "*.wav", fxList);
    listFolder(kFxFolder, "*.mp3", fxList);
  }
  selected = d;
  requestRedraw(0);
}

void vtengine::destroy() {
  fmod.reset();
  midiin.reset();
  snapshot.reset();
  ini.reset();
  settings.reset();
}
