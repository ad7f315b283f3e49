// Inner records of the audio library: the system with its voices, sounds, streams,
// effect units and outputs. Only the library's own sources include this.
#pragma once

#include "platform/audio/audio.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sf_private_tag;
struct AEffect;

namespace rigaudio {

// Positions inside the mixer are 32.32 fixed point frames, so that a rate of exactly
// 1 steps by whole frames and the samples pass untouched.
using Fixed = std::int64_t;
constexpr int kFracBits = 32;
constexpr Fixed kOne = Fixed(1) << kFracBits;

// Largest block the mixer hands to effect units at once.
constexpr int kMaxBlock = 512;

// An effect unit rests (is not run) once its input has been exact silence and its own
// output has stayed below this level (-120 dBFS) for its hold time; its output is then
// silence until sound reaches it again.
constexpr float kRestLevel = 1e-6f;
// The hold time of a plug-in that does not say how long its tail lasts: longer than
// the rig's delay line (2 s), so that a silent gap between two echoes never counts as
// the tail's end.
constexpr double kUnknownTailSeconds = 3.0;

// ---------------------------------------------------------------------------------
// Single-producer single-consumer ring of items, lock-free. The producer only writes
// head_, the consumer only writes tail_; each reads the other's with acquire.
template <typename T>
class SpscRing {
 public:
  void reset(std::size_t capacity) {
    buf_.assign(capacity + 1, T{});
    head_.store(0);
    tail_.store(0);
  }
  std::size_t capacity() const { return buf_.empty() ? 0 : buf_.size() - 1; }
  std::size_t size() const {
    std::size_t h = head_.load(std::memory_order_acquire);
    std::size_t t = tail_.load(std::memory_order_acquire);
    return h >= t ? h - t : h + buf_.size() - t;
  }
  std::size_t space() const { return capacity() - size(); }
  // Producer side.
  std::size_t push(const T* items, std::size_t n) {
    std::size_t h = head_.load(std::memory_order_relaxed);
    std::size_t t = tail_.load(std::memory_order_acquire);
    std::size_t free = (t > h ? t - h : t + buf_.size() - h) - 1;
    if (n > free) n = free;
    for (std::size_t i = 0; i < n; ++i) {
      buf_[h] = items[i];
      if (++h == buf_.size()) h = 0;
    }
    head_.store(h, std::memory_order_release);
    return n;
  }
  // Consumer side.
  std::size_t pop(T* items, std::size_t n) {
    std::size_t t = tail_.load(std::memory_order_relaxed);
    std::size_t h = head_.load(std::memory_order_acquire);
    std::size_t avail = h >= t ? h - t : h + buf_.size() - t;
    if (n > avail) n = avail;
    for (std::size_t i = 0; i < n; ++i) {
      if (items) items[i] = buf_[t];
      if (++t == buf_.size()) t = 0;
    }
    tail_.store(t, std::memory_order_release);
    return n;
  }

