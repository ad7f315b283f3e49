// The public operations of systems, sounds, channels and the master group, and the
// three outputs: an SDL2 device, the discarding real-time output, and the
// non-real-time output that mixes inside update.

#include "platform/audio/src/internal.h"
#include "platform/audio/src/output_jack.h"

#include <SDL2/SDL.h>
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rigaudio {

namespace {

// Counts non-real-time systems that took their record path from RIG_AUDIO_RECORD_DIR, so that
// several in one process write system-0.wav, system-1.wav and so on, not one file.
std::atomic<int> gRecordCounter{0};

// Turns a public handle into its implementation type, dropping const so that const public methods
// can lock and read the same object.
template <typename T>
T* of(const void* p) {
  return const_cast<T*>(static_cast<const T*>(p));
}

// Copies at most size - 1 characters and always ends them with a terminator, so a short buffer
// gets a cut name; with size 1 the result is empty, and a null or non-positive size writes
// nothing.
void copyText(const std::string& text, char* dst, int size) {
  if (!dst || size <= 0) return;
  std::size_t n = std::min(text.size(), std::size_t(size - 1));
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// The mixer fills the ring the output takes from; with a ring of a few milliseconds
// any delay of this thread is heard as a gap, so it asks for real-time scheduling. Its
// priority stays low among real-time threads, below those of audio servers (JACK runs
// its own at 10 and above), and still above every ordinary thread. Without the right
// it runs on as it is, said once per process.
constexpr int kMixerPriority = 8;

// Runs on the mixer thread itself, since pthread_self names the calling thread.
void raiseMixerPriority() {
  sched_param param{};
  param.sched_priority = kMixerPriority;
  const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // Static, so the refusal is printed once per process however many systems start a mixer.
  static std::atomic<bool> said{false};
  if (refused != 0 && !said.exchange(true))
    std::fprintf(stderr,
                 "audio: the mixing thread runs without real-time priority (%s); a small mixing buffer may run "
                 "short under load\n",
                 std::strerror(refused));
}

// The device callback: copies what the mixer thread has buffered. No lock, no
// allocation, no waiting; missing audio becomes silence and is counted.
void sdlCallback(void* user, Uint8* stream, int len) {
  // Runs on SDL's audio thread; it touches only the ring and the atomic counter, never the state
  // lock.
  auto* sys = static_cast<SystemImpl*>(user);
  auto* dst = reinterpret_cast<StereoFrame*>(stream);
  // len is in bytes: with a 2048-byte request and 8-byte float stereo frames, want is 256 frames.
  std::size_t want = std::size_t(len) / sizeof(StereoFrame);
  std::size_t got = sys->out.pop(dst, want);
  // A short ring is filled out with silence and counted as one underrun per callback, not one per
  // missing frame.
  if (got < want) {
    std::fill(dst + got, dst + want, StereoFrame{});
    sys->underruns.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

const char* resultText(Result r) {
  switch (r) {
    case Result::Ok: return "ok";
    case Result::InvalidParam: return "invalid parameter";
    case Result::InvalidHandle: return "invalid handle";
    case Result::NotInitialized: return "system not initialised";
    case Result::AlreadyInitialized: return "system already initialised";
    case Result::FileNotFound: return "file not found";
    case Result::FileBad: return "not a sound file this library reads";
    case Result::NoFreeChannel: return "no free channel";
    case Result::OutputFailed: return "output could not be opened";
    case Result::PluginFailed: return "plug-in could not be loaded";
    case Result::Unsupported: return "unsupported";
  }
  // Reached only for a value outside the enumerators, since every listed case returns.
  return "unknown result";
}

// ---------------------------------------------------------------------------------
// Channel handles

Channel SystemImpl::handleOf(std::uint32_t slot) const {
  // The handle carries the slot's current serial; playSound raises the serial on each reuse, which
  // is how an old handle to a reused slot is told apart.
  Channel c;
  c.system_ = const_cast<SystemImpl*>(this);
  c.slot_ = slot;
  c.serial_ = voices[slot].serial;
  return c;
}

Voice* SystemImpl::voiceOf(const Channel& c) {
  // A handle is refused when it names another system, a slot beyond the count, a free slot, a
  // stopping voice or an older serial, so a channel that is fading out after stop already reads as
  // gone.
  if (c.system_ != this || c.slot_ >= voiceCount) return nullptr;
  Voice& v = voices[c.slot_];
  if (!v.active || v.stopping || v.serial != c.serial_) return nullptr;
  return &v;
}

namespace {

// Runs f(system, voice) with the state lock held, or answers InvalidHandle.
template <typename F>
Result withVoice(SystemImpl* sys, const Channel& c, F f) {
  // Every channel call goes through here, so each one holds the state lock while it reads or
  // changes its voice, and the mixer sees it only whole.
  if (!sys) return Result::InvalidHandle;
  std::lock_guard<StateMutex> lk(sys->state);
  Voice* v = sys->voiceOf(c);
  if (!v) return Result::InvalidHandle;
  return f(*sys, *v);
}

std::int64_t frameOfBytes(const SoundImpl& s, unsigned bytes) {
  // Truncates to a whole frame: with 4 bytes per frame, 1000 and 1003 bytes both give frame 250.
  return std::int64_t(bytes / unsigned(s.bytesPerFrame()));
}

}  // namespace

Result Channel::setPaused(bool paused) {
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    // Pausing an already paused channel, or resuming a playing one, restarts no fade.
    if (paused == v.paused) return Result::Ok;
    v.paused = paused;
    if (paused) {
      // A voice never yet heard, or already held silent, has nothing to fade, so it is only held.
      if (v.fresh || v.held) {
        v.held = true;
      } else {
        // Fades from the current gain to zero over kFadeFrames: a gain of 1.0 steps down by
        // 1/kFadeFrames per frame.
        v.head.gainStep = -v.head.gain / float(kFadeFrames);
        v.head.fadeLeft = kFadeFrames;
      }
    } else {
      if (v.held) {
        v.held = false;
        // A held voice that has been heard restarts its fade-in from silence rather than from the
        // gain it had when held.
        if (!v.fresh) v.head.gain = 0.f;
      }
      if (!v.fresh) {
        // The step reaches 1.0 after kFadeFrames frames from wherever the gain stands, so resuming
        // halfway through a pause fade takes the same time as from silence.
        v.head.gainStep = (1.f - v.head.gain) / float(kFadeFrames);
        v.head.fadeLeft = kFadeFrames;
      }
    }
    return Result::Ok;
  });
}

Result Channel::getPaused(bool* paused) const {
  if (!paused) return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    *paused = v.paused;
    return Result::Ok;
  });
}

Result Channel::isPlaying(bool* playing) const {
  if (!playing) return Result::InvalidParam;
  *playing = false;
  return withVoice(system_, *this, [&](SystemImpl&, Voice&) {
    *playing = true;
    return Result::Ok;
  });
}

Result Channel::setPosition(unsigned bytes) {
  return withVoice(system_, *this, [&](SystemImpl& sys, Voice& v) {
    SoundImpl& s = *v.sound;
    std::int64_t frame = frameOfBytes(s, bytes);
    // Positions must lie inside the sound; the frame equal to its length is refused too.
    if (frame >= std::int64_t(s.frames)) return Result::InvalidParam;
    // Records whether the new position starts beyond a valid loop end, which a loop whose end is
    // at or before its start never counts as.
    v.pastEnd = v.loopEnd > v.loopStart && frame >= v.loopEnd;
    sys.jump(v, frame);
    return Result::Ok;
  });
}

Result Channel::getPosition(unsigned* bytes) const {
  if (!bytes) return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    SoundImpl& s = *v.sound;
    std::uint64_t frame;
    // A stream reports the first frame it has actually handed out once primed; before that it
    // reports where the decoder was sent.
    if (s.stream)
      frame = v.streamPrimed ? v.streamIndex0 : s.seekTarget.load();
    else
      frame = std::uint64_t(v.head.pos >> kFracBits);
    // Clamped to the sound's length so the byte count never passes getLength.
    if (frame > s.frames) frame = s.frames;
    *bytes = unsigned(frame * std::uint64_t(s.bytesPerFrame()));
    return Result::Ok;
  });
}

