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

// A sample that is no number, or an infinity, from a broken source counts as silence:
// taken in, it would stay in the filter's memory and end its sound for good.
inline double finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0; }

// A glide closer than this to its target has arrived (then the coefficients stop
// being recomputed every frame).
constexpr double kArrived = 1e-6;

}  // namespace

SweepFilter::SweepFilter(double sampleRate) : rate_(44100.0) { setSampleRate(sampleRate); }

void SweepFilter::setSampleRate(double rate) {
  if (rate > 0.0 && std::isfinite(rate)) rate_ = rate;
  glide_ = std::exp(-1.0 / (kGlideSeconds * rate_));
  wetStep_ = 1.0 / (kBypassFadeSeconds * rate_);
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
  wet_ = sweep_ > 0.0 ? 1.0 : 0.0;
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
    // At Cutoff 0 the filter keeps running, so that it is ready when the knob leaves
    // 0, and the untouched input is heard. Between the two the sound fades.
    const double wetTarget = sweepTarget > 0.0 ? 1.0 : 0.0;
    if (wet_ < wetTarget)
      wet_ = std::min(wetTarget, wet_ + wetStep_);
    else if (wet_ > wetTarget)
      wet_ = std::max(wetTarget, wet_ - wetStep_);
    for (int c = 0; c < 2; ++c) {
      const double v0 = finiteOrZero(in[c][i]);
      const double v3 = v0 - ic2_[c];
      const double v1 = a1_ * ic1_[c] + a2_ * v3;
      const double v2 = ic2_[c] + a2_ * ic1_[c] + a3_ * v3;
      ic1_[c] = 2.0 * v1 - ic1_[c];
      ic2_[c] = 2.0 * v2 - ic2_[c];
      if (wet_ == 0.0)
        out[c][i] = static_cast<float>(v0);  // bit for bit what came in
      else if (wet_ == 1.0)
        out[c][i] = static_cast<float>(v2);
      else
        out[c][i] = static_cast<float>(v0 + wet_ * (v2 - v0));
    }
  }
  // The memory can only go astray through a number the input check did not foresee;
  // should it, the filter starts afresh instead of staying silent for good.
  for (int c = 0; c < 2; ++c)
    if (!std::isfinite(ic1_[c]) || !std::isfinite(ic2_[c])) ic1_[c] = ic2_[c] = 0.0;
}
