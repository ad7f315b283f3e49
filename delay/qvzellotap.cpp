#include "delay/qvzellotap.h"

#include <algorithm>
#include <cmath>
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
  auto value = [&](VstInt32 i) { return static_cast<double>(fx.getPlainValue(i)); };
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

inline float saturate(float a) {
  float s = a - kSaturationCubic * a * a * a;
  s = a > 1.5f ? kSaturationLimit : s;
  s = a < -1.5f ? -kSaturationLimit : s;
  return s;
}

struct ChannelFilter {
  float low, band;
};

// The per-frame loop. Accumulate is a template argument so that the loop itself has
// no branch on it.
template <bool Accumulate>
std::int32_t runFrames(const Coefficients& c, float* line, std::int32_t lineLength, std::int32_t w,
                       ChannelFilter& left, ChannelFilter& right, float& leftHigh, float& rightHigh,
                       const float* inL, const float* inR, float* outL, float* outR, std::int32_t frames) {
  std::int32_t r = w - c.delay;  // same as (w + L - d) mod L for 0 <= d <= L
  if (r < 0) r += lineLength;
  float lowL = left.low, bandL = left.band, highL = leftHigh;
  float lowR = right.low, bandR = right.band, highR = rightHigh;

  for (std::int32_t i = 0; i < frames; ++i) {
    const float inputL = inL[i], inputR = inR[i];
    // Read before write: d = 0 (or L) returns the frame about to be overwritten.
    const float xL = c.makeup * saturate(c.drive * line[2 * r]);
    const float xR = c.makeup * saturate(c.drive * line[2 * r + 1]);

    lowL += c.f * bandL;
    highL = xL - lowL - c.q * bandL;
    bandL += c.f * highL;
    lowR += c.f * bandR;
    highR = xR - lowR - c.q * bandR;
    bandR += c.f * highR;
    const float yL = xL * c.thru + highL * c.high + bandL * c.band + lowL * c.low;
    const float yR = xR * c.thru + highR * c.high + bandR * c.band + lowR * c.low;

    // Crosswise feedback: the left echo goes into the right line and back.
    const float sum = inputL + inputR;
    line[2 * w] = sum * c.leftShare + c.feedback * yR;
    line[2 * w + 1] = sum * c.rightShare + c.feedback * yL;

    const float oL = c.wet * yL + c.dry * inputL;
    const float oR = c.wet * yR + c.dry * inputR;
    if constexpr (Accumulate) {
      outL[i] += oL;
      outR[i] += oR;
    } else {
      outL[i] = oL;
      outR[i] = oR;
    }
    if (++w == lineLength) w = 0;
    if (++r == lineLength) r = 0;
  }
  left = {lowL, bandL};
  right = {lowR, bandR};
  leftHigh = highL;
  rightHigh = highR;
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
