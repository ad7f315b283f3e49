// Deck construction, the bend table and the audio thread's update.
#include "looper/engine/vtchannel.h"

#include <cmath>

#include "looper/engine/vtcommon.h"

vtchannel::vtchannel(vtaudio::System* s, vtaudio::ChannelGroup* g) : system(s), group(g) {}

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

void vtchannel::update() {
  if (!playing) return;
  if (system) system->update();
  process();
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
