// The output device list through SDL2 audio. The list is read once, at the first
// query of the process, so that device indices keep their meaning while the process
// runs (devices plugged in later do not shift them).
//
// Entry 0 is always the system's default output, whatever SDL lists first: an index of
// 0 (a first configuration, a settings file without the key) must play where the
// desktop sends sound, not into whichever card happens to be enumerated first (often a
// monitor's HDMI output). SDL's own devices follow from index 1 in SDL's order.

#include "platform/audio/src/internal.h"

#include <SDL2/SDL.h>

#include <mutex>
#include <string>
#include <vector>

namespace rigaudio {

namespace {

std::mutex gDevicesMutex;
bool gListed = false;
bool gSdlAudio = false;
std::vector<std::string> gDevices;  // entry 0: the default output

std::string defaultOutputName() {
  std::string name = kDefaultOutputName;
  char* current = nullptr;
  SDL_AudioSpec spec{};
  if (SDL_GetDefaultAudioInfo(&current, &spec, 0) == 0 && current) {
    if (*current) name += std::string(" (") + current + ")";
    SDL_free(current);
  }
  return name;
}

void listOnce() {
  if (gListed) return;
  gListed = true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    gDevices.emplace_back(kDefaultOutputName);
    return;
  }
  gSdlAudio = true;
  gDevices.push_back(defaultOutputName());
  int n = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    gDevices.emplace_back(name ? name : "");
  }
}

}  // namespace

bool ensureSdlAudio() {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  return gSdlAudio;
}

int deviceCount() {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  return int(gDevices.size());
}

const char* deviceName(int index) {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  if (index < 0 || index >= int(gDevices.size())) return nullptr;
  return gDevices[std::size_t(index)].c_str();
}

std::string deviceOpenName(int index) {
  if (index <= 0) return {};
  const char* name = deviceName(index);
  return name ? name : "";
}

void replaceDeviceListForTest(const std::vector<std::string>& devices) {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  gDevices.resize(1);
  gDevices.insert(gDevices.end(), devices.begin(), devices.end());
}

}  // namespace rigaudio
