// The filter's sound, measured on what the built plug-in renders: where the cutoff
// lies for a parameter value, the resonance peak, the sound left untouched at 0,
// glides instead of jumps, and no blow-up when both parameters are thrown around.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "filter/tests/loaded_filter.h"

namespace {

using filtertest::LoadedFilter;

constexpr double kRate = 44100.0;

// The cutoff the parameter names: 20 kHz (kept below 0.45 of the rate) at 0, 30 Hz
// at 1, exponential in between.
double expectedCutoff(double sweep) {
  const double top = std::min(20000.0, 0.45 * kRate);
  return top * std::pow(30.0 / top, sweep);
}

// The level (dB) at which a steady sine of `hz` comes out, after the filter settled.
double gainAt(float sweep, float resonance, double hz) {
  LoadedFilter f;
  f.set(0, sweep);
  f.set(1, resonance);
  const int frames = 44100;
  const auto in = filtertest::sine(hz, frames);
  const auto out = f.run(in);
  return filtertest::decibels(filtertest::rms(out, frames / 2, frames) / filtertest::rms(in, frames / 2, frames));
}

TEST(SweepFilterResponse, CutoffLiesWhereTheParameterSaysWithAFlatTwoPoleSlope) {
  for (float sweep : {0.2f, 0.45f, 0.6f, 0.8f}) {
    const double fc = expectedCutoff(sweep);
    SCOPED_TRACE(testing::Message() << "sweep " << sweep << " cutoff " << fc);
    // A two-pole Butterworth low-pass: -3 dB at the cutoff, flat well below it,
    // falling 12 dB an octave above it.
    EXPECT_NEAR(gainAt(sweep, 0.f, fc), -3.01, 0.3);
    EXPECT_NEAR(gainAt(sweep, 0.f, fc / 8), 0.0, 0.1);
    // (Near the top of the band the digital filter falls faster than that.)
    if (fc * 4 < 8000) {
      EXPECT_NEAR(gainAt(sweep, 0.f, fc * 4), -24.0, 1.5);
    }
  }
}

TEST(SweepFilterResponse, ResonanceRaisesAPeakAtTheCutoff) {
  const float sweep = 0.5f;
  const double fc = expectedCutoff(sweep);
  struct Case { float resonance; double q; };
  // Q = 0.707 x 2^(4.5 x resonance); a low-pass peaks by Q at its cutoff.
  for (Case c : {Case{0.33f, 0.70710678 * std::exp2(4.5 * 0.33)}, Case{1.f, 16.0}}) {
    SCOPED_TRACE(testing::Message() << "resonance " << c.resonance);
    const double atCutoff = gainAt(sweep, c.resonance, fc);
    EXPECT_NEAR(atCutoff, filtertest::decibels(c.q), 0.5);
    EXPECT_GT(atCutoff, gainAt(sweep, 0.f, fc) + 5.0);
    EXPECT_NEAR(gainAt(sweep, c.resonance, fc / 8), 0.0, 0.6);
  }
}

TEST(SweepFilterResponse, AtZeroTheSoundPassesUntouched) {
  LoadedFilter f;
  f.set(0, 0.f);
  f.set(1, 0.33f);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> noise(-1.f, 1.f);
  std::vector<float> in(20000);
  for (float& x : in) x = noise(gen);
  EXPECT_EQ(f.run(in), in);
}

TEST(SweepFilterResponse, ReturningToZeroEndsUntouched) {
  LoadedFilter f;
  f.set(0, 0.7f);
  auto in = filtertest::sine(5000, 8000);
  f.run(in);
  f.set(0, 0.f);
  const auto out = f.run(in);
  // Within the glide the filter opens; afterwards the input comes out as it is.
  for (size_t i = 4000; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
}

// The amplitude of the `hz` component of v[from, to) (to holding whole periods).
double toneLevel(const std::vector<float>& v, size_t from, size_t to, double hz) {
  double re = 0.0, im = 0.0;
  for (size_t i = from; i < to; ++i) {
    re += v[i] * std::cos(2.0 * M_PI * hz * double(i) / kRate);
    im += v[i] * std::sin(2.0 * M_PI * hz * double(i) / kRate);
  }
  return 2.0 * std::hypot(re, im) / double(to - from);
}

TEST(SweepFilterResponse, AJumpOfTheKnobGlidesInsteadOfStepping) {
  // A 2205 Hz tone (20 samples a period), then the cutoff thrown from open to about
  // 60 Hz in one step: the tone fades out over milliseconds; cut in one step it would
  // be gone (about 30 dB down) at once, a click.
  LoadedFilter f(44100.f, 64);
  const double hz = 2205.0;
  const auto in = filtertest::sine(hz, 44100);
  std::vector<float> out = f.run(std::vector<float>(in.begin(), in.begin() + 4400));
  f.set(0, 0.9f);
  const auto rest = f.run(std::vector<float>(in.begin() + 4400, in.end()));
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_NEAR(toneLevel(out, 4000, 4400, hz), 0.5, 0.01) << "before the jump";
  EXPECT_GT(toneLevel(out, 4400, 4440, hz), 0.4) << "the first millisecond";
  EXPECT_LT(toneLevel(out, 4400 + 2200, 4400 + 2640, hz), 0.01) << "50 ms later";
}

TEST(SweepFilterResponse, FastFullRangeSweepsAtFullResonanceStayBounded) {
  LoadedFilter f(44100.f, 32);
  f.set(1, 1.f);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-1.f, 1.f);
  std::vector<float> block(32);
  double peak = 0.0;
  // Five seconds of full-scale noise while the cutoff jumps end to end every block
  // (less than a millisecond) and the resonance flips every few blocks.
  for (int b = 0; b < 44100 * 5 / 32; ++b) {
    f.set(0, b % 2 ? 0.99372f : 0.f);
    if (b % 7 == 0) f.set(1, (b / 7) % 2 ? 1.f : 0.f);
    for (float& x : block) x = noise(gen);
    for (float y : f.run(block)) {
      ASSERT_TRUE(std::isfinite(y)) << b;
      peak = std::max(peak, double(std::fabs(y)));
    }
  }
  // A Q of 16 can ring up to about 16 times the input, never more.
  EXPECT_LT(peak, 20.0);
  // And it calms down again: silence in, silence out within a second.
  f.set(0, 0.5f);
  std::vector<float> silence(44100, 0.f);
  const auto tail = f.run(silence);
  EXPECT_LT(filtertest::rms(tail, 40000, 44100), 1e-6);
}

// One sample that is no number (or an infinity, or a value that overflows the filter's
// memory) from a broken source must not end the filter for the rest of the set: the
// sample counts as silence, and everything after it comes out exactly as if it had
// been silence, whatever the knob, also at 0 where the input passes, and after the
// knob moves on.
TEST(SweepFilterResponse, ABrokenSampleCountsAsSilenceAndTheFilterGoesOn) {
  struct Case {
    const char* what;
    float sample;
    float sweep, resonance;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"NaN, knob half way", std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.33f},
      {"NaN, knob at 0", std::numeric_limits<float>::quiet_NaN(), 0.f, 0.f},
      {"+inf", inf, 0.5f, 0.f},
      {"-inf, full resonance", -inf, 0.8f, 1.f},
      {"largest float, full resonance", std::numeric_limits<float>::max(), 0.8f, 1.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto in = filtertest::sine(440, 44100);
    auto broken = in, silent = in;
    broken[1000] = c.sample;
    silent[1000] = c.sample == std::numeric_limits<float>::max() ? c.sample : 0.f;
    LoadedFilter f, reference;
    for (LoadedFilter* each : {&f, &reference}) {
      each->set(0, c.sweep);
      each->set(1, c.resonance);
    }
    auto out = f.run(broken);
    auto expected = reference.run(silent);
    // Then the knob moves (from 0, the filter is heard again).
    for (LoadedFilter* each : {&f, &reference}) each->set(0, 0.3f);
    const auto outLater = f.run(in), expectedLater = reference.run(in);
    out.insert(out.end(), outLater.begin(), outLater.end());
    expected.insert(expected.end(), expectedLater.begin(), expectedLater.end());
    int notFinite = 0;
    for (float y : out) notFinite += !std::isfinite(y);
    EXPECT_EQ(notFinite, 0);
    if (std::isfinite(c.sample)) {
      // A finite sample too large for the filter's memory: the memory starts afresh,
      // and the sound comes back within a few milliseconds.
      EXPECT_NEAR(filtertest::rms(out, 22050, 88200), filtertest::rms(expected, 22050, 88200), 1e-3);
    } else {
      size_t differing = 0;
      for (size_t i = 0; i < out.size(); ++i) differing += out[i] != expected[i];
      EXPECT_EQ(differing, 0u);
    }
  }
}

// Reaching and leaving Cutoff 0 is seamless. At 0 the input passes untouched; just
// above 0 the filter sits near 20 kHz, where it shifts a 10 kHz tone's phase a little
// (the untouched and the filtered tone differ by about a fifth of the tone). Switched
// in one frame that difference is a step; it must fade in and out instead. Measured on
// the difference between output and input of a full-scale 10 kHz tone, as the largest
// change of its level from one millisecond to the next.
TEST(SweepFilterResponse, ReachingAndLeavingZeroIsSeamless) {
  const float lowest = std::exp(1.0f / 184.05797f) - 1.0f;  // the looper's knob at 1
  LoadedFilter f(44100.f, 64);
  const int quarter = 11025;
  const auto in = filtertest::sine(10000, 4 * quarter, kRate, 1.0);
  std::vector<float> out;
  const float knob[] = {lowest, 0.f, lowest, 0.f};
  for (int q = 0; q < 4; ++q) {
    f.set(0, knob[q]);
    const auto part = f.run(std::vector<float>(in.begin() + q * quarter, in.begin() + (q + 1) * quarter));
    out.insert(out.end(), part.begin(), part.end());
  }
  const size_t window = 44;  // a millisecond
  std::vector<double> level;
  for (size_t at = 0; at + window <= out.size(); at += window) {
    double peak = 0.0;
    for (size_t i = at; i < at + window; ++i) peak = std::max(peak, std::fabs(double(out[i]) - in[i]));
    level.push_back(peak);
  }
  // The knob's setting is heard: the filtered tone differs, the untouched one does not.
  EXPECT_GT(level[quarter / 2 / window], 0.1);
  EXPECT_EQ(level[(quarter + quarter / 2) / window], 0.0);
  double largestStep = 0.0;
  for (size_t k = 2; k < level.size(); ++k) largestStep = std::max(largestStep, std::fabs(level[k] - level[k - 1]));
  EXPECT_LT(largestStep, 0.03);
}

}  // namespace