Result Channel::stop() {
  return withVoice(system_, *this, [&](SystemImpl& sys, Voice& v) {
    // A voice that was never heard, is held, or has only a jump tail left ends at once; an audible
    // one fades out first and the mixer ends it.
    if (v.fresh || v.held || !v.headOn) {
      sys.endVoice(v);
      return Result::Ok;
    }
    // Marking it stopping makes voiceOf refuse the handle straight away, though the voice stays
    // active while the fade runs.
    v.stopping = true;
    v.paused = true;
    v.head.gainStep = -v.head.gain / float(kFadeFrames);
    v.head.fadeLeft = kFadeFrames;
    return Result::Ok;
  });
}

Result Channel::setLoopPoints(unsigned startBytes, unsigned endBytes) {
  return withVoice(system_, *this, [&](SystemImpl& sys, Voice& v) {
    SoundImpl& s = *v.sound;
    std::int64_t len = std::int64_t(s.frames);
    // An end beyond the sound means its end; a start at or beyond the end leaves no
    // valid loop (the whole sound loops then).
    std::int64_t start = frameOfBytes(s, startBytes);
    // With 4 bytes per frame on a 1000-frame sound, an end of 8000 bytes becomes frame 1000; the
    // byte values given are kept as asked for getLoopPoints.
    std::int64_t end = std::min(frameOfBytes(s, endBytes), len);
    v.loopStartBytes = startBytes;
    v.loopEndBytes = endBytes;
    v.loopStart = start;
    v.loopEnd = end;
    // The decoder reads these atomics on its own thread and applies them to what it decodes next;
    // no position change is done here for a stream.
    if (s.stream) {
      s.streamLoopStart.store(start);
      s.streamLoopEnd.store(end);
      return Result::Ok;
    }
    if (end <= start) {
      v.pastEnd = false;
      return Result::Ok;
    }
    // q is the head's whole frame; the position is fixed point with kFracBits of fraction.
    std::int64_t q = v.head.pos >> kFracBits;
    v.pastEnd = false;
    // Nothing moves when the voice is not looping or the head is still before the new end.
    if (!v.looping || q < end) return Result::Ok;
    const Fixed endPos = Fixed(end) << kFracBits;
    // Example with loop 1000 to 5000 and a step of one frame: a head at 5000.25 is within one step
    // of the end, so it moves back 4000 frames to 1000.25, keeping the quarter frame.
    if (v.head.pos < endPos + std::max<Fixed>(v.head.step, kOne)) {
      // The head's last step took it onto or just over the new end (a marker callback
      // at a loop end that gives the loop again, at any rate): wrap as the loop itself
      // does, keeping the overshoot, sample-exact, nothing faded.
      v.head.pos -= Fixed(end - start) << kFracBits;
      // prev is set to the loop start as the wrap in the mixer leaves it, so the next
      // interpolation starts from there.
      v.prev = start;
    } else {
      sys.jump(v, start);   // left after the new end: wrap at once
    }
    return Result::Ok;
  });
}

Result Channel::getLoopPoints(unsigned* startBytes, unsigned* endBytes) const {
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    if (startBytes) *startBytes = v.loopStartBytes;
    if (endBytes) *endBytes = v.loopEndBytes;
    return Result::Ok;
  });
}

Result Channel::setSyncCallback(SyncCallback callback, void* user) {
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    v.callback = callback;
    v.user = user;
    return Result::Ok;
  });
}

Result Channel::getWaveData(float* values, int count, int outputChannel) const {
  if (!values || count < 0 || count > kWaveDataMax || outputChannel < 0 || outputChannel > 1)
    return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    // waveWritten counts every frame ever written, and the wave ring holds the last kWaveDataMax
    // frames as interleaved pairs; acquire pairs with the writer's publish so the frames below w
    // are visible.
    std::uint64_t w = v.waveWritten.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
      // Gives the last count frames, oldest first; frames from before any were written read as
      // zero, e.g. w = 3 and count = 5 give 0, 0, then frames 0, 1 and 2.
      std::int64_t idx = std::int64_t(w) - count + i;
      values[i] = idx < 0 ? 0.f
                          : v.wave[std::size_t(std::uint64_t(idx) % kWaveDataMax) * 2 +
                                   std::size_t(outputChannel)]
                                .load(std::memory_order_relaxed);
    }
    return Result::Ok;
  });
}

