// The output device list: the system's default output, SDL2 audio's devices, then a
// running JACK server. The list is read once, at the first query of the process, so
// that device indices keep their meaning while the process runs (devices plugged in
// later do not shift them).
//
// Entry 0 is always the system's default output, whatever SDL lists first: an index of
// 0 (a first configuration, a settings file without the key) must play where the
// desktop sends sound, not into whichever card happens to be enumerated first (often a
// monitor's HDMI output). SDL's own devices follow from index 1 in SDL's order.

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
std::vector<std::string> gDevices;  // entry 0: the default output
int gJackIndex = -1;

// The list as read, while a test has put another in its place.
bool gReplaced = false;
std::vector<std::string> gListedDevices;
int gListedJackIndex = -1;

std::string defaultOutputName() {
  std::string name = kDefaultOutputName;
  char* current = nullptr;
  SDL_AudioSpec spec{};
  if (gSdlAudio && SDL_GetDefaultAudioInfo(&current, &spec, 0) == 0 && current) {
    if (*current) name += std::string(" (") + current + ")";
    SDL_free(current);
  }
  return name;
}

void listOnce() {
  if (gListed) return;
  gListed = true;
  gSdlAudio = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  gDevices.push_back(defaultOutputName());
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

std::string deviceOpenName(int index) {
  if (index <= 0) return {};
  const char* name = deviceName(index);
  return name ? name : "";
}

void replaceDeviceListForTest(const std::vector<std::string>& devices) {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  listOnce();
  if (!gReplaced) {
    gReplaced = true;
    gListedDevices = gDevices;
    gListedJackIndex = gJackIndex;
  }
  gDevices.resize(1);
  gDevices.insert(gDevices.end(), devices.begin(), devices.end());
  gJackIndex = -1;
}

void restoreDeviceListForTest() {
  std::lock_guard<std::mutex> lk(gDevicesMutex);
  if (!gReplaced) return;
  gReplaced = false;
  gDevices = gListedDevices;
  gJackIndex = gListedJackIndex;
}

}  // namespace rigaudio
