// The mixer: reads every voice of a system into one stereo mix, wraps loops at their
// exact sample, stops at sync points that have callbacks so that the updating thread
// can answer them before any further sample is mixed, and runs the effect units.
//
// Every function here runs with the system's state lock held, on the mixing thread
// (real-time outputs) or inside update (non-real-time output).

#include "platform/audio/src/internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace rigaudio {

namespace {

std::uint64_t nowNs() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

bool loopValid(const Voice& v) { return v.loopEnd > v.loopStart; }

// The loop end applies: a looping voice with loops left, valid points, and not sent
// past the end by a seek.
bool loopActive(const Voice& v) {
  return v.looping && v.loopsLeft != 0 && loopValid(v) && !v.pastEnd;
}

void startFade(Head& h, float target) {
  h.gainStep = (target - h.gain) / float(kFadeFrames);
  h.fadeLeft = kFadeFrames;
}

}  // namespace

Fixed SystemImpl::stepOf(const Voice& v) const {
  double r = double(v.sound->sampleRate) / double(rate) * double(pitch.load(std::memory_order_relaxed));
  if (v.group) r *= double(v.group->pitch.load(std::memory_order_relaxed));
  if (r == 1.0) return kOne;
  Fixed s = Fixed(std::llround(r * double(kOne)));
  return s < 1 ? 1 : s;
}

// The frame at which playback must stop being read straight on: the loop end while
// the loop applies, else the end of the sound.
std::int64_t SystemImpl::limitOf(const Voice& v) const {
  if (loopActive(v)) return v.loopEnd;
  return std::int64_t(v.sound->frames);
}

void SystemImpl::queueEvent(std::uint32_t slot, Voice& v, int index) {
  if (eventCount >= kMaxEvents) {
    ++stats.droppedSyncs;
    return;
  }
  SyncEvent& e = events[eventCount++];
  e.channel = handleOf(slot);
  e.index = index;
  e.callback = v.callback;
  e.user = v.user;
  e.passedNs = nowNs();
  ++eventSerial;
  if (outputUsed != Output::NonRealtime) syncWake().firingQueued();
}

void SystemImpl::endVoice(Voice& v) {
  if (v.sound && v.sound->stream) v.sound->streamActive.store(false);
  v.active = false;
  v.headOn = false;
  v.tailOn = false;
  v.stopping = false;
  v.callback = nullptr;
  v.sound = nullptr;
  ++v.serial;
}

// Moves the head to `frame`. An audible head leaves a fading tail at the old place
// and fades in at the new one; the new place is heard from the very next sample. A
// head that is fading out into a pause keeps fading out at the old place and waits,
// silent, at the new one. (A stream cannot read its old place any more: it only fades
// in at the new one.)
void SystemImpl::jump(Voice& v, std::int64_t frame) {
  SoundImpl& s = *v.sound;
  if (frame < 0) frame = 0;
  if (s.frames > 0 && frame >= std::int64_t(s.frames)) frame = std::int64_t(s.frames) - 1;
  const bool audible = v.headOn && !v.held && !v.fresh;
  // A second jump before anything was mixed since the first (new loop points, then
  // a position, in one callback) only moves the head again: the tail keeps fading
  // out from the place actually heard last.
  const bool justJumped = v.tailOn && v.head.gain == 0.f && v.head.fadeLeft == kFadeFrames;
  if (audible && justJumped) {
    if (s.stream) {
      // streams keep no tail; fall through to the seek below
    } else {
      v.head.pos = Fixed(frame) << kFracBits;
      v.prev = frame;
      return;
    }
  }
  if (audible && !s.stream) {
    v.tail = v.head;
    v.tailOn = true;
    startFade(v.tail, 0.f);
  }
  if (audible) {
    v.head.gain = 0.f;
    v.head.fadeLeft = 0;
    if (v.paused)
      v.held = true;
    else
      startFade(v.head, 1.f);
  }
  if (s.stream) {
    s.seekTarget.store(std::uint64_t(frame));
    v.generation = s.seekGeneration.fetch_add(1) + 1;
    v.streamPrimed = false;
    v.streamEnded = false;
    v.streamIndex0 = std::uint32_t(frame);
    v.head.pos = 0;
    streamsWake.notify_all();
  } else {
    v.head.pos = Fixed(frame) << kFracBits;
  }
  v.prev = frame;
}

