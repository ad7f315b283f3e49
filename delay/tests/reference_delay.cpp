/*
 * Runs the delay one frame at a time. Each frame reads a delayed stereo frame from the interleaved
 * ring `line` and saturates it. It then passes through a state-variable filter whose outputs are
 * blended by the type parameter. The input, plus the filtered signal swapped between channels as
 * feedback, is written back at `w`, and wet and dry are mixed into the outputs. `line`, `w` and
 * the four integrators carry over between calls, and `plain` is read afresh each call.
 */
#include "reference_delay.h"

#include <algorithm>
#include <cmath>

float ReferenceDelay::saturate(float a) {
  if (a > 1.5f) return 1.0f;
  if (a < -1.5f) return -1.0f;
  // The cubic meets the clamp: at a = 1.5 it gives 1.5 - (4/27)(3.375) = 1.0.
  return a - (4.0f / 27.0f) * a * a * a;
}

void ReferenceDelay::process(const float* inL, const float* inR, float* outL, float* outR, int frames,
                             bool accumulate) {
  const double pi = std::acos(-1.0);
  const double T = plain[0], FB = plain[1], P = plain[2], DRY = plain[3], WET = plain[4];
  const double FC = plain[5], Q = plain[6], TY = plain[7], SW = plain[8], S = plain[9];

  // Truncated to whole frames: 0.2 s at 44100 Hz gives 8820.
  std::int64_t d = static_cast<std::int64_t>(T * sampleRate);
  d = std::clamp<std::int64_t>(d, 0, lineFrames);
  const float fb = static_cast<float>(FB * 0.01);
  // The sweep adds up to 62.5 x 127 = 7937.5 Hz at SW = 1, and nothing at 0.
  const double fe = FC + 62.5 * (std::pow(2.0, 7.0 * SW) - 1.0);
  // At FC = 1000 and 44100 Hz this is about 0.142.
  double Fd = 2.0 * std::sin(pi * fe / sampleRate);
  if (Fd > 0.25) Fd = 0.25;
  // Q = 0.1 gives 2(1 - 0.562), about 0.875.
  double qd = 2.0 * (1.0 - std::pow(Q, 0.25));
  if (qd > 2.0) qd = 2.0;
  if (2.0 / Fd - Fd / 2.0 < qd) qd = 2.0 / Fd - Fd / 2.0;
  const float F = static_cast<float>(Fd), q = static_cast<float>(qd);

  double thru = 0, lw = 0, bw = 0, hw = 0;
  // TY runs from 0 to 4, crossfading through-signal, low, band, high and back to through. For
  // example, 1.5 is half low and half band.
  if (TY < 1) {
    thru = 1 - TY;
    lw = TY;
  } else if (TY < 2) {
    lw = 2 - TY;
    bw = TY - 1;
  } else if (TY < 3) {
    bw = 3 - TY;
    hw = TY - 2;
  } else {
    hw = 4 - TY;
    thru = TY - 3;
  }
  const float fthru = float(thru), flw = float(lw), fbw = float(bw), fhw = float(hw);
  const double M = (P + 1) * 0.5;
  // P = -1 gives ls = 0.5 and rs = 0, so all input goes to the left line.
  const float ls = float((1 - M) * 0.5), rs = float(M * 0.5);
  const double G = 1 + S * 15.0 / 11.0;
  // S = 1 gives G = 26/11, about 2.36, and g about 0.42. The floor of 0.125 holds once G reaches
  // 8.
  const float fG = float(G), g = float(std::max(1.0 / G, 0.125));
  const float dry = float(DRY), wet = float(WET);

  for (int i = 0; i < frames; ++i) {
    const std::int64_t r = (w + lineFrames - d) % lineFrames;
    const float xL = g * saturate(fG * line[2 * r]);
    const float xR = g * saturate(fG * line[2 * r + 1]);
    // Low uses the previous band value, then high, then the new band, in that order.
    lowL = lowL + F * bandL;
    const float highL = xL - lowL - q * bandL;
    bandL = bandL + F * highL;
    lowR = lowR + F * bandR;
    const float highR = xR - lowR - q * bandR;
    bandR = bandR + F * highR;
    const float yL = xL * fthru + highL * fhw + bandL * fbw + lowL * flw;
    const float yR = xR * fthru + highR * fhw + bandR * fbw + lowR * flw;
    // Feedback crosses channels: left stores right's output and right stores left's.
    line[2 * w] = (inL[i] + inR[i]) * ls + fb * yR;
    line[2 * w + 1] = (inL[i] + inR[i]) * rs + fb * yL;
    const float oL = wet * yL + dry * inL[i];
    const float oR = wet * yR + dry * inR[i];
    outL[i] = accumulate ? outL[i] + oL : oL;
    outR[i] = accumulate ? outR[i] + oR : oR;
    w = (w + 1 == lineFrames) ? 0 : w + 1;
  }
}
