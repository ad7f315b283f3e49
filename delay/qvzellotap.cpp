#include "delay/qvzellotap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

// The saturator: a cubic soft clip, flat at +-1 beyond +-1.5.
constexpr float kSaturationLimit = 1.0f;
constexpr float kSaturationCubic = 4.0f / 27.0f;

// Echoes that die away in the feedback path and the filter state decay towards zero
// and would spend long stretches as denormal numbers, which cost the processor many
// times an ordinary multiply. While the kernel runs, denormals count as zero; the
// caller's floating-point mode is restored afterwards.
class DenormalsAsZero {
 public:
#if defined(__SSE__)
  DenormalsAsZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040); }  // FTZ | DAZ
  ~DenormalsAsZero() { _mm_setcsr(saved); }

 private:
  unsigned saved;
#endif
};

// The smallest of the candidates that are numbers (a negative "Filter Q" makes its
// candidate NaN, which must not leak into the filter state).
double smallestNumber(std::initializer_list<double> candidates) {
  double best = INFINITY;
  for (double c : candidates)
    if (c < best) best = c;
  return best;
}

}  // namespace

const QvParameterInfo QvZellotap::kParameters[kNumZellotapParams] = {
    {"Delay Time", kQvUnitSeconds, 0.0f, 2.0f, 0.2f},
    {"Feedback", kQvUnitPercent, 0.0f, 110.0f, 40.0f},
    {"Initial Pan", kQvUnitPan, -1.0f, 1.0f, -1.0f},
    {"Dry Level", kQvUnitLinearGain, 0.0f, 1.0f, 1.0f},
    {"Effect Level", kQvUnitLinearGain, 0.0f, 1.0f, 0.8f},
    {"Filter Cutoff", kQvUnitHertz, 50.0f, 8000.0f, 1000.0f},
    {"Filter Q", kQvUnitGeneric, 0.01f, 1.0f, 0.1f},
    {"Filter Type", kQvUnitGeneric, 0.0f, 4.0f, 0.0f},
    {"Filter Sweep", kQvUnitGeneric, 0.0f, 1.0f, 0.0f},
    {"Saturation", kQvUnitGeneric, 0.0f, 11.0f, 0.0f},
};

QvZellotap::QvZellotap(audioMasterCallback audioMaster)
    : QvAuBase(audioMaster, kNumPrograms, kParameters, kNumZellotapParams) {
  setNumInputs(2);
  setNumOutputs(2);
  canProcessReplacing();
  setUniqueID(vstFourCC('Q', 'v', 'z', 't'));
  allocateLine();
}

QvZellotap::~QvZellotap() { delete[] line; }

bool QvZellotap::allocateLine() {
  delete[] line;
  line = nullptr;
  lineSize = 0;
  lineLength = 0;
  writeIndex = 0;
  leftLow = leftHigh = leftBand = 0.0f;
  rightLow = rightHigh = rightBand = 0.0f;

  double frames = std::trunc(static_cast<double>(getSampleRate()) * 2.0);
  if (!(frames >= 1.0) || frames > 0x7fffffff / 8) return false;
  auto length = static_cast<std::int32_t>(frames);
  line = new (std::nothrow) float[2 * static_cast<std::size_t>(length)]();
  if (!line) return false;
  lineLength = length;
  lineSize = static_cast<std::uint32_t>(8 * length);
  return true;
}

void QvZellotap::setSampleRate(float rate) {
  // A rate that is not a positive number would turn every coefficient into NaN and
  // poison the line and filter state for good; such a request keeps the last rate.
  if (!(rate > 0.0f) || !std::isfinite(rate)) return;
  QvAuBase::setSampleRate(rate);
}

bool QvZellotap::getEffectName(char* name) {
  vstCopyText(name, "QvZellotap", kVstMaxEffectNameLen);
  return true;
}

bool QvZellotap::getVendorString(char* text) {
  vstCopyText(text, "Quillfen", kVstMaxVendorStrLen);
  return true;
}

bool QvZellotap::getProductString(char* text) {
  vstCopyText(text, "Zellotap Delay", kVstMaxProductStrLen);
  return true;
}

// ---- properties

