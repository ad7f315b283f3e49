// Sound files for the looper's track and deck tests: WAV files with named markers
// (cue points with labels) whose samples are a ramp, so that every output sample
// tells which frame of the file it came from.
#pragma once

#include <string>
#include <vector>

#include "platform/audio/tests/fixtures.h"

namespace trackfiles {

constexpr int kBytesPerFrame = 4;  // 16-bit stereo

struct Marker {
  int frame;
  std::string name;
};

// A ramp WAV of `frames` frames at 44100 Hz with the markers in the order given.
inline void writeRampWav(const std::string& path, int frames, const std::vector<Marker>& markers) {
  std::vector<fixtures::Cue> cues;
  std::uint32_t id = 1;
  for (const Marker& m : markers) cues.push_back({static_cast<std::uint32_t>(m.frame), m.name, id++});
  fixtures::writeWav16(path, fixtures::ramp(frames), 2, 44100, cues);
}

// The ramp frames of the left output values.
inline std::vector<int> rampFrames(const std::vector<float>& left) {
  std::vector<int> out;
  out.reserve(left.size());
  for (float v : left) out.push_back(fixtures::rampFrame(v));
  return out;
}

}  // namespace trackfiles
