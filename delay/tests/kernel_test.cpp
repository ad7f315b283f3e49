#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "delay/qvzellotap.h"

namespace {
VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

void processBlock(QvZellotap& fx, std::vector<float>& l, std::vector<float>& r, int frames) {
  float* io[2] = {l.data(), r.data()};
  fx.processReplacing(io, io, frames);
}
}  // namespace

TEST(QvZellotapKernel, LineHoldsTwoSecondsAtTheDefaultRate) {
  QvZellotap fx(host);
  ASSERT_TRUE(fx.hasLine());
  EXPECT_EQ(fx.lineFrames(), 88200);
  EXPECT_EQ(fx.lineBytes(), 705600u);
  EXPECT_EQ(fx.writePosition(), 0);
  for (int i = 0; i < 2 * 88200; ++i) ASSERT_EQ(fx.lineData()[i], 0.0f);
  // The host's rate does not re-size the line.
  fx.setSampleRate(96000.0f);
  EXPECT_EQ(fx.lineFrames(), 88200);
}

TEST(QvZellotapKernel, StateCarriesAcrossBlocksAndZeroBlocksKeepIt) {
  QvZellotap fx(host);
  fx.setParameter(kParamDelayTime, 0.0005f);  // 0.001 s: 44 frames
  fx.setParameter(kParamFilterType, 0.25f);
  std::vector<float> l(300, 0.3f), r(300, -0.1f);
  processBlock(fx, l, r, 300);
  EXPECT_EQ(fx.writePosition(), 300);
  auto left = fx.leftState(), right = fx.rightState();
  EXPECT_NE(left.low, 0.0f);
  EXPECT_NE(left.band, 0.0f);
  EXPECT_NE(left.high, 0.0f);
  EXPECT_NE(right.low, 0.0f);

  std::vector<float> before(fx.lineData(), fx.lineData() + 2 * fx.lineFrames());
  processBlock(fx, l, r, 0);
  EXPECT_EQ(fx.writePosition(), 300);
  EXPECT_EQ(fx.leftState().low, left.low);
  EXPECT_EQ(fx.leftState().band, left.band);
  EXPECT_EQ(fx.leftState().high, left.high);
  EXPECT_EQ(fx.rightState().band, right.band);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), fx.lineData()));

  fx.suspend();
  fx.resume();
  fx.setProgram(4);
  EXPECT_EQ(fx.writePosition(), 300);
  EXPECT_EQ(fx.leftState().low, left.low);
}

TEST(QvZellotapKernel, WriteIndexWrapsAtTheEndOfTheLine) {
  QvZellotap fx(host);
  std::vector<float> l(1000, 0.0f), r(1000, 0.0f);
  for (int i = 0; i < 88; ++i) processBlock(fx, l, r, 1000);
  EXPECT_EQ(fx.writePosition(), 88000);
  processBlock(fx, l, r, 1000);
  EXPECT_EQ(fx.writePosition(), 800);
}

TEST(QvZellotapKernel, WithoutALineOnlyTheDrySignalPasses) {
  QvZellotap fx(host);
  fx.setSampleRate(2.0e9f);  // two seconds would not fit a 32-bit byte count
  EXPECT_FALSE(fx.allocateLine());
  EXPECT_FALSE(fx.hasLine());
  fx.setParameter(kParamDryLevel, 0.5f);
  std::vector<float> l(100, 0.8f), r(100, -0.4f);
  processBlock(fx, l, r, 100);
  EXPECT_FLOAT_EQ(l[99], 0.4f);
  EXPECT_FLOAT_EQ(r[0], -0.2f);
  fx.setSampleRate(48000.0f);
  EXPECT_TRUE(fx.allocateLine());
  EXPECT_EQ(fx.lineFrames(), 96000);
}

TEST(QvZellotapKernel, SaturatorConstants) {
  // Driven by "Saturation" 11 (drive 16, make-up 1/8): a line sample of 0.05 is
  // driven to 0.8 and comes back as (0.8 - 4/27 * 0.512) / 8.
  QvZellotap fx(host);
  fx.setParameter(kParamSaturation, 1.0f);
  fx.setParameter(kParamFeedback, 0.0f);
  fx.setParameter(kParamEffectLevel, 1.0f);
  fx.setParameter(kParamDryLevel, 0.0f);
  fx.setParameter(kParamInitialPan, 0.5f);  // centre: each line gets a quarter of the sum
  std::vector<float> l(9000, 0.0f), r(9000, 0.0f);
  l[0] = 0.1f;
  r[0] = 0.1f;  // sum 0.2, a quarter is 0.05
  processBlock(fx, l, r, 9000);
  const float expected = (0.8f - (4.0f / 27.0f) * 0.512f) / 8.0f;
  EXPECT_NEAR(l[8820], expected, 1e-6);
  EXPECT_NEAR(r[8820], expected, 1e-6);
}