QvStatus QvZellotap::GetProperty(std::uint32_t property, std::int32_t, std::uint32_t, void* data) {
  if (property != kQvPropertyParameterStringFromValue || !data) return kQvInvalidProperty;
  auto* request = static_cast<QvParameterStringFromValue*>(data);
  request->outString = nullptr;
  if (request->param != kParamFilterType) return kQvInvalidParameter;

  static const char* const kTypeNames[5] = {"Thru", "Low", "Band", "High", "Thru"};
  float v = request->value ? *request->value : getPlainValue(kParamFilterType);
  double k = std::trunc(static_cast<double>(v) + 0.5);
  if (std::fabs(static_cast<double>(v) - k) < 0.005 && k >= 0.0 && k <= 4.0) {
    CFString* text = CFString::fromLiteral(kTypeNames[static_cast<int>(k)]);
    text->retain();  // the caller's reference
    request->outString = text;
  }
  return kQvNoErr;
}

QvStatus QvZellotap::GetPropertyInfo(std::uint32_t property, std::int32_t, std::uint32_t,
                                     std::uint32_t* outSize, bool* outWritable) {
  std::uint32_t size;
  switch (property) {
    case kQvPropertyInPlaceProcessing:
      size = 4;
      break;
    case kQvPropertyParameterStringFromValue:
      // The size of the record on this build: 24 bytes on a 64-bit system (a 32-bit
      // index, padding, two pointers), where the 32-bit original answered 12. A host
      // sizes its buffer by this answer, so it must fit the record we read and write.
      size = sizeof(QvParameterStringFromValue);
      break;
    default:
      return kQvInvalidProperty;
  }
  if (outSize) *outSize = size;
  if (outWritable) *outWritable = false;
  return kQvNoErr;
}

// ---- audio

void QvZellotap::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
  runKernel(inputs, outputs, sampleFrames, false);
}

void QvZellotap::process(float** inputs, float** outputs, VstInt32 sampleFrames) {
  processAccumulating(inputs, outputs, sampleFrames);
}

void QvZellotap::processAccumulating(float** inputs, float** outputs, VstInt32 sampleFrames) {
  runKernel(inputs, outputs, sampleFrames, true);
}

