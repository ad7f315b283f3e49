// The DJ filter's signal path: a trapezoidal state-variable low-pass with gliding
// parameters.
#include "filter/sweepfilter.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

// A resonant filter left to ring out decays toward zero through denormal numbers,
// which cost the processor many times an ordinary multiply. While the filter runs,
// denormals count as zero; the caller's mode is restored afterwards.
class DenormalsAsZero {
#if defined(__SSE__) || defined(__x86_64__)
 public:
  DenormalsAsZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // FTZ | DAZ
  ~DenormalsAsZero() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

float limited(float v) { return std::clamp(v, 0.0f, 1.0f); }

// A glide closer than this to its target has arrived (then the coefficients stop
// being recomputed every frame).
constexpr double kArrived = 1e-6;

}  // namespace

SweepFilter::SweepFilter(double sampleRate) : rate_(44100.0) { setSampleRate(sampleRate); }

void SweepFilter::setSampleRate(double rate) {
  if (rate > 0.0 && std::isfinite(rate)) rate_ = rate;
  glide_ = std::exp(-1.0 / (kGlideSeconds * rate_));
  reset();
}

void SweepFilter::setSweep(float value) {
  if (!std::isnan(value)) sweepTarget_.store(limited(value), std::memory_order_relaxed);
}

void SweepFilter::setResonance(float value) {
  if (!std::isnan(value)) resonanceTarget_.store(limited(value), std::memory_order_relaxed);
}

double SweepFilter::cutoffHz(double sweep) const {
  const double top = std::min(kTopHz, 0.45 * rate_);
  return top * std::pow(kBottomHz / top, std::clamp(sweep, 0.0, 1.0));
}

double SweepFilter::qOf(double resonance) {
  return kFlatQ * std::exp2(kResonanceOctaves * std::clamp(resonance, 0.0, 1.0));
}

void SweepFilter::reset() {
  sweep_ = sweepTarget_.load(std::memory_order_relaxed);
  resonance_ = resonanceTarget_.load(std::memory_order_relaxed);
  for (int c = 0; c < 2; ++c) ic1_[c] = ic2_[c] = 0.0;
  updateCoefficients();
}

void SweepFilter::updateCoefficients() {
  const double g = std::tan(M_PI * cutoffHz(sweep_) / rate_);
  const double k = 1.0 / qOf(resonance_);
  a1_ = 1.0 / (1.0 + g * (g + k));
  a2_ = g * a1_;
  a3_ = g * a2_;
}

void SweepFilter::process(const float* inL, const float* inR, float* outL, float* outR, int frames) {
  DenormalsAsZero flushing;
  const double sweepTarget = sweepTarget_.load(std::memory_order_relaxed);
  const double resonanceTarget = resonanceTarget_.load(std::memory_order_relaxed);
  const float* in[2] = {inL, inR};
  float* out[2] = {outL, outR};
  for (int i = 0; i < frames; ++i) {
    const bool gliding = sweep_ != sweepTarget || resonance_ != resonanceTarget;
    if (gliding) {
      sweep_ = sweepTarget + (sweep_ - sweepTarget) * glide_;
      resonance_ = resonanceTarget + (resonance_ - resonanceTarget) * glide_;
      if (std::fabs(sweep_ - sweepTarget) < kArrived) sweep_ = sweepTarget;
      if (std::fabs(resonance_ - resonanceTarget) < kArrived) resonance_ = resonanceTarget;
      // The coefficients (a tangent and a power) follow every few frames, and at the
      // glide's end; steps that small are far below anything audible.
      if (++sinceUpdate_ >= kCoefficientStride || (sweep_ == sweepTarget && resonance_ == resonanceTarget)) {
        sinceUpdate_ = 0;
        updateCoefficients();
      }
    }
    // At sweep 0 the filter keeps running (so that leaving 0 is seamless) but the
    // input is what is heard.
    const bool open = sweep_ == 0.0;
    for (int c = 0; c < 2; ++c) {
      const double v0 = in[c][i];
      const double v3 = v0 - ic2_[c];
      const double v1 = a1_ * ic1_[c] + a2_ * v3;
      const double v2 = ic2_[c] + a2_ * ic1_[c] + a3_ * v3;
      ic1_[c] = 2.0 * v1 - ic1_[c];
      ic2_[c] = 2.0 * v2 - ic2_[c];
      out[c][i] = open ? in[c][i] : static_cast<float>(v2);
    }
  }
}
