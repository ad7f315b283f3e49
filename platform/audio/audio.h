// The rig's audio library: playback systems bound to output devices, sounds read
// from files (with their markers as sync points), channels that play them with loop
// points and sync-point callbacks, a master group whose pitch scales every channel of
// its system, wave data for scopes, and effect units hosting VST 2 plug-ins.
//
// Every call answers a Result; nothing throws. Objects are created by the library and
// handed out as pointers (System, Sound, ChannelGroup, EffectUnit) or, for channels,
// as small copyable handles (Channel) that go stale safely when the channel is reused.
//
// ---------------------------------------------------------------------------------
// Units
// - Positions, lengths, loop points and sync-point offsets are PCM bytes of the
//   sound's own format: frames x channels x bytes per sample (16-bit stereo: 4 bytes
//   a frame; MP3 streams count as 16-bit). A byte offset that is not on a frame
//   boundary means the frame that contains it (offset / bytes per frame, rounded down),
//   so "marker + 1 byte" plays from the marker's frame. Positions read back are always
//   frame x bytes per frame.
// - The output runs at the software format's rate (44100 Hz by default), 2 channels.
//   Sounds at other rates are converted by linear interpolation, and the master
//   group's pitch scales the rate of every channel the same way. At pitch 1 and a
//   sound at the output rate nothing is interpolated: the samples pass bit-exact.
//
// Loop points (Channel::setLoopPoints; a looping sound loops over the whole sound
// until points are set)
// - The loop is [start, end): the frame at `end` is never played; when playback
//   reaches `end` it continues at `start` on the very next sample, for ever (loop
//   count -1) or for the sound's loop count. Nothing is faded at this wrap: the loop
//   is the audio.
// - Points set while playing act from the next mixed sample. A position before the
//   loop start plays on into the loop. New points that leave the current position at
//   or after their end make playback wrap to their start at once: on the end (the
//   read head's last step reached it, as at a callback at a loop end that gives the
//   loop again, at any pitch) this is the loop's own sample-exact wrap; further after
//   the end it is a jump (see "Clicks").
// - A position set by the caller (setPosition) at or after the loop end plays on to the
//   end of the sound, then wraps to the loop start (looping sounds) or stops (the
//   others); from then on the loop applies again.
// - An end beyond the sound means the sound's end. Points whose end lies at or
//   before their start (also a start at or beyond the sound's end) are kept as given
//   (getLoopPoints answers them) but playback then loops over the whole sound.
//   Nothing ever reads outside the sound, and no loop can stall the mixer.
// - Streams follow their loop points as they are decoded, up to half a second ahead
//   of playback, and fire no sync points.
//
// Sync points (Sound::getSyncPointInfo, Channel::setSyncCallback)
// - A sync point fires each time playback reaches it by playing on: when the next
//   sample to be played lies at or after the point, coming from before it. A point
//   that sits exactly on the loop end fires every time playback wraps there, before
//   the wrap. Landing on a point by a wrap to the loop start or by setPosition fires
//   nothing, and a position set by the caller fires none of the points it skips.
// - The callback is never called from the mixer: System::update delivers the firings,
//   on the calling thread, in the order they happened, each exactly once. None is
//   lost; with more than 256 firings waiting (an update that stalls for a long time)
//   the oldest are kept and later ones are counted in Stats::droppedSyncs.
// - Exactness: when the mixer reaches a sync point of a channel that has a callback,
//   it stops there and lets the updating thread deliver the callback before it mixes
//   any further sample. Whatever the callback does to the channel (new loop points, a
//   new position, pause) takes effect exactly at the sync point. A real-time output
//   mixes ahead of the speakers into a buffer (the mixing buffer size x number of
//   buffers) and waits at most as long as that buffered audio lasts, keeping a safety
//   margin, so a late update can never cause a dropout; such a late case is counted in
//   Stats::lateSyncs and the mixer goes on (the callback is then delivered at the next
//   update and its changes act from there). The non-real-time output delivers each
//   callback exactly when its update's mixing reaches the point.
//
// Clicks
// - A play that starts at the sound's first frame starts with it, untouched (that is
//   the audio's own beginning); a play whose first sample lies elsewhere (a position
//   set before anything was mixed) fades in. Unpausing fades in; pause and stop fade
//   out; a jump (setPosition while playing, or new loop points that move playback at
//   once) crossfades from the old to the new place. The fades last kFadeFrames output
//   frames, and the jump's target is heard from the exact sample it was made at. A
//   jump while pausing lets the old place fade out and waits silent at the new one.
//   Streams cannot read their old place after a jump: they only fade in at the new.
//
// Threads
// - Calls may come from any thread. The device callback only copies from a lock-free
//   buffer: it allocates nothing, takes no lock, and never waits for file I/O or
//   decoding. Mixing runs on a thread of its own per real-time system, streams decode
//   on a thread of their own into lock-free rings.
// - Reads (position, pause state, wave data) reflect what has been mixed.
// ---------------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

