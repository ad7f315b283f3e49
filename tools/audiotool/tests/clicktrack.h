// Generated test audio for the marking command: click tracks with a known tempo and
// known bar starts, and hits at known frames.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace clicktrack {

constexpr int kRate = 44100;

// One hit: a 4.4 kHz square burst decaying over about 3 ms whose first frame is at
// full level, so that its attack begins on exactly that frame.
inline void addHit(std::vector<float>& mono, std::int64_t at, float level) {
  const int length = kRate * 15 / 1000;
  for (int i = 0; i < length && at + i < std::int64_t(mono.size()); ++i) {
    const float square = (i / 5) % 2 == 0 ? 1.f : -1.f;
    mono[std::size_t(at + i)] += level * square * std::exp(-float(i) / (0.003f * kRate));
  }
}

struct Track {
  double bpm = 120;
  double leadSeconds = 0.37;  // silence before the first downbeat
  int bars = 8;
  bool accent = false;        // the downbeat louder than the other beats
  bool offBeats = false;      // a quieter hit halfway between the beats
  double tailSeconds = 1.0;   // after the last bar
};

struct Made {
  std::vector<float> mono;
  std::vector<std::int64_t> barStarts;  // frames, every bar start inside the track
};

inline Made make(const Track& t) {
  Made m;
  const double beat = 60.0 / t.bpm * kRate;
  const double lead = t.leadSeconds * kRate;
  const std::int64_t frames = std::int64_t(lead + t.bars * 4 * beat + t.tailSeconds * kRate);
  m.mono.assign(std::size_t(frames), 0.f);
  for (int b = 0; b < t.bars * 4; ++b) {
    const std::int64_t at = std::llround(lead + b * beat);
    addHit(m.mono, at, t.accent && b % 4 == 0 ? 0.9f : 0.5f);
    if (t.offBeats) addHit(m.mono, std::llround(lead + (b + 0.5) * beat), 0.12f);
  }
  for (int bar = 0;; ++bar) {
    const std::int64_t at = std::llround(lead + bar * 4 * beat);
    if (at >= frames) break;
    m.barStarts.push_back(at);
  }
  return m;
}

// Interleaved 16-bit stereo from mono, as a WAV fixture takes it.
inline std::vector<std::int16_t> stereo16(const std::vector<float>& mono) {
  std::vector<std::int16_t> s;
  s.reserve(mono.size() * 2);
  for (float v : mono) {
    const auto x = std::int16_t(std::lround(std::fmax(-1.f, std::fmin(1.f, v)) * 32767.f));
    s.push_back(x);
    s.push_back(x);
  }
  return s;
}

}  // namespace clicktrack