// Brings a voice to a state in which its next sample can be mixed: fires the sync
// points it has reached, wraps at the loop end or the end of the sound, or ends it.
// Answers true when it queued firings that have a callback: the caller must let
// them be delivered before mixing on.
bool SystemImpl::settle(Voice& v, std::uint32_t slot) {
  if (!v.active || !v.headOn || v.held) return false;
  SoundImpl& s = *v.sound;
  if (s.stream) return false;
  const std::int64_t len = std::int64_t(s.frames);
  for (int guard = 0; guard < 4096; ++guard) {
    std::int64_t q = v.head.pos >> kFracBits;
    std::int64_t lim = limitOf(v);
    std::int64_t upto = std::min(q, lim);
    if (upto > v.prev) {
      bool fired = false;
      auto it = std::upper_bound(s.syncOrder.begin(), s.syncOrder.end(),
                                 std::make_pair(std::uint64_t(v.prev), INT32_MAX));
      for (; it != s.syncOrder.end() && std::int64_t(it->first) <= upto; ++it) {
        if (v.callback) {
          queueEvent(slot, v, it->second);
          fired = true;
        }
      }
      v.prev = upto;
      if (fired) return true;
    }
    if (q < lim) return false;
    if (loopActive(v)) {
      v.head.pos -= Fixed(v.loopEnd - v.loopStart) << kFracBits;
      v.prev = v.loopStart;
      if (v.loopsLeft > 0) --v.loopsLeft;
      continue;
    }
    // the end of the sound
    if (v.looping && v.loopsLeft != 0 && len > 0) {
      std::int64_t start = loopValid(v) ? v.loopStart : 0;
      v.head.pos = (Fixed(start) << kFracBits) + (v.head.pos - (Fixed(len) << kFracBits));
      v.prev = start;
      v.pastEnd = false;
      if (v.loopsLeft > 0) --v.loopsLeft;
      continue;
    }
    if (v.tailOn) {
      v.headOn = false;   // the tail fades out, then the voice ends
    } else {
      endVoice(v);
    }
    return false;
  }
  return false;
}

// Output frames until the voice must be settled again: the next sync point with a
// callback, or the limit.
int SystemImpl::framesUntilEvent(const Voice& v) const {
  const SoundImpl& s = *v.sound;
  if (s.stream) return kMaxBlock;
  std::int64_t target = limitOf(v);
  if (v.callback) {
    auto it = std::upper_bound(s.syncOrder.begin(), s.syncOrder.end(),
                               std::make_pair(std::uint64_t(v.prev), INT32_MAX));
    if (it != s.syncOrder.end() && std::int64_t(it->first) < target) target = std::int64_t(it->first);
  }
  Fixed t = Fixed(target) << kFracBits;
  if (t <= v.head.pos) return 0;
  Fixed k = (t - v.head.pos + v.head.step - 1) / v.head.step;
  return k > kMaxBlock ? kMaxBlock : int(k);
}

// Adds `frames` frames of one read head of a memory sound to dst.
void SystemImpl::renderHead(Voice& v, Head& h, bool main, float* dst, int frames) {
  const SoundImpl& s = *v.sound;
  const float* smp = s.samples.data();
  const std::int64_t len = std::int64_t(s.frames);
  // The frame that follows the last one before the limit: the loop start when the
  // head wraps there, nothing (silence) when the sound ends.
  std::int64_t lim = len, after = -1;
  if (main) {
    lim = limitOf(v);
    if (loopActive(v))
      after = v.loopStart;
    else if (v.looping && v.loopsLeft != 0)
      after = loopValid(v) ? v.loopStart : 0;
  }
  for (int j = 0; j < frames; ++j) {
    std::int64_t q = h.pos >> kFracBits;
    std::uint32_t frac = std::uint32_t(h.pos & (kOne - 1));
    float l = 0.f, r = 0.f;
    if (q >= 0 && q < len) {
      l = smp[2 * q];
      r = smp[2 * q + 1];
      if (frac) {
        std::int64_t n = q + 1;
        if (n >= lim) n = after;
        float nl = 0.f, nr = 0.f;
        if (n >= 0 && n < len) {
          nl = smp[2 * n];
          nr = smp[2 * n + 1];
        }
        float t = float(double(frac) * (1.0 / double(kOne)));
        l += (nl - l) * t;
        r += (nr - r) * t;
      }
    }
    h.emit(dst + 2 * j, l, r);
    if (h.fadeLeft == 0 && h.gain == 0.f) {
      if (!main) {
        v.tailOn = false;
        return;
      }
      if (v.paused) {
        v.held = true;   // faded out: hold here until unpaused (or end, when stopping)
        if (v.stopping) {
          if (v.tailOn)
            v.headOn = false;   // a jump's tail still fades: the voice ends after it
          else
            endVoice(v);
        }
        return;
      }
    }
  }
}