Result Channel::getSound(Sound** sound) const {
  if (!sound) return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    *sound = v.sound;
    return Result::Ok;
  });
}

Result Channel::getSystem(System** system) const {
  if (!system) return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl& sys, Voice&) {
    *system = &sys;
    return Result::Ok;
  });
}

// ---------------------------------------------------------------------------------
// Sounds

Result Sound::getLength(unsigned* bytes) const {
  if (!bytes) return Result::InvalidParam;
  // Reads without the lock: frames and the byte layout are fixed once the sound is loaded.
  auto* s = of<SoundImpl>(this);
  *bytes = unsigned(std::min<std::uint64_t>(s->frames * std::uint64_t(s->bytesPerFrame()), 0xFFFFFFFFu));
  return Result::Ok;
}

Result Sound::getFormat(unsigned* frames, int* channels, int* bytesPerSample, int* sampleRate) const {
  auto* s = of<SoundImpl>(this);
  // Frames beyond 32 bits cannot occur since loading caps a sound below 2^31 frames.
  if (frames) *frames = unsigned(s->frames);
  if (channels) *channels = s->fileChannels;
  if (bytesPerSample) *bytesPerSample = s->bytesPerSample;
  if (sampleRate) *sampleRate = s->sampleRate;
  return Result::Ok;
}

Result Sound::setMode(unsigned mode) {
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  // Only the loop bits are taken; a mode with neither leaves the old one, and the stream flag is
  // never stored here, since getMode adds it from the sound itself.
  if (mode & kModeLoopNormal)
    s->mode = kModeLoopNormal;
  else if (mode & kModeLoopOff)
    s->mode = kModeLoopOff;
  return Result::Ok;
}

Result Sound::getMode(unsigned* mode) const {
  if (!mode) return Result::InvalidParam;
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  *mode = s->mode | (s->stream ? kModeStream : 0u);
  return Result::Ok;
}

Result Sound::setLoopCount(int count) {
  // -1 is allowed besides zero and up; for a stream, the decoder decrements only a positive count
  // and loops while it is non-zero, so -1 loops without end.
  if (count < -1) return Result::InvalidParam;
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  s->loopCount = count;
  return Result::Ok;
}

Result Sound::getLoopCount(int* count) const {
  if (!count) return Result::InvalidParam;
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  *count = s->loopCount;
  return Result::Ok;
}

Result Sound::getNumSyncPoints(int* count) const {
  if (!count) return Result::InvalidParam;
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  *count = int(s->syncs.size());
  return Result::Ok;
}

Result Sound::getSyncPointInfo(int index, char* name, int nameSize, unsigned* offsetBytes) const {
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  // The index is into the order points were added or read from the file, not into the sorted frame
  // order.
  if (index < 0 || index >= int(s->syncs.size())) return Result::InvalidParam;
  const SyncPoint& p = s->syncs[std::size_t(index)];
  copyText(p.name, name, nameSize);
  if (offsetBytes) *offsetBytes = p.bytes;
  return Result::Ok;
}

Result Sound::addSyncPoint(unsigned offsetBytes, const char* name, int* index) {
  auto* s = of<SoundImpl>(this);
  std::lock_guard<StateMutex> lk(s->system->state);
  SyncPoint p;
  p.name = name ? name : "";
  // Names are cut to kMaxSyncNameLength, as for markers read from WAV files.
  if (p.name.size() > std::size_t(kMaxSyncNameLength)) p.name.resize(kMaxSyncNameLength);
  // The frame is truncated from the byte offset, while the exact bytes given are kept for
  // getSyncPointInfo.
  p.frame = offsetBytes / unsigned(s->bytesPerFrame());
  p.bytes = offsetBytes;
  s->syncs.push_back(std::move(p));
  // Keeps the (frame, index) list sorted for the mixer; the new point's index in syncs is
  // unchanged by the sort.
  s->rebuildSyncOrder();
  if (index) *index = int(s->syncs.size()) - 1;
  return Result::Ok;
}

Result Sound::release() {
  auto* s = of<SoundImpl>(this);
  SystemImpl* sys = s->system;
  // The decoder walks streams only under streamsMutex, so once removed it reads this file no more,
  // and closing it cannot race with a read.
  if (s->stream) {
    std::lock_guard<std::mutex> lk(sys->streamsMutex);
    sys->streams.erase(std::remove(sys->streams.begin(), sys->streams.end(), s), sys->streams.end());
    closeStreamFile(*s);
  }
  {
    std::lock_guard<StateMutex> lk(sys->state);
    auto it = std::find_if(sys->sounds.begin(), sys->sounds.end(),
                           [&](const std::unique_ptr<SoundImpl>& p) { return p.get() == s; });
    if (it == sys->sounds.end()) return Result::InvalidHandle;
    // Channels that are heard fade out as on stop, so that releasing a playing sound
    // does not click; the sound's samples (a stream: what its ring holds decoded) stay
    // until they have faded.
    s->released = true;
    for (std::uint32_t i = 0; i < sys->voiceCount; ++i) {
      Voice& v = sys->voices[i];
      if (!v.active || v.sound != s) continue;
      // Cleared first, so a released sound calls back no more, even during its fade.
      v.callback = nullptr;
      const bool audible = v.headOn && !v.held && !v.fresh;
      // A voice with nothing audible and no tail to fade ends now.
      if (!audible && !v.tailOn) {
        sys->endVoice(v);
        continue;
      }
      // A voice that is silent itself but has a jump tail sounding loses its head, so only that
      // tail fades.
      if (!audible) v.headOn = false;   // only a jump's tail is heard: let it fade
      if (!v.stopping) {
        v.stopping = true;
        v.paused = true;
        v.head.gainStep = -v.head.gain / float(kFadeFrames);
        v.head.fadeLeft = kFadeFrames;
      }
    }
    // The sound leaves the list of live sounds at once but is kept alive in retired while any
    // active voice still points at it.
    sys->retired.push_back(std::move(*it));   // freed once no voice reads it
    sys->sounds.erase(it);
  }
  sys->freeRetired();
  return Result::Ok;
}