namespace rigaudio {

// The library's own version number: major in the top 16 bits, then minor and patch
// in one byte each.
constexpr unsigned kVersion = 0x00050100;
// The name of output device 0, the system's default output.
constexpr const char* kDefaultOutputName = "Default output";

// Length of the fades of play, pause, stop and jumps, in output frames.
constexpr int kFadeFrames = 64;

// Longest sync-point name kept (longer names are cut to this many characters).
constexpr int kMaxSyncNameLength = 255;

// Every system has at least this many channels, whatever init asks for, so both
// decks' tracks and an FX sample always fit. Playing channels are never stolen.
constexpr int kMinChannels = 32;

enum class Result : int {
  Ok = 0,
  InvalidParam,     // an argument out of range or null
  InvalidHandle,    // a stale channel, a released object, an unknown plug-in handle
  NotInitialized,   // the system has not been initialised yet (or was closed)
  AlreadyInitialized,
  FileNotFound,
  FileBad,          // the file exists but is no sound this library reads
  NoFreeChannel,    // every channel of the system is playing
  OutputFailed,     // the chosen output could not be opened
  PluginFailed,     // not a loadable plug-in, or it refused to start
  Unsupported,      // asked for a format or mode the library does not offer
};

// A short English text for a result ("ok", "file not found", ...).
const char* resultText(Result r);

inline bool ok(Result r) { return r == Result::Ok; }

// Where a system's mix goes.
enum class Output : int {
  Auto = 0,      // the chosen device; when none opens, the discarding output. The
                 // environment variable RIG_AUDIO_OUTPUT ("device", "null", "nrt")
                 // overrides Auto (tests of programs built on the library use "nrt").
  Device,        // an SDL2 audio device; init fails when it cannot be opened
  Null,          // real time, mixed and thrown away (a machine without sound card)
  NonRealtime,   // each update mixes exactly updateFrames frames; see System
};

// Sample formats of the software format; the mixer itself works in 32-bit float.
enum class SampleFormat : int { Pcm16 = 0, Float32 };

enum class Resampler : int { Linear = 0 };

// Sound creation flags (combine with |).
enum SoundMode : unsigned {
  kModeDefault = 0,
  kModeLoopOff = 1u << 0,        // plays once, then the channel ends
  kModeLoopNormal = 1u << 1,     // loops (see loop points and loop count)
  kModeStream = 1u << 2,         // decode while playing instead of loading it whole
  kModeAccurateLength = 1u << 3, // accepted; lengths are always exact where the file
                                 // allows
  kModeSoftware = 1u << 4,       // accepted; all mixing is in software
};

class System;
class Sound;
class ChannelGroup;
class EffectUnit;
struct SystemImpl;

// A channel: one voice of a system playing one sound. A copyable handle; a handle
// whose voice has ended or been reused answers InvalidHandle. Two handles compare
// equal when they name the same play of the same voice.
class Channel {
 public:
  Channel() = default;

  bool valid() const { return system_ != nullptr; }
  bool operator==(const Channel& o) const = default;

  Result setPaused(bool paused);
  Result getPaused(bool* paused) const;
  Result isPlaying(bool* playing) const;   // false once it ended or was stopped
  // Position in PCM bytes of the sound's format; see "Loop points" above. A position
  // at or beyond the sound's end answers InvalidParam and moves nothing.
  Result setPosition(unsigned bytes);
  Result getPosition(unsigned* bytes) const;
  Result stop();
  // Loop points in PCM bytes; see "Loop points" above.
  Result setLoopPoints(unsigned startBytes, unsigned endBytes);
  Result getLoopPoints(unsigned* startBytes, unsigned* endBytes) const;

  // Called inside System::update, on its thread, once per sync point passed, with
  // this channel and the sync point's index. Null removes the callback. Setting it
  // again (the same or another) keeps firings already waiting.
  using SyncCallback = void (*)(Channel channel, int syncIndex, void* user);
  Result setSyncCallback(SyncCallback callback, void* user);

  // The latest `count` output values of one output channel (0 left, 1 right) of this
  // channel, oldest first, after pitch and fades, before effect units. Values the
  // channel has not yet produced are 0. count may be up to kWaveDataMax.
  static constexpr int kWaveDataMax = 16384;
  Result getWaveData(float* values, int count, int outputChannel) const;

  Result getSound(Sound** sound) const;
  Result getSystem(System** system) const;

