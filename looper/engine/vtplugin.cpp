// Plug-in records: names and the delay's starting values.
#include "looper/engine/vtplugin.h"

#include <cmath>
#include <cstring>

const char* const kDelayPlugin = "2_zellotap";
const char* const kFilterPlugin = "1_filter";

std::string vtplugin::name() const {
  const size_t n = std::strlen(vtaudio::kPluginSuffix);
  if (file.size() > n && file.compare(file.size() - n, n, vtaudio::kPluginSuffix) == 0)
    return file.substr(0, file.size() - n);
  return file;
}

void vtplugin::setStartingValues() {
  if (name() != kDelayPlugin || !unit) return;
  // Index: value; parameters 2 and 3 keep the plug-in's own defaults.
  static const struct { int index; float value; } start[] = {
      {0, 0.3f},   // delay time
      {1, 0.7f},   // feedback
      {4, 0.0f},   // effect level
      {5, 0.9f},   // filter cutoff
      {6, 0.3f},   // filter Q
      {7, 0.2f},   // filter type
      {8, 0.0f},   // filter sweep
      {9, 0.28f},  // saturation
  };
  for (const auto& s : start) unit->setParameter(s.index, s.value);
}

namespace {

// The delay's parameters the knobs move.
enum DelayParameter { kDelayTime = 0, kFeedback = 1, kEffectLevel = 4, kFilterType = 7, kSaturation = 9 };

// The knob mapping works in single precision: constants are floats and every product
// is a float, so the values a plug-in receives are the same on every build.
void delayAmountLeft(vtaudio::EffectUnit& unit, int v) {
  if (v > 62) return;
  const int a = 63 - v;
  if (a > 15) {
    // Toward the left end: a plain echo, no filter colour, growing to 0.8.
    unit.setParameter(kFeedback, 0.7f);
    unit.setParameter(kFilterType, 0.0f);
    unit.setParameter(kSaturation, 0.0f);
    unit.setParameter(kEffectLevel, static_cast<float>(a) * 0.012698413f);
  } else {
    unit.setParameter(kFeedback, 0.0f);
    unit.setParameter(kEffectLevel, 0.0f);
  }
}

void delayAmountRight(vtaudio::EffectUnit& unit, int v) {
  if (v <= 63) return;
  const int a = v - 63;
  if (a > 15) {
    // Toward the right end: a filtered, slightly saturated echo, growing a little
    // past 1.
    unit.setParameter(kFeedback, 0.7f);
    unit.setParameter(kFilterType, 0.2f);
    unit.setParameter(kSaturation, 0.18f);
    unit.setParameter(kEffectLevel, static_cast<float>(a) * 0.015873017f);
  } else {
    unit.setParameter(kFeedback, 0.0f);
    unit.setParameter(kEffectLevel, 0.0f);
  }
}

}  // namespace

void vtplugin::control(int kind, int v) {
  if (!unit) return;
  const std::string n = name();
  if (n == kFilterPlugin) {
    if (kind != kSweep) return;
    // The cutoff follows the knob on an exponential curve from 0 to about 0.9937;
    // the upper third of the knob adds resonance.
    unit->setParameter(0, std::exp(static_cast<float>(v) / 184.05797f) - 1.0f);
    unit->setParameter(1, v > 83 ? 0.33f : 0.0f);
  } else if (n == kDelayPlugin) {
    switch (kind) {
      case kDelayLeftHalf:
        delayAmountLeft(*unit, v);
        break;
      case kDelayRightHalf:
        delayAmountRight(*unit, v);
        break;
      case kSweep:
        unit->setParameter(kDelayTime, static_cast<float>(v + 5) * 0.0015748031f);
        break;
      default:
        break;
    }
  }
}