void SystemImpl::freeRetired() {
  // Retired sounds no voice uses are moved here and destroyed when this function returns, after
  // the state lock has been dropped, so freeing memory never holds up the mixer.
  std::vector<std::unique_ptr<SoundImpl>> done;
  {
    std::lock_guard<StateMutex> lk(state);
    for (auto& r : retired) {
      bool used = false;
      for (std::uint32_t i = 0; i < voiceCount && !used; ++i)
        used = voices[i].active && voices[i].sound == r.get();
      if (!used) done.push_back(std::move(r));
    }
    // Moved-from entries are null, so this drops exactly the sounds handed to done.
    retired.erase(std::remove(retired.begin(), retired.end(), nullptr), retired.end());
  }
}

Result Sound::getSystem(System** system) const {
  if (!system) return Result::InvalidParam;
  *system = of<SoundImpl>(this)->system;
  return Result::Ok;
}

// ---------------------------------------------------------------------------------
// Master group

Result ChannelGroup::setPitch(float pitch) {
  // Written as a negated range test so that NaN fails it too; the range is 1/64 to 64.
  if (!(pitch >= 1.f / 64.f && pitch <= 64.f)) return Result::InvalidParam;
  auto* g = of<GroupImpl>(this);
  (g->isMaster ? g->system->pitch : g->pitch).store(pitch);
  return Result::Ok;
}

Result ChannelGroup::getPitch(float* pitch) const {
  if (!pitch) return Result::InvalidParam;
  auto* g = of<GroupImpl>(this);
  *pitch = (g->isMaster ? g->system->pitch : g->pitch).load();
  return Result::Ok;
}

Result ChannelGroup::addEffect(EffectUnit* unit) {
  auto* g = of<GroupImpl>(this);
  SystemImpl* s = g->system;
  if (g->isMaster) return s->addEffect(unit);
  auto* u = static_cast<UnitImpl*>(unit);
  if (!u || u->system != s) return Result::InvalidParam;
  std::lock_guard<StateMutex> lk(s->state);
  // Adding a unit already added is a no-op, so no unit sits in a chain twice; a unit from another
  // system is refused.
  if (u->added) return Result::Ok;
  u->added = true;
  u->group = g;
  g->chain.push_back(u);
  return Result::Ok;
}

Result ChannelGroup::release() {
  auto* g = of<GroupImpl>(this);
  if (g->isMaster) return Result::Ok;   // the master lives as long as its system
  SystemImpl* s = g->system;
  // Holds the group after it leaves the list, so it is destroyed at return, outside the state
  // lock.
  std::unique_ptr<GroupImpl> owned;
  {
    std::lock_guard<StateMutex> lk(s->state);
    auto it = std::find_if(s->groups.begin(), s->groups.end(),
                           [g](const std::unique_ptr<GroupImpl>& p) { return p.get() == g; });
    if (it == s->groups.end()) return Result::InvalidHandle;
    // Its channels play on in the master group; its units leave the output (they stay
    // the system's until their plug-in is unloaded).
    for (std::uint32_t i = 0; i < s->voiceCount; ++i)
      if (s->voices[i].group == g) s->voices[i].group = nullptr;
    for (UnitImpl* u : g->chain) {
      u->added = false;
      u->group = nullptr;
    }
    owned = std::move(*it);
    s->groups.erase(it);
  }
  return Result::Ok;
}

Result System::createChannelGroup(ChannelGroup** group) {
  if (!group) return Result::InvalidParam;
  auto* s = SystemImpl::of(this);
  auto g = std::make_unique<GroupImpl>();
  g->system = s;
  // Sized for the largest block up front so the mixer never allocates.
  g->mix.assign(std::size_t(kMaxBlock) * 2, 0.f);   // never resized while mixing
  std::lock_guard<StateMutex> lk(s->state);
  *group = g.get();
  s->groups.push_back(std::move(g));
  return Result::Ok;
}

Result Channel::setChannelGroup(ChannelGroup* group) {
  auto* g = static_cast<GroupImpl*>(group);
  if (!g || g->system != system_) return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl&, Voice& v) {
    // The master is stored as null, the same value a fresh voice starts with, and getChannelGroup
    // maps null back to the master.
    v.group = g->isMaster ? nullptr : g;
    return Result::Ok;
  });
}

Result Channel::getChannelGroup(ChannelGroup** group) const {
  if (!group) return Result::InvalidParam;
  return withVoice(system_, *this, [&](SystemImpl& sys, Voice& v) {
    *group = v.group ? static_cast<ChannelGroup*>(v.group) : &sys.master;
    return Result::Ok;
  });
}

// ---------------------------------------------------------------------------------
// Systems

Result System::create(System** system) {
  if (!system) return Result::InvalidParam;
  // SystemImpl derives from System, so the returned pointer is the implementation itself, with its
  // master group pointing back at it.
  auto* s = new SystemImpl();
  s->master.system = s;
  s->master.isMaster = true;
  *system = s;
  return Result::Ok;
}

Result System::getNumDrivers(int* count) {
  if (!count) return Result::InvalidParam;
  *count = deviceCount();
  return Result::Ok;
}

Result System::getDriverName(int index, char* name, int nameSize) {
  const char* n = deviceName(index);
  if (!n) return Result::InvalidParam;
  copyText(n, name, nameSize);
  return Result::Ok;
}

Result System::setDriver(int index) {
  auto* s = SystemImpl::of(this);
  if (s->initialized) return Result::AlreadyInitialized;
  if (index < 0 || index >= deviceCount()) return Result::InvalidParam;
  s->driver = index;
  return Result::Ok;
}

Result System::getDriver(int* index) const {
  if (!index) return Result::InvalidParam;
  int d = of<SystemImpl>(this)->driver;
  *index = d < 0 ? 0 : d;
  return Result::Ok;
}

Result System::getVersion(unsigned* version) const {
  if (!version) return Result::InvalidParam;
  *version = kVersion;
  return Result::Ok;
}