// Adds `frames` frames of a stream voice to dst, reading the decoder's ring.
void SystemImpl::renderStream(Voice& v, Head& h, float* dst, int frames, bool waitForData) {
  SoundImpl& s = *v.sound;
  auto popFrame = [&](StereoFrame& f, std::uint32_t& index) -> int {
    // 1: a frame, 0: none yet, -1: the stream ended
    for (;;) {
      StreamFrame sf;
      if (s.ring.pop(&sf, 1) == 0) {
        // A released stream is decoded no further: what is in the ring is all there is.
        if (!waitForData || s.released) return 0;
        std::unique_lock<std::mutex> lk(streamsMutex);
        streamsWake.notify_all();
        if (s.ring.size() == 0 &&
            !streamsFed.wait_for(lk, std::chrono::seconds(2), [&] { return s.ring.size() > 0; }))
          return 0;
        continue;
      }
      if (sf.generation != v.generation) continue;   // decoded before the last seek
      if (sf.end) return -1;
      f = {sf.l, sf.r};
      index = sf.index;
      return 1;
    }
  };
  for (int j = 0; j < frames; ++j) {
    if (!v.streamPrimed) {
      int a = popFrame(v.s0, v.streamIndex0);
      if (a < 0) {
        endVoice(v);
        return;
      }
      if (a == 0) {
        if (s.released) {   // fading out after release, and the decoded audio ran out
          endVoice(v);
          return;
        }
        ++stats.streamStarved;
        continue;
      }
      int b = popFrame(v.s1, v.streamIndex1);
      if (b < 0) {
        v.streamEnded = true;
        v.s1 = {};
      } else if (b == 0) {
        v.s1 = v.s0;   // nothing decoded yet beyond this frame
        v.streamIndex1 = v.streamIndex0;
      }
      v.streamPrimed = true;
    }
    std::uint32_t frac = std::uint32_t(h.pos & (kOne - 1));
    float l = v.s0.l, r = v.s0.r;
    if (frac) {
      float t = float(double(frac) * (1.0 / double(kOne)));
      l += (v.s1.l - l) * t;
      r += (v.s1.r - r) * t;
    }
    h.emit(dst + 2 * j, l, r);
    std::int64_t advance = h.pos >> kFracBits;
    h.pos &= (kOne - 1);
    while (advance-- > 0) {
      if (v.streamEnded) {
        endVoice(v);
        return;
      }
      v.s0 = v.s1;
      v.streamIndex0 = v.streamIndex1;
      int b = popFrame(v.s1, v.streamIndex1);
      if (b < 0) {
        v.streamEnded = true;
        v.s1 = {};
      } else if (b == 0) {
        ++stats.streamStarved;
        v.streamPrimed = false;   // go on with what arrives next
        break;
      }
    }
    if (h.fadeLeft == 0 && h.gain == 0.f && v.paused) {
      v.held = true;
      if (v.stopping) endVoice(v);
      return;
    }
  }
  streamsWake.notify_all();
}

namespace {

bool allZero(const float* x, int count) {
  for (int k = 0; k < count; ++k)
    if (x[k] != 0.f) return false;
  return true;
}

bool belowRestLevel(const float* x, int count) {
  for (int k = 0; k < count; ++k)
    if (!(std::fabs(x[k]) < kRestLevel)) return false;
  return true;
}

}  // namespace