  // The group the channel plays in: the master group (every play starts there) or a
  // group made by its system's createChannelGroup; a group of another system answers
  // InvalidParam. Set it while the channel is paused to have all of it heard there.
  Result setChannelGroup(ChannelGroup* group);
  Result getChannelGroup(ChannelGroup** group) const;

 private:
  friend struct SystemImpl;
  SystemImpl* system_ = nullptr;
  std::uint32_t slot_ = 0;
  std::uint32_t serial_ = 0;
};

// A sound: samples in memory, or a stream decoded ahead of playback.
class Sound {
 public:
  // Length in PCM bytes of the sound's own format.
  Result getLength(unsigned* bytes) const;
  // Frames, channels, bytes per sample and sample rate of the file.
  Result getFormat(unsigned* frames, int* channels, int* bytesPerSample,
                   int* sampleRate) const;
  Result setMode(unsigned mode);          // kModeLoopOff or kModeLoopNormal
  Result getMode(unsigned* mode) const;
  // -1 loops for ever, 0 plays once, n plays the loop n more times.
  Result setLoopCount(int count);
  Result getLoopCount(int* count) const;

  // Sync points: the WAV file's cue points with their label names, in file order,
  // then those added, each at the next index.
  Result getNumSyncPoints(int* count) const;
  // name: up to nameSize - 1 characters, always terminated; may be null. offset: PCM
  // bytes; may be null.
  Result getSyncPointInfo(int index, char* name, int nameSize, unsigned* offsetBytes) const;
  Result addSyncPoint(unsigned offsetBytes, const char* name, int* index);

  // Stops every channel playing it and frees it. Channels that are heard fade out as
  // on stop (their handles are stale at once, and they fire no more sync points); the
  // samples are freed by a later update once the fade has run.
  Result release();

  Result getSystem(System** system) const;

 protected:
  Sound() = default;
  ~Sound() = default;
};

// A channel group: the master group of a system (its whole output), or a group made
// with System::createChannelGroup. A made group's channels are mixed apart, run
// through the group's own effect units, and then join the master mix, where the units
// added to the system (System::addEffect) process everything.
class ChannelGroup {
 public:
  // Master group: scales the rate of every channel of the system (1 normal, 2 an
  // octave up). A made group: scales its own channels' rate on top of that.
  // Accepted from 1/64 to 64; outside that InvalidParam.
  Result setPitch(float pitch);
  Result getPitch(float* pitch) const;
  // Adds a unit made by this group's system after the group's units before it; it
  // then processes only this group's channels (the master group: everything, as
  // System::addEffect). A unit sits in one place only: adding it again does nothing.
  Result addEffect(EffectUnit* unit);
  // The master group lives as long as its system: releasing it does nothing more
  // than answer Ok. A made group is freed: its channels play on in the master group,
  // its units leave the output (they are released with their plug-in).
  Result release();

 protected:
  ChannelGroup() = default;
  ~ChannelGroup() = default;
};

// An effect unit: one instance of a VST 2 plug-in in a system's output.
class EffectUnit {
 public:
  Result getNumParameters(int* count) const;
  // Texts up to the given sizes, always terminated; any pointer may be null. The
  // description is the parameter's name (the plug-in interface has no other text);
  // minimum and maximum are 0 and 1 (values are normalised).
  Result getParameterInfo(int index, char* name, int nameSize, char* label, int labelSize,
                          char* description, int descriptionSize, float* minimum,
                          float* maximum) const;
  // value: normalised, 0 .. 1 being the parameter's range; a value beyond it (the
  // looper's delay knob reaches 1.0159) is passed on to the plug-in unchanged. A value
  // that is not finite answers InvalidParam.
  Result setParameter(int index, float value);
  Result getParameter(int index, float* value) const;
  // An inactive unit passes its input through untouched.
  Result setActive(bool active);
  Result getActive(bool* active) const;
  // Takes the unit out of the output and closes the plug-in instance.
  Result release();

 protected:
  EffectUnit() = default;
  ~EffectUnit() = default;
};

// Counters of a system since init.
struct Stats {
  std::uint64_t mixedFrames = 0;      // frames mixed
  std::uint64_t lateSyncs = 0;        // sync waits that timed out (the update was late)
  std::uint64_t droppedSyncs = 0;     // firings lost to a full queue (see header text)
  std::uint64_t underruns = 0;        // device callbacks that found too little audio
  std::uint64_t streamStarved = 0;    // frames a stream had not decoded in time
  std::uint64_t syncWaitMaxMicros = 0;  // longest wait of the mixer for a delivery
  // From the mixer reaching a sync point to update taking the firing for delivery:
  std::uint64_t syncsDelivered = 0;
  std::uint64_t syncDelayMaxMicros = 0;
  std::uint64_t syncDelayTotalMicros = 0;
};

// One playback system: one output, its channels, its master group, its effect units.
class System {
 public:
  static Result create(System** system);

