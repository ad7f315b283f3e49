// A deck: transport, looping between markers, the sync-point callback, the pitch.
#include "looper/engine/vtchannel.h"

#include <cmath>
#include <memory>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtfmod.h"

vtchannel::vtchannel(vtaudio::System* s, vtaudio::ChannelGroup* g, std::mutex* guard,
                     vtfmod* o)
    : system(s), group(g), owner(o), guard_(guard ? guard : &ownGuard_) {}

vtchannel::~vtchannel() = default;

void vtchannel::buildSpeedTable() {
  std::vector<float> values;
  // The angle steps from 0 by 90/8 degrees while it stays below 90; the last value is 0.
  for (double degrees = 0.0; degrees < 90.0; degrees += 90.0 / 8.0)
    values.push_back(static_cast<float>(0.15 * std::cos(degrees * M_PI / 180.0)));
  values.back() = 0.0f;
  tables["speed"] = values;
}

float vtchannel::getSine(int index) const {
  auto it = tables.find("speed");
  if (it == tables.end() || it->second.empty()) return 0.0f;
  const std::vector<float>& t = it->second;
  if (index < 0) index = 0;
  if (static_cast<size_t>(index) >= t.size()) return t.back();
  return t[index];
}

void vtchannel::command(int number) {
  switch (number) {
    case 0:
      play();
      break;
    case 1: {
      std::lock_guard<std::mutex> lock(*guard_);
      stopLocked();
      break;
    }
    case 2:
    case 3: {
      // Only when no bend runs; the step is advanced by the audio thread under the guard.
      std::lock_guard<std::mutex> lock(*guard_);
      if (bendStep == 0) {
        bendUp = number == 2 ? 1 : 0;
        bendStep = 1;
      }
      break;
    }
    case 4:
      speed.fetch_add(0.005f);
      break;
    case 5:
      speed.fetch_sub(0.005f);
      break;
    case 6:
      speed = 0.0f;
      break;
    default:
      break;
  }
}

// Play. A track that is not loaded yet is read from its file and its loop points are
// built outside the guard (it takes as long as the file needs, and a box may ask the
// user to read a message): a scratch track receives them, and the deck takes them over
// under the guard if the same track is still on it; otherwise it starts again with the
// track now there.
void vtchannel::play() {
  for (;;) {
    std::unique_lock<std::mutex> lock(*guard_);
    if (!track || track->loaded) {
      playLocked(false);
      return;
    }
    const std::uint64_t serial = trackSerial;
    vttrack scratch(track->name);
    scratch.path = track->path;
    lock.unlock();

    vtlog("loading track '%s'", scratch.name.c_str());
    scratch.load(system);
    scratch.buildLoopPoints();

    lock.lock();
    if (track && !track->loaded && trackSerial == serial) {
      track->adopt(scratch);
      playLocked(true);
      return;
    }
    lock.unlock();
    scratch.unload();  // another track was put on the deck meanwhile
  }
}

void vtchannel::playLocked(bool justLoaded) {
  hasLoopPoints = 0;
  if (playing) channel.setPaused(false);
  if (!track) {
    channel.setPaused(false);
    playing = 1;
    requestRedraw(0);
    return;
  }
  if (justLoaded) {
    // The loop mode follows the loop points, and the sound starts on a free channel,
    // paused until it stands at its place (so that nothing of the sound's beginning is
    // heard first); it is unpaused below.
    loopMode = track->loopPoint.size() > 1 ? 1 : 0;
    channel = vtaudio::Channel();
    if (track->sound && rigaudio::ok(system->playSound(track->sound, true, &channel)))
      vtaudio::putInGroup(channel, deckGroup);
  }
  const int count = static_cast<int>(track->loopPoint.size());
  hasLoopPoints = count > 1 ? 1 : 0;
  if (track->stream) {
    channel.setPosition(1);
  } else {
    if (track->pending) {
      track->pending = false;
      track->current = track->next;
    }
    // The file may have fewer markers than when current was chosen: stay inside.
    if (track->current >= count) track->current = count - 1;
    if (track->current < 0) track->current = 0;
    if (count > 0) {
      const vtlooppoint& lp = track->loopPoint[track->current];
      channel.setPosition(static_cast<unsigned>(lp.start.offset + 1));
      applyLoop(lp.start.offset, lp.end.offset);
    }
  }
  channel.setPaused(false);
  playing = 1;
  requestRedraw(0);
}