#if defined(__SSE__)
TEST(QvZellotapKernel, LeavesTheCallersFloatingPointModeAlone) {
  QvZellotap fx(host);
  std::vector<float> l(64, 0.1f), r(64, 0.1f);
  // The control bits (rounding, flush-to-zero, denormals-are-zero, exception masks);
  // the six sticky status flags below them record what any arithmetic met.
  constexpr unsigned kControl = ~0x3fu;
  const unsigned before = _mm_getcsr() & kControl;
  processBlock(fx, l, r, 64);
  float* io[2] = {l.data(), r.data()};
  fx.processAccumulating(io, io, 64);
  EXPECT_EQ(_mm_getcsr() & kControl, before);
}

TEST(QvZellotapKernel, DecayingEchoesNeverBecomeDenormals) {
  // One impulse, then silence for many repeats at low feedback: the echoes shrink by
  // 0.4 each time and pass the denormal range, where they count as zero.
  QvZellotap fx(host);
  fx.setParameter(kParamDelayTime, 0.0005f);  // 44 frames
  fx.setParameter(kParamFilterType, 0.25f);   // low-pass: the filter state decays too
  std::vector<float> l(44100, 0.0f), r(44100, 0.0f);
  l[0] = r[0] = 1.0f;
  processBlock(fx, l, r, 44100);
  int denormals = 0;
  for (float v : l) denormals += std::fpclassify(v) == FP_SUBNORMAL;
  for (int i = 0; i < 2 * fx.lineFrames(); ++i) denormals += std::fpclassify(fx.lineData()[i]) == FP_SUBNORMAL;
  for (float v : {fx.leftState().low, fx.leftState().band, fx.leftState().high})
    denormals += std::fpclassify(v) == FP_SUBNORMAL;
  EXPECT_EQ(denormals, 0);
  EXPECT_LT(std::fabs(l.back()), 1e-30f) << "the echoes have died away";
}
#endif

// A NaN or infinite input sample counts as silence: it reaches neither the dry output
// nor the delay line, so the echoes after it stay numbers, in both the four-frame and
// the single-frame paths (blocks of 7 frames use both).
TEST(QvZellotapKernel, NonFiniteInputSamplesCountAsSilence) {
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (float sample : bad) {
    QvZellotap fx(host);
    fx.setParameter(kParamDelayTime, 0.0005f);  // 44 frames
    fx.setParameter(kParamFeedback, 0.9f);
    QvZellotap clean(host);
    clean.setParameter(kParamDelayTime, 0.0005f);
    clean.setParameter(kParamFeedback, 0.9f);
    for (int block = 0; block < 40; ++block) {
      std::vector<float> l(7, 0.25f), r(7, -0.5f), cl(l), cr(r);
      if (block == 0) l[1] = r[6] = sample;
      if (block == 1) l[0] = l[1] = l[2] = l[3] = sample;
      if (block == 0) cl[1] = cr[6] = 0.0f;
      if (block == 1) cl[0] = cl[1] = cl[2] = cl[3] = 0.0f;
      processBlock(fx, l, r, 7);
      processBlock(clean, cl, cr, 7);
      for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(std::isfinite(l[static_cast<size_t>(i)]) && std::isfinite(r[static_cast<size_t>(i)]))
            << sample << " block " << block << " frame " << i;
        // The same as the input with those samples set to 0.
        ASSERT_EQ(l[static_cast<size_t>(i)], cl[static_cast<size_t>(i)]) << sample << " block " << block;
        ASSERT_EQ(r[static_cast<size_t>(i)], cr[static_cast<size_t>(i)]) << sample << " block " << block;
      }
    }
    for (int i = 0; i < 2 * fx.lineFrames(); ++i) ASSERT_TRUE(std::isfinite(fx.lineData()[i]));
  }
}