namespace {

// Everything the per-frame loop needs, worked out once per block.
struct Coefficients {
  std::int32_t delay;  // frames, 0..L (0 reads the oldest frame: a delay of L)
  float feedback;
  float leftShare, rightShare;
  float dry, wet;
  float drive, makeup;
  float f, q;
  float thru, low, band, high;
};

Coefficients blockCoefficients(const QvZellotap& fx, std::int32_t lineLength) {
  // All ten values come from one program, even when the host switches programs on
  // another thread while they are read.
  const QvProgram* program = fx.currentProgram();
  auto value = [&](VstInt32 i) { return program ? static_cast<double>(program->getValue(i)) : 0.0; };
  const double sr = fx.getSampleRate();
  Coefficients c{};

  // Whole frames, never longer than the line: a longer delay (a rate above the one
  // the line was sized for, or a time beyond 2 s) reads the oldest frame.
  double d = std::trunc(value(kParamDelayTime) * sr);
  c.delay = d > 0.0 ? static_cast<std::int32_t>(std::min(d, static_cast<double>(lineLength))) : 0;

  c.feedback = static_cast<float>(value(kParamFeedback) * 0.01);

  double fe = value(kParamFilterCutoff) + 62.5 * (std::exp2(7.0 * value(kParamFilterSweep)) - 1.0);
  double f = std::min(2.0 * std::sin(kPi * fe / sr), 0.25);
  c.f = static_cast<float>(f);
  c.q = static_cast<float>(
      smallestNumber({2.0 * (1.0 - std::pow(value(kParamFilterQ), 0.25)), 2.0, 2.0 / f - f / 2.0}));

  double ty = value(kParamFilterType);
  double thru = 0, low = 0, band = 0, high = 0;
  if (ty < 1) {
    thru = 1 - ty;
    low = ty;
  } else if (ty < 2) {
    low = 2 - ty;
    band = ty - 1;
  } else if (ty < 3) {
    band = 3 - ty;
    high = ty - 2;
  } else {
    high = 4 - ty;
    thru = ty - 3;
  }
  c.thru = static_cast<float>(thru);
  c.low = static_cast<float>(low);
  c.band = static_cast<float>(band);
  c.high = static_cast<float>(high);

  double m = (value(kParamInitialPan) + 1.0) * 0.5;
  c.leftShare = static_cast<float>((1.0 - m) * 0.5);
  c.rightShare = static_cast<float>(m * 0.5);

  double drive = 1.0 + value(kParamSaturation) * 15.0 / 11.0;
  c.drive = static_cast<float>(drive);
  c.makeup = static_cast<float>(std::max(1.0 / drive, 0.125));

  c.dry = static_cast<float>(value(kParamDryLevel));
  c.wet = static_cast<float>(value(kParamEffectLevel));
  return c;
}

// Vectors of four floats: the recursion runs the two channels side by side in the
// first two lanes; the independent work before and after it handles two or four
// frames per step.
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes lanes(float left, float right) { return Lanes{left, right, 0.0f, 0.0f}; }
inline Lanes splat(float v) { return Lanes{v, v, v, v}; }
inline Lanes loadFrame(const float* p) { return Lanes{p[0], p[1], 0.0f, 0.0f}; }
inline Lanes load4(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Clamping first and then applying the cubic gives the same numbers as the three-way
// rule (1.5 - 4/27 * 1.5^3 is exactly 1.0 in 32-bit floats) without a branch on the
// signal, for every number. A NaN would come out as 1.0 here (the clamp answers its
// bound) where the rule gives NaN; none reaches the line, though: input samples that
// are not finite are taken as 0 (finiteOrZero) before they are written to it.
static_assert(1.5f - kSaturationCubic * 1.5f * 1.5f * 1.5f == kSaturationLimit);
inline Lanes saturate(Lanes a) {
  const Lanes hi = splat(1.5f), lo = splat(-1.5f);
#if defined(__SSE__)
  a = _mm_max_ps(_mm_min_ps(a, hi), lo);  // one instruction each
#else
  a = a > hi ? hi : a;
  a = a < lo ? lo : a;
#endif
  return a - splat(kSaturationCubic) * a * a * a;
}

// A NaN or infinite input sample (a broken source, a plug-in before this one) would
// stay in the delay line and, through the feedback, in every echo after it: such a
// sample counts as silence, for the line and for the dry output alike.
inline Lanes finiteOrZero(Lanes x) {
  const Lanes d = x - x;  // 0 for a finite sample; NaN for NaN and for the infinities
  return d == d ? x : splat(0.0f);
}
inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

struct ChannelFilter {
  float low, band;
};

// The frames of a block run in stretches. Each stretch first saturates every echo it
// will read (independent frames, several at once), then runs the filter recursion
// alone, frame by frame, and finally writes the line and the outputs (independent
// frames again). Keeping the recursion's loop this short lets the processor overlap
// neighbouring frames; the results are those of a frame-by-frame loop as long as no
// frame of a stretch reads what the same stretch writes, so a stretch is never
// longer than the delay.
constexpr std::int32_t kStretch = 128;

// The per-frame work. Accumulate is a template argument so that the loops have no
// branch on it.
template <bool Accumulate>
std::int32_t runFrames(const Coefficients& c, float* line, std::int32_t lineLength, std::int32_t w,
                       ChannelFilter& left, ChannelFilter& right, float& leftHigh, float& rightHigh,
                       const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
  std::int32_t r = w - c.delay;  // same as (w + L - d) mod L for 0 <= d <= L
  if (r < 0) r += lineLength;
  // d = 0 reads the frame about to be overwritten, d = L likewise: both read before
  // they write within one frame, so any stretch length is safe for them.
  const std::int32_t maxStretch =
      (c.delay == 0 || c.delay >= lineLength) ? kStretch : std::min(kStretch, c.delay);

  const Lanes f = splat(c.f), fq = splat(c.f + c.q), drive = splat(c.drive), makeup = splat(c.makeup);
  const Lanes thru = splat(c.thru), lowMix = splat(c.low), bandMix = splat(c.band), highMix = splat(c.high);
  const Lanes feedback = splat(c.feedback), wet = splat(c.wet), dry = splat(c.dry);
  const Lanes leftShare = splat(c.leftShare), rightShare = splat(c.rightShare);
  Lanes low = lanes(left.low, right.low), band = lanes(left.band, right.band);
  Lanes high = lanes(leftHigh, rightHigh);

  alignas(16) float echo[2 * kStretch];      // saturated echoes, left and right
  alignas(16) float filteredL[kStretch];     // filter outputs
  alignas(16) float filteredR[kStretch];

  for (std::int32_t done = 0; done < frames;) {
    const std::int32_t n = std::min({maxStretch, frames - done, lineLength - r, lineLength - w});

    // 1. Read and saturate the echoes: two frames (four samples) per step.
    const float* src = line + 2 * r;
    std::int32_t k = 0;
    for (; k + 4 <= 2 * n; k += 4) store4(echo + k, makeup * saturate(drive * load4(src + k)));
    if (k < 2 * n) {  // an odd last frame
      const Lanes x = makeup * saturate(drive * loadFrame(src + k));
      echo[k] = x[0];
      echo[k + 1] = x[1];
    }

    // 2. The filter recursion, both channels at once.
    for (std::int32_t i = 0; i < n; ++i) {
      const Lanes x = loadFrame(echo + 2 * i);
      // low += f*band; high = x - low - q*band; band += f*high, with high
      // taken from the low before its update: x - (low + f*band) - q*band is
      // (x - low) - (f + q)*band. The same values up to rounding, and the chain
      // from one frame's band to the next is four operations instead of six,
      // which is what bounds the speed of the whole loop.
      high = (x - low) - fq * band;
      low = low + f * band;
      band = band + f * high;
      const Lanes y = x * thru + high * highMix + band * bandMix + low * lowMix;
      filteredL[i] = y[0];
      filteredR[i] = y[1];
    }

    // 3. Write the line (crosswise feedback: the left echo goes into the right line
    // and back) and the outputs, four frames per step.
    float* dst = line + 2 * w;
    const float* il = inL + done;
    const float* ir = inR + done;
    float* ol = outL + done;
    float* orr = outR + done;
    std::int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const Lanes inLeft = finiteOrZero(load4(il + i)), inRight = finiteOrZero(load4(ir + i));
      const Lanes yl = load4(filteredL + i), yr = load4(filteredR + i);
      const Lanes sum = inLeft + inRight;
      const Lanes toLeft = sum * leftShare + feedback * yr;
      const Lanes toRight = sum * rightShare + feedback * yl;
      store4(dst + 2 * i, __builtin_shufflevector(toLeft, toRight, 0, 4, 1, 5));
      store4(dst + 2 * i + 4, __builtin_shufflevector(toLeft, toRight, 2, 6, 3, 7));
      Lanes oL = wet * yl + dry * inLeft;
      Lanes oR = wet * yr + dry * inRight;
      if constexpr (Accumulate) {
        oL = load4(ol + i) + oL;
        oR = load4(orr + i) + oR;
      }
      store4(ol + i, oL);
      store4(orr + i, oR);
    }
    for (; i < n; ++i) {
      const float inLeft = finiteOrZero(il[i]), inRight = finiteOrZero(ir[i]);
      const float yl = filteredL[i], yr = filteredR[i];
      const float sum = inLeft + inRight;
      dst[2 * i] = sum * c.leftShare + c.feedback * yr;
      dst[2 * i + 1] = sum * c.rightShare + c.feedback * yl;
      const float oL = c.wet * yl + c.dry * inLeft;
      const float oR = c.wet * yr + c.dry * inRight;
      if constexpr (Accumulate) {
        ol[i] += oL;
        orr[i] += oR;
      } else {
        ol[i] = oL;
        orr[i] = oR;
      }
    }

    done += n;
    r += n;
    w += n;
    if (r == lineLength) r = 0;
    if (w == lineLength) w = 0;
  }
  left = {low[0], band[0]};
  right = {low[1], band[1]};
  leftHigh = high[0];
  rightHigh = high[1];
  return w;
}

}  // namespace