Result System::setOutput(Output output) {
  auto* s = SystemImpl::of(this);
  if (s->initialized) return Result::AlreadyInitialized;
  s->outputWanted = output;
  return Result::Ok;
}

Result System::getOutput(Output* output) const {
  if (!output) return Result::InvalidParam;
  auto* s = of<SystemImpl>(this);
  *output = s->initialized ? s->outputUsed : s->outputWanted;
  return Result::Ok;
}

Result System::setDSPBufferSize(unsigned samplesPerBuffer, int numBuffers) {
  auto* s = SystemImpl::of(this);
  if (s->initialized) return Result::AlreadyInitialized;
  // Both values shape the ring and the mixer's fill target, so they are fixed once the system
  // runs.
  if (samplesPerBuffer < 64 || samplesPerBuffer > 16384 || numBuffers < 2 || numBuffers > 32)
    return Result::InvalidParam;
  s->bufferSamples = samplesPerBuffer;
  s->numBuffers = numBuffers;
  return Result::Ok;
}

Result System::getDSPBufferSize(unsigned* samplesPerBuffer, int* numBuffers) const {
  auto* s = of<SystemImpl>(this);
  if (samplesPerBuffer) *samplesPerBuffer = s->bufferSamples;
  if (numBuffers) *numBuffers = s->numBuffers;
  return Result::Ok;
}

Result System::setSoftwareFormat(int sampleRate, SampleFormat format, int outputChannels,
                                 int inputChannels, Resampler resampler) {
  auto* s = SystemImpl::of(this);
  if (s->initialized) return Result::AlreadyInitialized;
  if (sampleRate < 8000 || sampleRate > 192000) return Result::InvalidParam;
  // The mixer works only in stereo with linear resampling and no inputs; other settings are
  // refused as unsupported rather than invalid.
  if (outputChannels != 2 || inputChannels != 0 || resampler != Resampler::Linear)
    return Result::Unsupported;
  // The format matters only for the record file: PCM16 or float WAV.
  if (format != SampleFormat::Pcm16 && format != SampleFormat::Float32) return Result::Unsupported;
  s->rate = sampleRate;
  s->format = format;
  return Result::Ok;
}

Result System::init(int maxChannels, unsigned /*flags*/) {
  auto* s = SystemImpl::of(this);
  // Held for the whole of init so that update and mixFrames cannot run against a half-built
  // system.
  std::lock_guard<std::mutex> up(s->updateMutex);
  {
    std::lock_guard<StateMutex> lk(s->state);
    if (s->initialized) return Result::AlreadyInitialized;
    if (maxChannels < 0) return Result::InvalidParam;
    // The count is clamped, so 0 or a small number still gives kMinChannels voices and more than
    // 1024 gives 1024.
    s->voiceCount = std::uint32_t(std::clamp(maxChannels, kMinChannels, 1024));
    s->voices = std::make_unique<Voice[]>(s->voiceCount);
    for (std::uint32_t i = 0; i < s->voiceCount; ++i) {
      s->voices[i].wave = std::make_unique<std::atomic<float>[]>(std::size_t(Channel::kWaveDataMax) * 2);
      // Each voice's wave ring is zeroed so getWaveData reads silence before the voice plays.
      for (int k = 0; k < Channel::kWaveDataMax * 2; ++k) s->voices[i].wave[k].store(0.f);
    }
    // Every mixing buffer is sized to kMaxBlock here, so mixing never allocates on the mixer
    // thread.
    s->mixBuf.assign(std::size_t(kMaxBlock) * 2, 0.f);
    s->voiceBuf.assign(std::size_t(kMaxBlock) * 2, 0.f);
    for (int c = 0; c < 2; ++c) {
      s->fxIn[c].assign(kMaxBlock, 0.f);
      s->fxOut[c].assign(kMaxBlock, 0.f);
    }
    s->mixedTail.assign(std::size_t(SystemImpl::kTailFrames) * 2, 0.f);
    s->mixedTotal = 0;
    s->stats = Stats{};
    s->underruns.store(0);
    s->eventCount = 0;
    // Events raised before this init count as already delivered, so none of them reach callbacks
    // after a restart.
    s->deliveredSerial = s->eventSerial;
  }
  // Opened outside the state lock because opening starts the mixer thread, which takes that lock
  // itself.
  Result r = s->openOutput();
  if (!ok(r)) return r;
  // Set only once an output is open, and the decoder started after it, so a failed open leaves the
  // system uninitialised and closed.
  s->initialized = true;
  s->startDecoder();
  return Result::Ok;
}