 private:
  std::vector<T> buf_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

struct StereoFrame {
  float l = 0.f, r = 0.f;
};

// A decoded stream frame with where it came from in the file: the seek generation
// it belongs to and its frame index.
struct StreamFrame {
  float l = 0.f, r = 0.f;
  std::uint32_t generation = 0;
  std::uint32_t index = 0;
  bool end = false;  // marks the end of a non-looping stream
};

// Wakes the thread that calls update when a real-time mixer has queued a sync-point
// firing (System::waitForSyncs): one for the process, since one thread updates all the
// systems of a program. An update counts every firing queued so far as seen: it
// delivers its own system's, and the thread updates the others right after it.
class SyncWake {
 public:
  void firingQueued();        // mixer thread, system state held
  void updating();            // at the start of an update's delivery
  void wait(int maxMs);       // until a firing is queued that no update has seen

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t queued_ = 0;
  std::uint64_t seen_ = 0;
};
SyncWake& syncWake();

// How long (in frames of audio) a real-time mixer stopped at a sync point may wait for
// the update, with `buffered` frames in its ring. The output takes whole periods of
// `devicePeriod` frames at once: the ring serves buffered / period more of them (rounded
// down), and the mixer must have the next period mixed before the last of those ends,
// for which it keeps kSyncSafetySeconds. At or below 0 it may not wait at all.
constexpr double kSyncSafetySeconds = 0.003;
double syncWaitBudgetFrames(std::size_t buffered, unsigned devicePeriod, int rate);

struct SystemImpl;
struct GroupImpl;
class JackOutput;  // output_jack.h

// ---------------------------------------------------------------------------------
// The system's state lock. The mixer of a real-time output holds it for as long as it
// mixes, and a plug-in's process call may take a good part of each block, so a plain
// mutex could be taken back by the mixer at once, block after block, and starve every
// other caller. A caller that finds it taken says so; the mixer, between two blocks,
// lets go until each caller that said so has had it.
//
// It inherits priority: the mixer may run at real-time priority, and an ordinary thread
// holding the lock (a channel call, an update) is raised to the mixer's priority while
// the mixer waits for it, so a busy machine cannot hold the mixer up through it.
class StateMutex {
 public:
  StateMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~StateMutex() { pthread_mutex_destroy(&mutex_); }
  StateMutex(const StateMutex&) = delete;
  StateMutex& operator=(const StateMutex&) = delete;
  void lock() {
    if (pthread_mutex_trylock(&mutex_) == 0) return;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    pthread_mutex_lock(&mutex_);
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  // Someone waits for the lock.
  bool contended() const { return waiting_.load(std::memory_order_acquire) > 0; }
  // Called without the lock: waits (yielding) until every caller that waited has got
  // it, or `limit` has passed, so that a stream of new callers cannot hold the mixer.
  void letWaitersIn(std::chrono::microseconds limit);

 private:
  pthread_mutex_t mutex_;
  std::atomic<int> waiting_{0};
};
using StateLock = std::unique_lock<StateMutex>;

// ---------------------------------------------------------------------------------
struct SyncPoint {
  std::string name;
  std::uint64_t frame = 0;
  unsigned bytes = 0;   // the offset as given (added points) or frame x frame size
};

struct SoundImpl final : Sound {
  SystemImpl* system = nullptr;
  std::string path;
  unsigned mode = kModeLoopOff;
  int loopCount = -1;
  int fileChannels = 2;
  int bytesPerSample = 2;
  int sampleRate = 44100;
  std::uint64_t frames = 0;
  std::vector<float> samples;        // interleaved stereo, memory sounds only
  std::vector<SyncPoint> syncs;      // index order
  std::vector<std::pair<std::uint64_t, int>> syncOrder;  // (frame, index) sorted
  bool released = false;

  // Streams only.
  bool stream = false;
  sf_private_tag* file = nullptr;       // owned by the decoder side
  SpscRing<StreamFrame> ring;
  std::atomic<std::uint32_t> seekGeneration{0};
  std::atomic<std::uint64_t> seekTarget{0};
  std::atomic<bool> streamActive{false};   // a voice plays it: keep decoding
  std::atomic<std::int64_t> streamLoopStart{0};
  std::atomic<std::int64_t> streamLoopEnd{0};
  std::atomic<int> streamLoopsLeft{-1};
  std::atomic<bool> streamLooping{false};
  // decoder-side state
  std::uint32_t decodedGeneration = ~0u;
  std::uint64_t decodePos = 0;
  bool decodeEnded = false;

  int bytesPerFrame() const { return fileChannels * bytesPerSample; }
  void rebuildSyncOrder();
};

// ---------------------------------------------------------------------------------
// A read head over a sound: position, step and fade gain.
struct Head {
  Fixed pos = 0;
  Fixed step = kOne;
  float gain = 1.f;
  float gainStep = 0.f;
  int fadeLeft = 0;   // frames of fade still to run