void vtchannel::stopLocked() {
  if (!playing) return;
  channel.setPaused(true);
  channel.setPosition(0);
  playing = 0;
  requestRedraw(0);
}

void vtchannel::toggleLoop() {
  std::lock_guard<std::mutex> lock(*guard_);
  toggleLoopLocked();
}

void vtchannel::toggleLoopLocked() {
  loopMode = (loopMode + 1) % 3;
  if (!track || !track->loaded || !hasLoopPoints) return;
  const std::vector<vtlooppoint>& lps = track->loopPoint;
  if (lps.empty()) {
    loopMode = 0;
    return;
  }
  if (loopMode == 0) {
    applyLoop(lps.front().start.offset, lps.back().end.offset);
    return;
  }
  unsigned pos = 0;
  channel.getPosition(&pos);
  const int index = track->loopPointAt(static_cast<int>(pos));
  track->next = index;
  track->current = index;
  applyLoop(lps[index].start.offset, lps[index].end.offset);
}

void vtchannel::applyLoop(int start, int end) {
  loopStart = start;
  loopEnd = end;
  channel.setLoopPoints(static_cast<unsigned>(start), static_cast<unsigned>(end));
  if (track && !track->stream) channel.setSyncCallback(&vtchannel::onSyncPoint, this);
}

// Runs inside the system's update, which the deck's update calls with the guard held.
void vtchannel::onSyncPoint(vtaudio::Channel calling, int syncIndex, void* user) {
  auto* self = static_cast<vtchannel*>(user);
  if (!self) return;
  if (self->owner) {
    for (const auto& deck : self->owner->decks) {
      if (deck->loopMode == 0 || !(deck->channel == calling)) continue;
      deck->syncPointLocked(syncIndex);
      return;
    }
    return;
  }
  if (self->loopMode != 0 && self->channel == calling) self->syncPointLocked(syncIndex);
}

void vtchannel::syncPointLocked(int syncIndex) {
  if (!track) return;
  std::vector<vtlooppoint>& lps = track->loopPoint;
  const int count = static_cast<int>(lps.size());
  const int c = track->current;
  const int n = track->next;
  const int d = n - c;
  auto hidden = track->hiddenMarkers.find(syncIndex);
  if (hidden != track->hiddenMarkers.end() && syncIndex != 0) {
    if (loopMode == 1) return;
    // Loop mode 2: a hidden marker splits the running loop.
    const int h = hidden->second.offset;
    const int start = loopStart;
    const int end = loopEnd;
    bool found = false;
    int candidate = 0;
    bool startHidden = false;
    for (const auto& [index, marker] : track->hiddenMarkers) {
      if (marker.offset > h && marker.offset < end) {
        candidate = marker.offset;
        found = true;
      }
      if (marker.offset == start) startHidden = true;
    }
    if (startHidden)
      applyLoop(start, h);
    else
      applyLoop(h, found ? candidate : end);
  } else if (d != 0) {
    if (n < 0 || n >= count) return;
    applyLoop(lps[n].start.offset, lps[n].end.offset);
    track->current = n;
    // Loop points in between are skipped: jump. A neighbour follows on by itself.
    if (d < -1 || d > 1) channel.setPosition(static_cast<unsigned>(lps[n].start.offset));
  } else {
    if (c < 0 || c >= count) return;
    if (loopStart == lps[c].start.offset && loopEnd == lps[c].end.offset)
      applyLoop(lps[c].start.offset, lps[c].end.offset);
  }
  requestRedraw(0);
}

bool vtchannel::update(bool updateSystem) {
  std::lock_guard<std::mutex> lock(*guard_);
  if (!playing) return false;
  const bool updated = updateSystem && system;
  if (updated) system->update();
  process();
  if (track && channel.valid()) {
    unsigned pos = 0;
    channel.getPosition(&pos);
    const int total = track->length();
    percentage = total > 0 ? static_cast<int>(std::trunc(pos * (100.0 / total))) : 0;
    position = static_cast<int>(pos);
  }
  return updated;
}

void vtchannel::process() {
  const float s = speed;
  int step = bendStep;
  if ((lastSpeedSet && s == lastSpeed && step == 0) || !playing) return;
  float x = 1.0f + s;
  if (step > 0) {
    x = bendUp ? x + getSine(step) : x - getSine(step);
    if (rateGate(40)) bendStep = step <= 8 ? step + 1 : 0;
  }
  lastSpeed = s;
  lastSpeedSet = true;
  if (group) group->setPitch(0.75f + 0.25f * x);
}