Result SystemImpl::openOutput() {
  Output want = outputWanted;
  if (want == Output::Auto) {
    // The environment is read only for Auto, so an explicit setOutput always wins.
    const char* env = std::getenv("RIG_AUDIO_OUTPUT");
    std::string e = env ? env : "";
    if (e == "nrt") want = Output::NonRealtime;
    else if (e == "null") want = Output::Null;
    else if (e == "device") want = Output::Device;
  }
  if (want == Output::NonRealtime) {
    // No thread or ring is set up: mixing happens inside update or mixFrames on the caller's
    // thread.
    outputUsed = Output::NonRealtime;
    if (recordPath.empty()) {
      if (const char* dir = std::getenv("RIG_AUDIO_RECORD_DIR"); dir && *dir)
        recordPath = std::string(dir) + "/system-" + std::to_string(gRecordCounter.fetch_add(1)) + ".wav";
    }
    if (!recordPath.empty()) {
      std::lock_guard<StateMutex> lk(state);
      return openRecord(recordPath.c_str());
    }
    return Result::Ok;
  }
  devicePeriod = bufferSamples;
  // Room for the fill target plus one block: with 1024 samples and 4 buffers that is 4096 +
  // kMaxBlock frames, so a whole block fits even when the ring is just short of the target.
  out.reset(std::size_t(bufferSamples) * std::size_t(numBuffers) + kMaxBlock);
  {
    // Start with the buffer full (of silence), as it is in steady running: a sync
    // point reached right after the start then has the whole buffer to wait in.
    std::vector<StereoFrame> silence(std::size_t(bufferSamples) * std::size_t(numBuffers));
    out.push(silence.data(), silence.size());
  }
  // The JACK output is chosen by device index; when it fails, Auto ends up on the discarding
  // output while an explicit Device fails outright.
  if ((want == Output::Device || want == Output::Auto) && isJackDevice(driver)) {
    jackOutput = JackOutput::open(out, rate, underruns);
    if (jackOutput) {
      // The JACK server's period replaces the buffer size as the device period, which sets the
      // mixer's and discarding output's wake-up intervals.
      devicePeriod = jackOutput->period();
      want = Output::Device;
    } else if (want == Output::Device) {
      return Result::OutputFailed;
    } else {
      want = Output::Null;
    }
  }
  if ((want == Output::Device || want == Output::Auto) && !jackOutput) {
    bool opened = false;
    if (ensureSdlAudio()) {
      SDL_AudioSpec spec{}, have{};
      spec.freq = rate;
      spec.format = AUDIO_F32SYS;
      spec.channels = 2;
      // SDL's sample count is 16-bit, so larger buffer sizes are capped at 8192.
      spec.samples = Uint16(std::min<unsigned>(bufferSamples, 8192));
      spec.callback = sdlCallback;
      spec.userdata = this;
      const std::string name = deviceOpenName(driver);
      sdlDevice = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &spec, &have, 0);
      if (sdlDevice == 0 && !name.empty()) {
        // A card unplugged or taken since the list was read: play on the default output
        // rather than nowhere, and report that device, so that a caller comparing
        // devices (decks sharing a system) sees where the sound really goes.
        std::fprintf(stderr, "audio: output device %d '%s' could not be opened (%s); playing on "
                             "the default output\n", driver, name.c_str(), SDL_GetError());
        sdlDevice = SDL_OpenAudioDevice(nullptr, 0, &spec, &have, 0);
        // Reporting device 0 lets getDriver show where the sound really plays.
        if (sdlDevice != 0) driver = 0;
      }
      opened = sdlDevice != 0;
      // SDL may grant a different period than asked; the granted one drives the mixer's pause.
      if (opened && have.samples > 0) devicePeriod = have.samples;
    }
    if (!opened) {
      if (want == Output::Device) return Result::OutputFailed;
      want = Output::Null;
    } else {
      want = Output::Device;
    }
  }
  outputUsed = want;
  running.store(true);
  // The mixer starts before SDL is unpaused, and the ring already holds a full buffer of silence,
  // so the first callbacks are not short.
  mixerThread = std::thread([this] { mixerLoop(); });
  if (jackOutput)
    ;  // the JACK process callback pulls already
  else if (outputUsed == Output::Device)
    SDL_PauseAudioDevice(sdlDevice, 0);
  else
    nullThread = std::thread([this] { nullLoop(); });
  return Result::Ok;
}

// Keeps the output buffer filled up to the mixing buffer's length (samples per
// buffer x number of buffers), stopping at sync points for their delivery.
void SystemImpl::mixerLoop() {
  raiseMixerPriority();
  // The ring is kept at samples per buffer times number of buffers frames, e.g. 1024 x 4 = 4096.
  const std::size_t target = std::size_t(bufferSamples) * std::size_t(numBuffers);
  std::vector<StereoFrame> block(kMaxBlock);
  // With the ring full, the mixer looks again after a quarter of a device period (at
  // least 1 ms): the ring then still holds more than all its periods but one, as it
  // does when looked at every millisecond, at a fraction of the wake-ups.
  const auto fullPause = std::chrono::microseconds(
      std::max<std::int64_t>(1000, std::int64_t(devicePeriod) * 250000 / std::max(1, rate)));
  // The mixer holds the state lock all the time except while sleeping, waiting for delivery or
  // letting waiters in.
  StateLock lk(state);
  while (running.load()) {
    // jackGoneSaid makes the fall-back run once, so only one discarding thread is started.
    if (jackOutput && jackOutput->gone() && !jackGoneSaid) fallBackFromJack();
    std::size_t have = out.size();
    // Less than 64 frames of room counts as full, so the mixer never wakes to mix a handful of
    // frames.
    if (have + 64 > target) {
      lk.unlock();
      std::this_thread::sleep_for(fullPause);
      lk.lock();
      continue;
    }
    // Example: target 4096 with 4000 queued gives a block of 96 frames.
    int n = int(std::min<std::size_t>(target - have, kMaxBlock));
    int done = mix(reinterpret_cast<float*>(block.data()), n, lk, false);
    if (done > 0) {
      rememberMixed(reinterpret_cast<float*>(block.data()), done);
      out.push(block.data(), std::size_t(done));
    }
    // A block cut short stopped at a sync point, and the mixer waits for that event to be
    // delivered before mixing past it.
    if (done < n) waitForDelivery(lk);
    // Callers waiting for the state (loading a plug-in, a channel call) get it between
    // two blocks, however long the blocks take to mix.
    if (state.contended()) {
      lk.unlock();
      state.letWaitersIn(std::chrono::milliseconds(2));
      lk.lock();
    }
  }
}

// The JACK server has gone: the mix goes on into the discarding output, which takes
// over the ring (the process callback no longer runs), so the decks keep their time.
void SystemImpl::fallBackFromJack() {
  // Set before the thread starts, so the mixer loop does not call this again.
  jackGoneSaid = true;
  std::fprintf(stderr,
               "audio: the JACK server has gone; playing on without sound (the mix is discarded) until restarted\n");
  // The mixer keeps filling the ring and this thread now empties it, since the process callback no
  // longer runs.
  nullThread = std::thread([this] { nullLoop(); });
}

// The discarding output: takes the mix away at the pace of a real device.
void SystemImpl::nullLoop() {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t taken = 0;
  // It takes what is due every half device period (at least 2 ms), as a sound card
  // takes a period at a time, rather than waking every 2 ms.
  const auto pause = std::chrono::microseconds(
      std::max<std::int64_t>(2000, std::int64_t(devicePeriod) * 500000 / std::max(1, rate)));
  while (running.load()) {
    std::this_thread::sleep_for(pause);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The frames due are measured from the start time, not added up per wake-up, so late wake-ups
    // do not make the pace drift: after 0.5 s at 48000 Hz, 24000 frames are due.
    std::uint64_t due = std::uint64_t(secs * double(rate));
    if (due > taken) {
      std::size_t want = std::size_t(due - taken);
      // A null destination discards the frames.
      std::size_t got = out.pop(nullptr, want);
      if (got < want) underruns.fetch_add(1, std::memory_order_relaxed);
      // Frames the ring did not hold are counted as an underrun, not owed later, so a slow mixer
      // does not make this thread take a burst afterwards.
      taken = due;
    }
  }
}

