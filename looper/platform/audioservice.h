// The looper's playback service: the few fixed ways the looper uses the rig's audio
// library (platform/audio), gathered in one place. Everything else the looper calls on
// the library's objects directly.
//
// A failed library call has no effect here, as everywhere in the looper (a failure is
// heard as silence); the functions that make something answer null when it could not
// be made at all.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/audio.h"

namespace vtaudio {

using rigaudio::Channel;
using rigaudio::ChannelGroup;
using rigaudio::EffectUnit;
using rigaudio::Sound;
using rigaudio::System;

// The looper's output format: 44100 Hz, 16-bit, stereo, no input, linear resampling;
// each system is initialised with 2 channels and no flags.
constexpr int kSampleRate = 44100;
constexpr int kOutputChannels = 2;
constexpr int kSystemChannels = 2;
// Device names are read up to 255 characters.
constexpr int kDriverNameSize = 256;
// Plug-ins are the platform's shared libraries.
constexpr const char* kPluginSuffix = ".so";

// A playback system on output device `driver` with a mixing buffer of `bufferLength`
// samples times `numBuffers`, in the looper's format, initialised. A device index that
// names no device, or buffer values of 0, leave the library's defaults.
System* openSystem(int driver, unsigned bufferLength, int numBuffers);
// A playback system with no device chosen, initialised (to list drivers and read the
// library's version).
System* openDefaultSystem();
// Closes and releases a system; null is ignored.
void closeSystem(System* system);

// The output device the system was bound to (-1: the default device).
int systemDriver(System* system);
unsigned libraryVersion(System* system);
// On the non-real-time output (which moves on only as it is updated, and which a
// recording follows frame by frame): the frames mixed so far, true. On any other output,
// or without a system: false.
bool timelineFrames(System* system, std::uint64_t* frames);
int driverCount(System* system);
std::string driverName(System* system, int index);

// The system's master channel group (null when it has none).
ChannelGroup* masterGroup(System* system);

// A channel group of its own on the system, for one deck: what plays in it goes
// through the effect units added to it and then joins the system's output. Null when
// it could not be made.
ChannelGroup* newGroup(System* system);
// Moves a channel into a group (null: nothing happens).
void putInGroup(Channel& channel, ChannelGroup* group);

// Loads a plug-in from `path` into the system, makes an effect unit from it, adds the
// unit to `group` (null: the system's whole output) and activates it. False when the
// file is no loadable plug-in (nothing is left loaded then).
bool addPlugin(System* system, ChannelGroup* group, const std::string& path, unsigned* handle,
               EffectUnit** unit);
// Why the calling thread's last addPlugin failed, in words for the user.
std::string lastPluginError();
void unloadPlugin(System* system, unsigned handle);

// The audio thread's pause between two updates: at most `ms` milliseconds, ended at
// once when a deck's playback has reached a marker whose callback waits for an update.
// The mixer then hardly waits at the marker, so loop switches stay exact even with a
// mixing buffer shorter than the update period.
void waitBeforeUpdate(int ms);
// Puts the calling thread (the audio thread, which runs the marker callbacks) at
// real-time priority, just below the library's mixing thread, so that on a busy machine
// it still answers a marker while the mixer can wait. False when the system refuses.
bool raiseUpdatePriority();

}  // namespace vtaudio
