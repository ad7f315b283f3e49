// The output device list through SDL2 audio. The list is read once, at the first
// query of the process, so that device indices keep their meaning while the process
// runs (devices plugged in later do not shift them).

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
std::vector<std::string> gDevices;

void listOnce() {
  if (gListed) return;
  gListed = true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
  gSdlAudio = true;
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

}  // namespace rigaudio