  // Adds one stereo frame to out at the head's gain, taking one step of its fade, and
  // moves the head on by its step.
  void emit(float* out, float l, float r) {
    if (fadeLeft > 0) {
      gain += gainStep;
      if (--fadeLeft == 0) gain = gainStep > 0.f ? 1.f : 0.f;
    }
    out[0] += l * gain;
    out[1] += r * gain;
    pos += step;
  }
};

struct Voice {
  std::uint32_t serial = 0;
  bool active = false;       // playing or paused, or fading out to an end
  SoundImpl* sound = nullptr;
  Head head;
  bool headOn = false;       // false while only a fading tail remains (stopping)
  Head tail;                 // the old place after a jump or stop, fading out
  bool tailOn = false;
  bool paused = false;       // asked to pause (fades out, then holds)
  bool stopping = false;     // stopped: fades out like a pause, then ends
  bool held = true;          // silent and not advancing (paused and faded out)
  bool fresh = true;         // nothing mixed since play: moves need no fades
  std::int64_t prev = 0;     // last frame reached; sync points up to it are consumed
  std::int64_t loopStart = 0, loopEnd = 0;  // frames, as given (clamped to the sound)
  unsigned loopStartBytes = 0, loopEndBytes = 0;
  bool pastEnd = false;      // set by a seek at/after the loop end: play on to the end
  int loopsLeft = -1;
  bool looping = false;
  Channel::SyncCallback callback = nullptr;
  void* user = nullptr;
  GroupImpl* group = nullptr;   // a made group, or null for the master group
  // streams: the two frames interpolated between, and the read generation
  StereoFrame s0, s1;
  std::uint32_t streamIndex0 = 0, streamIndex1 = 0;
  std::uint32_t generation = 0;
  bool streamPrimed = false;
  bool streamEnded = false;
  // wave data of this voice (what it contributed to the mix), lock-free for readers
  std::unique_ptr<std::atomic<float>[]> wave;   // kWaveDataMax frames, stereo
  std::atomic<std::uint64_t> waveWritten{0};
};

struct SyncEvent {
  Channel channel;
  int index = 0;
  Channel::SyncCallback callback = nullptr;
  void* user = nullptr;
  std::uint64_t passedNs = 0;   // when the mixer reached the point
};

struct UnitImpl;

// A channel group: the master group (the system's whole output), or a group made with
// createChannelGroup whose channels are mixed apart, run through the group's own
// effect units, and then added to the master mix.
struct GroupImpl final : ChannelGroup {
  SystemImpl* system = nullptr;
  bool isMaster = false;
  std::atomic<float> pitch{1.f};     // made groups only; the master's is the system's
  std::vector<UnitImpl*> chain;      // made groups only; in the order added
  std::vector<float> mix;            // made groups only: one block, interleaved stereo
  bool fed = false;                  // mixer: a voice added to mix in this block
};

struct UnitImpl final : EffectUnit {
  SystemImpl* system = nullptr;
  unsigned pluginHandle = 0;
  AEffect* effect = nullptr;
  std::atomic<bool> active{false};
  bool added = false;
  GroupImpl* group = nullptr;   // the made group it processes; null: the whole output
  int numIn = 2, numOut = 2;
  // Resting, kept by the mixer under the state lock: frames of silent input with output
  // below kRestLevel in a row, how many of them make the tail dead, and whether it is.
  std::int64_t quietFrames = 0;
  std::int64_t holdFrames = kMaxBlock;
  bool resting = false;
};

struct PluginLib {
  unsigned handle = 0;
  void* lib = nullptr;
  void* entry = nullptr;
  std::string path;
};

// ---------------------------------------------------------------------------------
struct SystemImpl final : System {
  // configuration
  int driver = -1;
  Output outputWanted = Output::Auto;
  Output outputUsed = Output::Auto;
  unsigned bufferSamples = 1024;
  int numBuffers = 4;
  int rate = 44100;
  SampleFormat format = SampleFormat::Pcm16;
  int maxChannels = kMinChannels;
  bool initialized = false;
  unsigned updateFrames = 441;
  std::string recordPath;

  GroupImpl master;
  std::atomic<float> pitch{1.f};

  // state guarded by `state` (never taken by the device callback)
  mutable StateMutex state;
  std::vector<std::unique_ptr<GroupImpl>> groups;   // made channel groups
  std::unique_ptr<Voice[]> voices;
  std::uint32_t voiceCount = 0;
  std::vector<std::unique_ptr<SoundImpl>> sounds;
  // Released sounds whose channels still fade out; freed once no voice reads them.
  std::vector<std::unique_ptr<SoundImpl>> retired;
  std::vector<std::unique_ptr<UnitImpl>> units;    // owned units
  std::vector<UnitImpl*> chain;                     // units in the output, in order
  std::vector<std::unique_ptr<PluginLib>> plugins;
  unsigned nextPluginHandle = 1;

  // sync-point firings waiting for update
  static constexpr int kMaxEvents = 256;
  SyncEvent events[kMaxEvents];
  int eventCount = 0;
  std::uint64_t eventSerial = 0;      // serial of the last queued firing
  std::uint64_t deliveredSerial = 0;  // firings up to this one have been delivered
  std::condition_variable_any delivered;
  std::mutex updateMutex;             // one update at a time

  // statistics
  Stats stats;
  std::atomic<std::uint64_t> underruns{0};

  // mixing scratch
  std::vector<float> mixBuf;      // interleaved stereo, kMaxBlock frames
  std::vector<float> voiceBuf;    // one voice's part of a block
  std::vector<float> fxIn[2], fxOut[2];

  // the last mixed output, for getMixedTail
  static constexpr int kTailFrames = 65536;
  std::vector<float> mixedTail;   // kTailFrames stereo frames, ring
  std::uint64_t mixedTotal = 0;

