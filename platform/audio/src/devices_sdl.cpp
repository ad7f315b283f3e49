// The output device list: SDL2 audio's devices, then a running JACK server. The list is read once, at the first
// query of the process, so that device indices keep their meaning while the process
// runs (devices plugged in later do not shift them).

#include "platform/audio/src/internal.h"
#include "platform/audio/src/output_jack.h"
#include "platform/jack/jackclient.h"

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
int gJackIndex = -1;

void listOnce() {
  if (gListed) return;
  gListed = true;
  gSdlAudio = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  int n = gSdlAudio ? SDL_GetNumAudioDevices(0) : 0;
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    gDevices.emplace_back(name ? name : "");
  }
  // A JACK server running now is one more output, after the sound cards.
  if (rigjack::serverRunning()) {
    gJackIndex = int(gDevices.size());
    gDevices.emplace_back(kJackDeviceName);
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

bool isJackDevice(int index) {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  return index >= 0 && index == gJackIndex;
}

const char* deviceName(int index) {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  if (index < 0 || index >= int(gDevices.size())) return nullptr;
  return gDevices[std::size_t(index)].c_str();
}

}  // namespace rigaudio