void SystemImpl::closeOutput() {
  running.store(false);
  {
    // Taking and releasing the state lock after clearing running means a mixer holding that lock
    // has left its critical section before the notify below, so a waiter on delivered is woken
    // with running already false.
    std::lock_guard<StateMutex> lk(state);
  }
  delivered.notify_all();
  // The mixer is joined before the JACK client closes, and that close ends the process callback
  // before the ring is used again.
  if (mixerThread.joinable()) mixerThread.join();
  if (nullThread.joinable()) nullThread.join();
  jackOutput.reset();
  jackGoneSaid = false;
  if (sdlDevice) {
    SDL_CloseAudioDevice(sdlDevice);
    sdlDevice = 0;
  }
  if (recordFile) {
    sf_close(reinterpret_cast<SNDFILE*>(recordFile));
    recordFile = nullptr;
  }
}

void SystemImpl::rememberMixed(const float* interleaved, int frames) {
  for (int j = 0; j < frames; ++j) {
    // mixedTail is a ring of the last kTailFrames mixed frames, indexed by the running total,
    // which getMixedTail reads back.
    std::size_t at = std::size_t(mixedTotal % std::uint64_t(kTailFrames)) * 2;
    mixedTail[at] = interleaved[2 * j];
    mixedTail[at + 1] = interleaved[2 * j + 1];
    ++mixedTotal;
  }
}

void SystemImpl::recordFrames(const float* interleaved, int frames) {
  if (!recordFile) return;
  auto* f = reinterpret_cast<SNDFILE*>(recordFile);
  if (format == SampleFormat::Float32) {
    sf_writef_float(f, interleaved, frames);
    return;
  }
  // The stack buffer holds one block, so callers pass at most kMaxBlock frames, as mixFrames does.
  short pcm[kMaxBlock * 2];
  for (int i = 0; i < frames * 2; ++i) {
    // Scaled by 32768, rounded, then clamped: 1.0 gives 32768, clamped to 32767, and -1.0 gives
    // -32768.
    float x = std::nearbyint(interleaved[i] * 32768.f);
    pcm[i] = short(std::clamp(x, -32768.f, 32767.f));
  }
  sf_writef_short(f, pcm, frames);
}

Result System::close() {
  auto* s = SystemImpl::of(this);
  // The update mutex keeps update and mixFrames out while the output and threads go down.
  std::lock_guard<std::mutex> up(s->updateMutex);
  if (!s->initialized) return Result::NotInitialized;
  // The output goes first so the mixer stops before the decoder, and voices end only once neither
  // thread runs.
  s->closeOutput();
  s->stopDecoder();
  std::lock_guard<StateMutex> lk(s->state);
  for (std::uint32_t i = 0; i < s->voiceCount; ++i)
    if (s->voices[i].active) s->endVoice(s->voices[i]);
  s->eventCount = 0;
  s->initialized = false;
  return Result::Ok;
}

Result System::release() {
  auto* s = SystemImpl::of(this);
  if (s->initialized) close();
  // Also run when close was never called, since the decoder thread could still be joinable.
  s->stopDecoder();
  while (!s->plugins.empty()) unloadPlugin(s->plugins.front()->handle);
  while (!s->units.empty()) s->units.front()->release();
  // Stream files are closed here; the sounds themselves go with the system.
  for (auto& snd : s->sounds) closeStreamFile(*snd);
  delete s;
  return Result::Ok;
}

Result System::getMasterChannelGroup(ChannelGroup** group) {
  if (!group) return Result::InvalidParam;
  *group = &SystemImpl::of(this)->master;
  return Result::Ok;
}

Result System::update() {
  auto* s = SystemImpl::of(this);
  if (!s->initialized) return Result::NotInitialized;
  // In non-real-time mode each update mixes updateFrames frames itself, and mixFrames delivers the
  // pending events and frees retired sounds.
  if (s->outputUsed == Output::NonRealtime) return mixFrames(s->updateFrames);
  {
    std::lock_guard<std::mutex> up(s->updateMutex);
    // Callbacks are delivered on the caller's thread, under the update mutex but not the state
    // lock.
    s->deliverPending();
  }
  s->freeRetired();
  return Result::Ok;
}

Result System::setUpdateFrames(unsigned frames) {
  auto* s = SystemImpl::of(this);
  // The limit is 44100 x 60 = 2,646,000 frames, a minute at 44.1 kHz.
  if (frames == 0 || frames > 44100u * 60u) return Result::InvalidParam;
  s->updateFrames = frames;
  return Result::Ok;
}

Result System::mixFrames(unsigned frames) {
  auto* s = SystemImpl::of(this);
  if (!s->initialized) return Result::NotInitialized;
  if (s->outputUsed != Output::NonRealtime) return Result::Unsupported;
  std::lock_guard<std::mutex> up(s->updateMutex);
  {
    StateLock lk(s->state);
    unsigned left = frames;
    while (left > 0) {
      // Long requests are mixed in blocks of at most kMaxBlock, the size of every mixing buffer
      // and of recordFrames' stack buffer.
      int n = int(std::min<unsigned>(left, kMaxBlock));
      s->mix(s->mixBuf.data(), n, lk, true);
      s->rememberMixed(s->mixBuf.data(), n);
      s->recordFrames(s->mixBuf.data(), n);
      left -= unsigned(n);
    }
  }
  // Delivery follows once the state lock is released, so callbacks can call back into channels
  // without deadlock.
  s->deliverPending();
  s->freeRetired();
  return Result::Ok;
}