// Runs the units in order over one block, in place. A unit whose input is exact
// silence and whose tail has died (its output stayed below kRestLevel for its hold
// time while its input was silent) rests: it is not called, and its output is the
// silence it was given. Sound reaching it wakes it. A unit without inputs makes its
// own sound and never rests.
void SystemImpl::runChain(const std::vector<UnitImpl*>& units, float* dst, int frames) {
  const int count = 2 * frames;
  for (UnitImpl* u : units) {
    if (!u->active.load(std::memory_order_relaxed) || !u->effect) continue;
    const bool silentIn = u->numIn > 0 && allZero(dst, count);
    if (silentIn && u->resting) continue;
    u->resting = false;
    processUnit(*u, dst, frames, fxIn, fxOut);
    if (silentIn && belowRestLevel(dst, count)) {
      u->quietFrames += frames;
      u->resting = u->quietFrames >= u->holdFrames;
    } else {
      u->quietFrames = 0;
    }
  }
}

// Whether running the chain over silence would give silence without calling a unit.
bool SystemImpl::chainResting(const std::vector<UnitImpl*>& units) {
  for (const UnitImpl* u : units)
    if (u->active.load(std::memory_order_relaxed) && u->effect && !(u->resting && u->numIn > 0)) return false;
  return true;
}

// Mixes one stretch in which no voice reaches a sync point with a callback, a loop
// end or its end.
void SystemImpl::mixBlock(float* dst, int frames) {
  const std::size_t bytes = sizeof(float) * 2 * std::size_t(frames);
  std::memset(dst, 0, bytes);
  for (auto& g : groups) {
    std::memset(g->mix.data(), 0, bytes);
    g->fed = false;
  }
  for (std::uint32_t i = 0; i < voiceCount; ++i) {
    Voice& v = voices[i];
    if (!v.active) continue;
    bool head = v.headOn && !v.held;
    if (!head && !v.tailOn) continue;
    std::memset(voiceBuf.data(), 0, sizeof(float) * 2 * std::size_t(frames));
    if (head && v.fresh) {
      // The first sample of a play: from the sound's start it is the audio's own
      // beginning; from anywhere else it fades in so that it does not click.
      v.fresh = false;
      bool atStart = v.sound->stream ? v.streamIndex0 == 0 : (v.head.pos >> kFracBits) == 0;
      v.head.gain = atStart ? 1.f : 0.f;
      v.head.fadeLeft = 0;
      if (!atStart) startFade(v.head, 1.f);
    }
    if (v.tailOn) renderHead(v, v.tail, false, voiceBuf.data(), frames);
    if (head && v.active) {
      if (v.sound->stream)
        renderStream(v, v.head, voiceBuf.data(), frames, outputUsed == Output::NonRealtime);
      else
        renderHead(v, v.head, true, voiceBuf.data(), frames);
    }
    if (v.active && !v.headOn && !v.tailOn) endVoice(v);   // a stop's tail has faded
    // what this voice gave the mix (its group's, or the output's), for its wave data
    if (v.group) v.group->fed = true;
    float* into = v.group ? v.group->mix.data() : dst;
    std::uint64_t w = v.waveWritten.load(std::memory_order_relaxed);
    for (int j = 0; j < frames; ++j) {
      float l = voiceBuf[2 * j], r = voiceBuf[2 * j + 1];
      into[2 * j] += l;
      into[2 * j + 1] += r;
      std::size_t at = std::size_t((w + std::uint64_t(j)) % Channel::kWaveDataMax) * 2;
      v.wave[at].store(l, std::memory_order_relaxed);
      v.wave[at + 1].store(r, std::memory_order_relaxed);
    }
    v.waveWritten.store(w + std::uint64_t(frames), std::memory_order_release);
  }
  // Each made group runs through its own units, then joins the output, whose units
  // process everything. A group that no voice fed and whose units all rest gives
  // silence: it costs nothing.
  for (auto& g : groups) {
    if (!g->fed && chainResting(g->chain)) continue;
    runChain(g->chain, g->mix.data(), frames);
    const float* from = g->mix.data();
    for (int k = 0; k < 2 * frames; ++k) dst[k] += from[k];
  }
  runChain(chain, dst, frames);
  stats.mixedFrames += std::uint64_t(frames);
}

int SystemImpl::mix(float* dst, int frames, StateLock& lock, bool deliverInline) {
  int done = 0;
  while (done < frames) {
    bool pending = false;
    for (std::uint32_t i = 0; i < voiceCount; ++i) {
      Voice& v = voices[i];
      if (!v.active) continue;
      if (v.sound && v.headOn) v.head.step = stepOf(v);
      if (v.tailOn && v.sound) v.tail.step = stepOf(v);
      if (settle(v, i)) pending = true;
    }
    if (pending) {
      if (!deliverInline) return done;
      deliverNow(lock);
      continue;
    }
    int n = std::min(frames - done, kMaxBlock);
    for (std::uint32_t i = 0; i < voiceCount; ++i) {
      const Voice& v = voices[i];
      if (!v.active || !v.headOn || v.held) continue;
      n = std::min(n, framesUntilEvent(v));
    }
    if (n < 1) n = 1;   // settle leaves every head before its next event
    mixBlock(dst + 2 * done, n);
    done += n;
  }
  return done;
}