  // Output devices: index 0 is the system's default output (named kDefaultOutputName,
  // followed by the current default's name in brackets when the system tells it), then
  // the devices in the order SDL2 lists them at the first query of the process; the
  // list keeps that order for the life of the process.
  Result getNumDrivers(int* count);
  Result getDriverName(int index, char* name, int nameSize);
  // Chooses the output device before init. An index that names no device answers
  // InvalidParam and leaves the system on the default output.
  Result setDriver(int index);
  // The device the system plays on: the one chosen, or 0 (the default output) while
  // none was, or after init when the chosen device could not be opened and the system
  // fell back to the default output.
  Result getDriver(int* index) const;
  Result getVersion(unsigned* version) const;

  // Before init. Choose the output (default Auto).
  Result setOutput(Output output);
  Result getOutput(Output* output) const;   // after init: the output actually in use
  // Mixing buffer: samples per buffer and number of buffers. 0 for either means the
  // library's default (1024 and 4); the call then answers InvalidParam and the
  // default is kept.
  Result setDSPBufferSize(unsigned samplesPerBuffer, int numBuffers);
  Result getDSPBufferSize(unsigned* samplesPerBuffer, int* numBuffers) const;
  // Rate 8000 .. 192000, 2 output channels, 0 input channels, Linear.
  Result setSoftwareFormat(int sampleRate, SampleFormat format, int outputChannels,
                           int inputChannels, Resampler resampler);
  // Opens the output. maxChannels below kMinChannels is raised to it.
  Result init(int maxChannels, unsigned flags = 0);
  Result close();     // stops everything, closes the output; init may follow again
  Result release();   // closes if needed and frees the system and all it owns

  Result getMasterChannelGroup(ChannelGroup** group);

  // Delivers waiting sync-point callbacks (see the header text), and on the
  // non-real-time output mixes updateFrames frames first, delivering each callback
  // when the mixing reaches it.
  Result update();

  // For the thread that calls update: sleeps at most `maxMs` milliseconds, and wakes at
  // once when a real-time mixer of any system of this process has reached a sync point
  // whose callback waits for an update. A thread that sleeps here between its updates
  // delivers each callback as soon as it is due, so the mixer hardly waits at the
  // point: even a mixing buffer of a few milliseconds then switches loops exactly at
  // their markers, where a fixed sleep would outlast the buffer's audio.
  static void waitForSyncs(int maxMs);

  // Non-real-time output only: frames each update mixes (default: 441, 10 ms).
  Result setUpdateFrames(unsigned frames);
  // Non-real-time output only: mix exactly `frames` frames now (what update does).
  Result mixFrames(unsigned frames);
  // Non-real-time output only, before init or at any time: also write everything
  // mixed from now on to a WAV file in the software format (16-bit or float);
  // the file is finished at close. With RIG_AUDIO_RECORD_DIR set, systems on the
  // non-real-time output record to "system-<n>.wav" there unless told otherwise.
  Result setRecordFile(const char* path);
  // Non-real-time output only: copy of the last `count` mixed output frames
  // (interleaved stereo), oldest first (count up to 65536).
  Result getMixedTail(float* interleaved, int count) const;

  Result getStats(Stats* stats) const;

  // Sounds. A path that cannot be opened answers FileNotFound or FileBad.
  Result createSound(const char* path, unsigned mode, Sound** sound);
  Result createStream(const char* path, unsigned mode, Sound** sound);  // mode|stream

  // Plays a sound on a free channel (never steals one), from its start, with the
  // sound's loop mode; paused when asked.
  Result playSound(Sound* sound, bool paused, Channel* channel);

  // A new channel group whose mix joins the master group's (see ChannelGroup).
  Result createChannelGroup(ChannelGroup** group);

  // Effect plug-ins: load a VST 2 plug-in library (gives a handle), create a unit
  // from it (a new instance each time), add a unit to the output (it then processes
  // everything the system plays, after the units added before it), unload (releases
  // the units made from it, then closes the library).
  Result loadPlugin(const char* path, unsigned* handle);
  // Why the calling thread's last loadPlugin failed, in words for the user; empty
  // after a success.
  static const char* lastPluginError();
  Result createEffect(unsigned pluginHandle, EffectUnit** unit);
  Result addEffect(EffectUnit* unit);
  Result unloadPlugin(unsigned handle);

 protected:
  System() = default;
  ~System() = default;
};

}  // namespace rigaudio