  // real-time outputs
  SpscRing<StereoFrame> out;
  std::thread mixerThread;
  std::atomic<bool> running{false};
  unsigned sdlDevice = 0;
  std::unique_ptr<JackOutput> jackOutput;
  bool jackGoneSaid = false;
  unsigned devicePeriod = 1024;   // frames the device takes at once
  std::thread nullThread;

  // streams
  std::thread decoderThread;
  std::mutex streamsMutex;
  std::condition_variable streamsWake;
  std::condition_variable streamsFed;
  std::vector<SoundImpl*> streams;
  bool decoderStop = false;

  // recording (non-real-time output)
  sf_private_tag* recordFile = nullptr;

  // --- mixing (mixer.cpp); all with `state` held ---
  // Mixes `frames` frames into `dst` (interleaved stereo), stopping at sync points
  // with callbacks to have them delivered through deliverWhileMixing.
  // Answers the frames mixed: all of them, or (deliverInline false) fewer when
  // firings wait for delivery first.
  int mix(float* dst, int frames, StateLock& lock, bool deliverInline);
  void mixBlock(float* dst, int frames);
  bool settle(Voice& v, std::uint32_t slot);
  int framesUntilEvent(const Voice& v) const;
  void renderHead(Voice& v, Head& h, bool main, float* dst, int frames);
  void renderStream(Voice& v, Head& h, float* dst, int frames, bool waitForData);
  void runChain(const std::vector<UnitImpl*>& units, float* dst, int frames);
  static bool chainResting(const std::vector<UnitImpl*>& units);
  // Takes a unit out of whichever chain holds it (the output's or a group's).
  void removeFromChains(UnitImpl* unit);
  void jump(Voice& v, std::int64_t frame);
  void startFadeOut(Voice& v, bool stopAfter);
  void endVoice(Voice& v);
  void queueEvent(std::uint32_t slot, Voice& v, int index);
  std::int64_t limitOf(const Voice& v) const;
  Fixed stepOf(const Voice& v) const;
  // deliverNow: the non-real-time output answers waiting firings at once.
  // waitForDelivery: a real-time mixer waits (bounded) for update to answer them.
  void deliverNow(StateLock& lock);
  void waitForDelivery(StateLock& lock);
  int takeEvents(SyncEvent* local);
  // Takes the waiting firings and calls them; `state` must not be held.
  void deliverPending();

  // --- outputs (system.cpp) ---
  Result openOutput();
  void closeOutput();
  void mixerLoop();
  void nullLoop();
  void fallBackFromJack();
  void recordFrames(const float* interleaved, int frames);
  Result openRecord(const char* path);   // state held
  void rememberMixed(const float* interleaved, int frames);

  // --- streams (sound.cpp) ---
  void decoderLoop();
  bool decodeSome(SoundImpl& s);
  void startDecoder();
  void stopDecoder();

  // Frees the released sounds that no voice reads any more (call without `state`).
  void freeRetired();

  Voice* voiceOf(const Channel& c);
  Channel handleOf(std::uint32_t slot) const;
  std::uint32_t slotOf(const Voice& v) const { return std::uint32_t(&v - voices.get()); }
  static SystemImpl* of(System* s) { return static_cast<SystemImpl*>(s); }
};

// sound.cpp
Result loadSoundFile(SystemImpl& sys, const char* path, unsigned mode,
                     std::unique_ptr<SoundImpl>& out);
// Reads the WAV file's cue points with their label names, in file order.
bool readWavCues(const std::string& path, std::vector<SyncPoint>& cues);
void closeStreamFile(SoundImpl& s);

// devices_sdl.cpp
// The output devices: entry 0 the system's default output, then SDL's devices.
int deviceCount();
const char* deviceName(int index);
// The name to open device `index` by in SDL; empty for the default output.
std::string deviceOpenName(int index);
bool ensureSdlAudio();
bool isJackDevice(int index);  // the device list's entry for a JACK server
// Tests: SDL's devices as if it had listed these (entry 0 stays the default output,
// no JACK entry), such as a card that was unplugged after the list was read; and the
// list as it was read, back again.
void replaceDeviceListForTest(const std::vector<std::string>& devices);
void restoreDeviceListForTest();

// effect.cpp
Result openPluginLibrary(const char* path, PluginLib& lib);
void closePluginLibrary(PluginLib& lib);
Result instantiatePlugin(PluginLib& lib, int sampleRate, UnitImpl& unit);
void closeUnit(UnitImpl& unit);
void processUnit(UnitImpl& unit, float* interleaved, int frames, std::vector<float>* in,
                 std::vector<float>* out);

}  // namespace rigaudio