// Non-real-time: the firings are answered here, on the updating thread, before the
// mixer goes on.
void SystemImpl::deliverNow(StateLock& lock) {
  SyncEvent local[kMaxEvents];
  int n = takeEvents(local);
  lock.unlock();
  for (int i = 0; i < n; ++i)
    if (local[i].callback) local[i].callback(local[i].channel, local[i].index, local[i].user);
  lock.lock();
  deliveredSerial = eventSerial;
}

int SystemImpl::takeEvents(SyncEvent* local) {
  int n = eventCount;
  for (int i = 0; i < n; ++i) local[i] = events[i];
  eventCount = 0;
  std::uint64_t now = nowNs();
  for (int i = 0; i < n; ++i) {
    std::uint64_t us = (now - local[i].passedNs) / 1000;
    stats.syncDelayMaxMicros = std::max(stats.syncDelayMaxMicros, us);
    stats.syncDelayTotalMicros += us;
    ++stats.syncsDelivered;
  }
  return n;
}

double syncWaitBudgetFrames(std::size_t buffered, unsigned devicePeriod, int rate) {
  const std::size_t period = std::max(1u, devicePeriod);
  return double(buffered / period * period) - double(rate) * kSyncSafetySeconds;
}

// Real-time: the updating thread answers the firings; the mixer waits for it as long
// as the audio already buffered lasts (syncWaitBudgetFrames).
void SystemImpl::waitForDelivery(StateLock& lock) {
  const std::uint64_t want = eventSerial;
  if (deliveredSerial >= want) return;
  const double budget = syncWaitBudgetFrames(out.size(), devicePeriod, rate);
  if (budget <= 0.0) {
    ++stats.lateSyncs;
    return;
  }
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::microseconds(std::int64_t(budget * 1e6 / double(rate)));
  bool done = delivered.wait_until(lock, until, [&] { return deliveredSerial >= want || !running.load(); });
  auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  stats.syncWaitMaxMicros = std::max(stats.syncWaitMaxMicros, std::uint64_t(waited));
  if (!done) ++stats.lateSyncs;
}

// Delivers the firings that wait, on the calling thread (update).
void SystemImpl::deliverPending() {
  SyncEvent local[kMaxEvents];
  int n;
  std::uint64_t serial;
  syncWake().updating();
  {
    std::lock_guard<StateMutex> lk(state);
    n = takeEvents(local);
    serial = eventSerial;
  }
  for (int i = 0; i < n; ++i)
    if (local[i].callback) local[i].callback(local[i].channel, local[i].index, local[i].user);
  {
    std::lock_guard<StateMutex> lk(state);
    if (serial > deliveredSerial) deliveredSerial = serial;
  }
  delivered.notify_all();
}

void SystemImpl::removeFromChains(UnitImpl* u) {
  auto drop = [u](std::vector<UnitImpl*>& c) { c.erase(std::remove(c.begin(), c.end(), u), c.end()); };
  drop(chain);
  for (auto& g : groups) drop(g->chain);
  u->group = nullptr;
}

void StateMutex::letWaitersIn(std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A short sleep rather than a yield: the mixer may run at real-time priority, and a
  // yield gives way to no ordinary thread, so a waiter on the same core would never get
  // in.
  while (contended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

SyncWake& syncWake() {
  static SyncWake wake;
  return wake;
}

void SyncWake::firingQueued() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ++queued_;
  }
  cv_.notify_all();
}

void SyncWake::updating() {
  std::lock_guard<std::mutex> lk(mutex_);
  seen_ = queued_;
}

void SyncWake::wait(int maxMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  cv_.wait_for(lk, std::chrono::milliseconds(std::max(0, maxMs)), [&] { return queued_ != seen_; });
}

void System::waitForSyncs(int maxMs) { syncWake().wait(maxMs); }

}  // namespace rigaudio