Result System::setRecordFile(const char* path) {
  auto* s = SystemImpl::of(this);
  if (!path || !*path) return Result::InvalidParam;
  // Before init the path is kept for openOutput, and it applies only if that output turns out
  // non-real-time.
  if (!s->initialized) {
    s->recordPath = path;
    return Result::Ok;
  }
  if (s->outputUsed != Output::NonRealtime) return Result::Unsupported;
  std::lock_guard<StateMutex> lk(s->state);
  return s->openRecord(path);
}

Result SystemImpl::openRecord(const char* path) {
  // A file already open is closed, so the recording goes on into the new path.
  if (recordFile) sf_close(recordFile);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  // The record format follows setSoftwareFormat: float WAV for Float32, 16-bit PCM otherwise.
  info.format = SF_FORMAT_WAV | (format == SampleFormat::Float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  recordFile = sf_open(path, SFM_WRITE, &info);
  // Any failure to create the file is reported as FileNotFound.
  return recordFile ? Result::Ok : Result::FileNotFound;
}

Result System::getMixedTail(float* interleaved, int count) const {
  auto* s = of<SystemImpl>(this);
  if (!interleaved || count < 0 || count > SystemImpl::kTailFrames) return Result::InvalidParam;
  if (!s->initialized) return Result::NotInitialized;
  std::lock_guard<StateMutex> lk(s->state);
  for (int i = 0; i < count; ++i) {
    // Oldest first, as in getWaveData: positions before the first mixed frame read as silence.
    std::int64_t idx = std::int64_t(s->mixedTotal) - count + i;
    if (idx < 0) {
      interleaved[2 * i] = interleaved[2 * i + 1] = 0.f;
      continue;
    }
    std::size_t at = std::size_t(std::uint64_t(idx) % SystemImpl::kTailFrames) * 2;
    interleaved[2 * i] = s->mixedTail[at];
    interleaved[2 * i + 1] = s->mixedTail[at + 1];
  }
  return Result::Ok;
}

Result System::getStats(Stats* stats) const {
  if (!stats) return Result::InvalidParam;
  auto* s = of<SystemImpl>(this);
  std::lock_guard<StateMutex> lk(s->state);
  *stats = s->stats;
  // Underruns are counted outside the lock by output threads, so they come from the atomic rather
  // than the copied stats.
  stats->underruns = s->underruns.load();
  return Result::Ok;
}

Result System::createSound(const char* path, unsigned mode, Sound** sound) {
  if (!sound) return Result::InvalidParam;
  auto* s = SystemImpl::of(this);
  std::unique_ptr<SoundImpl> snd;
  // Reading and decoding the whole file happens before any lock is taken, so a long load stalls
  // neither the mixer nor the decoder.
  Result r = loadSoundFile(*s, path, mode, snd);   // file I/O outside every lock
  if (!ok(r)) return r;
  SoundImpl* raw = snd.get();
  if (raw->stream) {
    std::lock_guard<std::mutex> lk(s->streamsMutex);
    // Registered with the decoder before the sound is visible to callers; it decodes nothing until
    // a play sets streamActive.
    s->streams.push_back(raw);
  }
  std::lock_guard<StateMutex> lk(s->state);
  s->sounds.push_back(std::move(snd));
  *sound = raw;
  return Result::Ok;
}

Result System::createStream(const char* path, unsigned mode, Sound** sound) {
  return createSound(path, mode | kModeStream, sound);
}

Result System::playSound(Sound* sound, bool paused, Channel* channel) {
  if (!sound || !channel) return Result::InvalidParam;
  auto* s = SystemImpl::of(this);
  auto* snd = static_cast<SoundImpl*>(sound);
  if (snd->system != s) return Result::InvalidParam;
  std::lock_guard<StateMutex> lk(s->state);
  if (!s->initialized) return Result::NotInitialized;
  if (snd->stream) {
    // A stream has one read position: a new play takes it over from an old one.
    for (std::uint32_t i = 0; i < s->voiceCount; ++i)
      if (s->voices[i].active && s->voices[i].sound == snd) s->endVoice(s->voices[i]);
  }
  Voice* v = nullptr;
  for (std::uint32_t i = 0; i < s->voiceCount && !v; ++i)
    if (!s->voices[i].active && !s->voices[i].tailOn) v = &s->voices[i];
  if (!v) return Result::NoFreeChannel;
  // A new serial invalidates any handle still held for this slot's previous voice.
  ++v->serial;
  v->active = true;
  v->sound = snd;
  v->head = Head{};
  v->headOn = true;
  v->tailOn = false;
  v->paused = paused;
  v->held = paused;
  v->fresh = true;
  v->stopping = false;
  v->prev = 0;
  v->loopStart = 0;
  v->loopEnd = std::int64_t(snd->frames);
  v->loopStartBytes = 0;
  // The byte end is clamped to 32 bits as in getLength.
  v->loopEndBytes = unsigned(std::min<std::uint64_t>(snd->frames * std::uint64_t(snd->bytesPerFrame()), 0xFFFFFFFFu));
  v->pastEnd = false;
  v->looping = snd->mode & kModeLoopNormal;
  v->loopsLeft = snd->loopCount;
  v->callback = nullptr;
  v->user = nullptr;
  v->group = nullptr;
  v->waveWritten.store(0);
  for (int k = 0; k < Channel::kWaveDataMax * 2; ++k) v->wave[k].store(0.f, std::memory_order_relaxed);
  if (snd->stream) {
    snd->streamLoopStart.store(0);
    snd->streamLoopEnd.store(std::int64_t(snd->frames));
    snd->streamLoopsLeft.store(snd->loopCount);
    snd->streamLooping.store(v->looping);
    snd->seekTarget.store(0);
    // A new generation makes the decoder seek to seekTarget and tag the frames it decodes with it,
    // so the voice ignores frames decoded for an older play still in the ring.
    v->generation = snd->seekGeneration.fetch_add(1) + 1;
    v->streamPrimed = false;
    v->streamEnded = false;
    v->streamIndex0 = v->streamIndex1 = 0;
    snd->streamActive.store(true);
    // Wakes the decoder from its 5 ms wait so the ring starts filling at once.
    s->streamsWake.notify_all();
  }
  *channel = s->handleOf(s->slotOf(*v));
  return Result::Ok;
}

}  // namespace rigaudio
