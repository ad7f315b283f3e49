// A plain, slow model of the delay written straight from its description, used as
// the expected output in the tests: per-frame modulo read position, coefficients in
// double precision, no shortcuts.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct ReferenceDelay {
  // Plain parameter values, in parameter index order.
  std::array<double, 10> plain{0.2, 40, -1, 1, 0.8, 1000, 0.1, 0, 0, 0};
  double sampleRate = 44100;
  std::int32_t lineFrames = 88200;

  std::vector<float> line = std::vector<float>(2 * 88200, 0.0f);
  std::int32_t w = 0;
  float lowL = 0, bandL = 0, lowR = 0, bandR = 0;

  static float saturate(float a);
  // Replaces (or adds to) the outputs, as the plug-in's process calls do.
  void process(const float* inL, const float* inR, float* outL, float* outR, int frames,
               bool accumulate = false);
};
