// Tracks: opening the sound and building the loop points from its markers.
#include "looper/engine/vttrack.h"

#include <cmath>

#include "looper/engine/vtcommon.h"

const char* const kTooManyLoopPointsText =
    "track exceeds maximum looppoints, ignoring exceeding looppoints";

namespace {

// offset's share of a sound of `length` bytes in whole percent: 100 divided by the
// length first, in floating point, then truncated toward zero. A sound of no length
// (a file that could not be opened) gives 0 rather than dividing by zero.
int shareOf(int offset, int length) {
  if (length <= 0) return 0;
  return static_cast<int>(std::trunc(offset * (100.0 / length)));
}

}  // namespace

vttrack::vttrack(const std::string& n) : name(n) {}

vttrack::~vttrack() = default;

void vttrack::load(vtaudio::System* system) {
  if (sound) {
    sound->release();
    sound = nullptr;
  }
  stream = name.find(".mp3") != std::string::npos;
  unsigned mode = rigaudio::kModeSoftware | rigaudio::kModeAccurateLength;
  if (stream) mode |= rigaudio::kModeStream;
  vtaudio::Sound* s = nullptr;
  if (system && rigaudio::ok(system->createSound(path.c_str(), mode, &s)) && s) {
    s->setLoopCount(-1);
    s->setMode(rigaudio::kModeLoopNormal);
    sound = s;
  }
  loaded = true;
}

void vttrack::unload() {
  if (loaded && sound) sound->release();
  sound = nullptr;
  loaded = false;
}

vtaudio::Sound* vttrack::takeSound() {
  vtaudio::Sound* s = loaded ? sound : nullptr;
  sound = nullptr;
  loaded = false;
  return s;
}

int vttrack::length() const {
  unsigned bytes = 0;
  if (!sound || !rigaudio::ok(sound->getLength(&bytes))) return 0;
  return static_cast<int>(bytes);
}

void vttrack::buildLoopPoints() {
  if (stream) return;
  markers.clear();
  hiddenMarkers.clear();
  loopPoint.clear();

  int count = 0;
  if (!sound || !rigaudio::ok(sound->getNumSyncPoints(&count))) count = 0;
  const int total = length();

  vtmarker first;
  first.name = "begin";
  markers.push_back(first);

  for (int i = 0; i < count; ++i) {
    char text[rigaudio::kMaxSyncNameLength + 1] = {};
    unsigned offset = 0;
    if (!rigaudio::ok(sound->getSyncPointInfo(i, text, sizeof text, &offset))) continue;
    vtmarker m;
    m.index = i;
    m.name = text;
    m.offset = static_cast<int>(offset);
    if (m.name.rfind('_', 0) == 0) {
      m.percentage = shareOf(m.offset, total);
      hiddenMarkers[i] = m;
    } else if (m.offset != 0) {
      markers.push_back(m);  // file order, not sorted by offset
    } else {
      markers.front().index = i;  // a named marker at 0 names the first loop point
      markers.front().name = m.name;
    }
  }

  // The "end" sync point fires kEndSyncLead bytes early so that the switch from the last
  // loop point can be made before it wraps; the end marker itself sits at the end.
  if (sound) {
    int ignored = 0;
    sound->addSyncPoint(static_cast<unsigned>(total - kEndSyncLead), "end", &ignored);
  }
  vtmarker last;
  last.index = static_cast<int>(markers.size());
  last.name = "end";
  last.offset = total - kEndMarkerLead;
  markers.push_back(last);

  for (size_t k = 0; k + 1 < markers.size(); ++k) {
    if (loopPoint.size() >= static_cast<size_t>(kMaxLoopPoints)) {
      vtmessage("%s", kTooManyLoopPointsText);
      break;
    }
    vtlooppoint lp;
    lp.start = markers[k];
    lp.end = markers[k + 1];
    lp.percentage = shareOf(lp.end.offset - lp.start.offset, total);
    loopPoint.push_back(lp);
  }
}

void vttrack::setNextLoopPoint(int index, bool immediate) {
  const int count = static_cast<int>(loopPoint.size());
  if (index < 0) index = 0;
  if (index >= count) index = count - 1;
  next = index;
  if (immediate) {
    pending = true;
    current = index;
  }
}

int vttrack::loopPointAt(int position) const {
  for (size_t k = 0; k < loopPoint.size(); ++k)
    if (loopPoint[k].start.offset < position && loopPoint[k].end.offset > position)
      return static_cast<int>(k);
  return 0;
}

void vttrack::adopt(vttrack& other) {
  if (sound && sound != other.sound) sound->release();
  sound = other.sound;
  stream = other.stream;
  loaded = other.loaded;
  markers = std::move(other.markers);
  hiddenMarkers = std::move(other.hiddenMarkers);
  loopPoint = std::move(other.loopPoint);
  other.sound = nullptr;
  other.loaded = false;
  other.markers.clear();
  other.hiddenMarkers.clear();
  other.loopPoint.clear();
}
