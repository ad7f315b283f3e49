// Plug-in records: names and the delay's starting values.
#include "looper/engine/vtplugin.h"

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