void QvZellotap::runKernel(float** inputs, float** outputs, VstInt32 frames, bool accumulate) {
  if (frames <= 0) return;
  const float* inL = inputs[0];
  const float* inR = inputs[1];
  float* outL = outputs[0];
  float* outR = outputs[1];

  const Coefficients c = blockCoefficients(*this, lineLength);
  if (!line) {
    // No line (it could not be allocated): no echoes, the dry signal passes.
    for (VstInt32 i = 0; i < frames; ++i) {
      float oL = c.dry * inL[i], oR = c.dry * inR[i];
      outL[i] = accumulate ? outL[i] + oL : oL;
      outR[i] = accumulate ? outR[i] + oR : oR;
    }
    return;
  }

  DenormalsAsZero flushing;
  ChannelFilter left{leftLow, leftBand}, right{rightLow, rightBand};
  if (accumulate)
    writeIndex = runFrames<true>(c, line, lineLength, writeIndex, left, right, leftHigh, rightHigh, inL, inR,
                                 outL, outR, frames);
  else
    writeIndex = runFrames<false>(c, line, lineLength, writeIndex, left, right, leftHigh, rightHigh, inL, inR,
                                  outL, outR, frames);
  leftLow = left.low;
  leftBand = left.band;
  rightLow = right.low;
  rightBand = right.band;
}
