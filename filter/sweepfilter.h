// SweepFilter: the signal path of the DJ filter. A resonant two-pole low-pass in
// state-variable form, integrated with the trapezoidal rule, so that it stays stable
// at every cutoff and resonance and while both move. Parameter 0 closes the cutoff
// from the top of the audio band down to the low bass on an exponential frequency
// scale; at 0 the sound passes untouched. Parameter 1 raises the resonance peak at the
// cutoff from none (a flat Butterworth response) to a strong ring.
//
// Both parameters glide to a new value over a few milliseconds, so that a knob turned
// in coarse steps sweeps without zipper noise. Processing allocates nothing, takes no
// lock and reads each parameter once per block.
#pragma once

#include <atomic>

class SweepFilter {
 public:
  // The cutoff at parameter 0 = 0 and = 1 (Hz); the top is kept below 0.45 of the
  // sample rate.
  static constexpr double kTopHz = 20000.0;
  static constexpr double kBottomHz = 30.0;
  // Q at resonance 0 (no peak) and the factor a full resonance multiplies it by.
  static constexpr double kFlatQ = 0.70710678118654752;
  static constexpr double kResonanceOctaves = 4.5;  // Q = 0.707 x 2^(4.5 x resonance)
  // Time constant of the parameter glide, seconds.
  static constexpr double kGlideSeconds = 0.005;
  // Reaching or leaving Cutoff 0 fades between the untouched and the filtered sound
  // over this long, seconds: even near 20 kHz the filter shifts the phase of the
  // highest tones enough that switching in one frame would be a step.
  static constexpr double kBypassFadeSeconds = 0.02;

  explicit SweepFilter(double sampleRate = 44100.0);

  // A new sample rate: clears the state and settles the glide at the targets.
  void setSampleRate(double rate);
  double sampleRate() const { return rate_; }
  // Targets, from any thread. Values outside 0..1 are limited to it; a value that is
  // no number is ignored.
  void setSweep(float value);
  void setResonance(float value);
  float sweep() const { return sweepTarget_.load(std::memory_order_relaxed); }
  float resonance() const { return resonanceTarget_.load(std::memory_order_relaxed); }

  // What a parameter value means.
  double cutoffHz(double sweep) const;
  static double qOf(double resonance);

  // Filters `frames` frames of two channels; in and out may be the same buffers.
  void process(const float* inL, const float* inR, float* outL, float* outR, int frames);
  // Clears the filter's memory and settles the glide at the targets.
  void reset();

 private:
  void updateCoefficients();

  double rate_;
  std::atomic<float> sweepTarget_{0.f};
  std::atomic<float> resonanceTarget_{0.f};
  // Audio-thread state.
  double sweep_ = 0.0, resonance_ = 0.0;  // gliding values
  double glide_ = 0.0;                    // glide coefficient per frame
  double wet_ = 0.0;                      // share of the filtered sound, 0 at Cutoff 0
  double wetStep_ = 0.0;                  // how far wet_ moves per frame while it fades
  // While gliding, the coefficients are recomputed every kCoefficientStride frames.
  static constexpr int kCoefficientStride = 8;
  int sinceUpdate_ = 0;
  double a1_ = 0.0, a2_ = 0.0, a3_ = 0.0;  // filter coefficients
  double ic1_[2] = {0.0, 0.0}, ic2_[2] = {0.0, 0.0};  // integrator states per channel
};
