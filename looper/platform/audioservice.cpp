// The looper's playback service over platform/audio.
#include "looper/platform/audioservice.h"

#include <pthread.h>
#include <sched.h>

namespace vtaudio {

// The driver, DSP buffer size and count, and a fixed 16-bit software format with linear resampling
// are all set before init. Only a failed create returns null.
System* openSystem(int driver, unsigned bufferLength, int numBuffers) {
  System* system = nullptr;
  if (!rigaudio::ok(System::create(&system))) return nullptr;
  system->setDriver(driver);
  system->setDSPBufferSize(bufferLength, numBuffers);
  system->setSoftwareFormat(kSampleRate, rigaudio::SampleFormat::Pcm16, kOutputChannels, 0,
                            rigaudio::Resampler::Linear);
  system->init(kSystemChannels, 0);
  return system;
}

// This leaves driver, buffers and format to the library, with the same channel count as
// openSystem.
System* openDefaultSystem() {
  System* system = nullptr;
  if (!rigaudio::ok(System::create(&system))) return nullptr;
  system->init(kSystemChannels, 0);
  return system;
}

void closeSystem(System* system) {
  if (!system) return;
  system->close();
  system->release();
}

// Gives -1 when there is no system.
int systemDriver(System* system) {
  int driver = -1;
  if (system) system->getDriver(&driver);
  return driver;
}

// The mixed-frame count serves as a timeline only for the non-realtime output. With any other
// output, or no system, the answer is false and *frames is left unwritten.
bool timelineFrames(System* system, std::uint64_t* frames) {
  rigaudio::Output output = rigaudio::Output::Auto;
  if (!system || !rigaudio::ok(system->getOutput(&output)) || output != rigaudio::Output::NonRealtime)
    return false;
  rigaudio::Stats stats;
  if (!rigaudio::ok(system->getStats(&stats))) return false;
  *frames = stats.mixedFrames;
  return true;
}

unsigned libraryVersion(System* system) {
  unsigned version = 0;
  if (system) system->getVersion(&version);
  return version;
}

int driverCount(System* system) {
  int count = 0;
  if (system && !rigaudio::ok(system->getNumDrivers(&count))) count = 0;
  return count;
}

// The buffer starts zeroed, so with no system the name is empty.
std::string driverName(System* system, int index) {
  char name[kDriverNameSize] = {};
  if (system) system->getDriverName(index, name, sizeof name);
  return name;
}

ChannelGroup* masterGroup(System* system) {
  ChannelGroup* group = nullptr;
  if (system) system->getMasterChannelGroup(&group);
  return group;
}

ChannelGroup* newGroup(System* system) {
  ChannelGroup* group = nullptr;
  if (system && !rigaudio::ok(system->createChannelGroup(&group))) group = nullptr;
  return group;
}

void putInGroup(Channel& channel, ChannelGroup* group) {
  if (group) channel.setChannelGroup(group);
}

// Answers true once the plug-in is loaded, even when no effect unit could be made; *unit then
// stays null. The effect goes into `group` when given, otherwise into the system's own chain, and
// is switched on.
bool addPlugin(System* system, ChannelGroup* group, const std::string& path, unsigned* handle,
               EffectUnit** unit) {
  *unit = nullptr;
  if (!system || !rigaudio::ok(system->loadPlugin(path.c_str(), handle))) return false;
  if (rigaudio::ok(system->createEffect(*handle, unit)) && *unit) {
    if (group)
      group->addEffect(*unit);
    else
      system->addEffect(*unit);
    (*unit)->setActive(true);
  }
  return true;
}

std::string lastPluginError() {
  const std::string why = System::lastPluginError();
  // An empty error text is reported as "no playback system".
  return why.empty() ? "no playback system" : why;
}

void unloadPlugin(System* system, unsigned handle) {
  if (system) system->unloadPlugin(handle);
}

void waitBeforeUpdate(int ms) { System::waitForSyncs(ms); }

// Answers false when the scheduler refuses SCHED_FIFO, commonly for lack of privileges; the thread
// then keeps its current policy.
bool raiseUpdatePriority() {
  // The mixing thread asks for 8; this thread only has to come before ordinary ones.
  sched_param param{};
  param.sched_priority = 6;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace vtaudio
