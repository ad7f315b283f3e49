// The DJ filter's host side: parameters, texts and the process calls.
#include "filter/qvsweepfilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Both tables are indexed by QvSweepFilterParam.
const char* const kParameterNames[kNumSweepFilterParams] = {"Cutoff", "Resonance"};
const char* const kParameterLabels[kNumSweepFilterParams] = {"Hz", ""};

// Guards the table lookups; any other index yields empty text.
bool validParameter(VstInt32 index) { return index >= 0 && index < kNumSweepFilterParams; }

// Numbers are shown with the precision their size allows, as the delay shows them.
void formatNumber(double v, char* text, int size) {
  // For example, 0.707 gives "0.707", 12.5 gives "12.50" and 440 gives "440.0".
  const char* format = v < 10 ? "%.3f" : v < 100 ? "%.2f" : v < 1000 ? "%.1f" : "%.0f";
  std::snprintf(text, static_cast<std::size_t>(size), format, v);
}

}  // namespace

QvSweepFilter::QvSweepFilter(audioMasterCallback audioMaster)
    : AudioEffectX(audioMaster, 1, kNumSweepFilterParams) {
  setNumInputs(2);
  setNumOutputs(2);
  setUniqueID(vstFourCC('Q', 'v', 's', 'f'));
  canProcessReplacing();
  // The filter starts at the base class's rate, so coefficients are set before any setSampleRate
  // call.
  filter_.setSampleRate(getSampleRate());
}

// Values go to the filter's atomic targets and glide there during processing. Other indices are
// ignored.
void QvSweepFilter::setParameter(VstInt32 index, float value) {
  if (index == kParamCutoff) filter_.setSweep(value);
  if (index == kParamResonance) filter_.setResonance(value);
}

float QvSweepFilter::getParameter(VstInt32 index) {
  // Returns the limited targets, not the gliding values.
  if (index == kParamCutoff) return filter_.sweep();
  if (index == kParamResonance) return filter_.resonance();
  return 0.0f;
}

void QvSweepFilter::getParameterName(VstInt32 index, char* text) {
  vstCopyText(text, validParameter(index) ? kParameterNames[index] : "", kMaxDisplayLength + 1);
}

void QvSweepFilter::getParameterLabel(VstInt32 index, char* text) {
  vstCopyText(text, validParameter(index) ? kParameterLabels[index] : "", kMaxDisplayLength + 1);
}

void QvSweepFilter::getParameterDisplay(VstInt32 index, char* text) {
  char buf[64] = "";
  if (index == kParamCutoff) {
    // At 0 the filter is out of the way: nothing is cut.
    if (filter_.sweep() == 0.0f)
      std::snprintf(buf, sizeof buf, "Off");
    else
      formatNumber(filter_.cutoffHz(filter_.sweep()), buf, sizeof buf);
  } else if (index == kParamResonance) {
    // Resonance 0 shows 0.707, and 1 shows 0.707 x 2^4.5, about 16.0.
    formatNumber(SweepFilter::qOf(filter_.resonance()), buf, sizeof buf);  // as Q
  }
  // Cut to 23 characters plus the terminator.
  vstCopyText(text, buf, kMaxDisplayLength + 1);
}

void QvSweepFilter::getProgramName(char* name) { vstCopyText(name, "Default", kVstMaxProgNameLen); }

bool QvSweepFilter::getProgramNameIndexed(VstInt32, VstInt32 index, char* text) {
  // Only program 0 exists.
  if (index != 0) return false;
  vstCopyText(text, "Default", kVstMaxProgNameLen);
  return true;
}

void QvSweepFilter::setSampleRate(float rate) {
  // A rate that is no positive number would make every coefficient NaN: kept out.
  if (!(rate > 0.0f) || !std::isfinite(rate)) return;
  AudioEffectX::setSampleRate(rate);
  filter_.setSampleRate(rate);
}

void QvSweepFilter::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
  if (sampleFrames <= 0) return;
  // Writes straight into the outputs; the filter accepts outputs that alias the inputs.
  filter_.process(inputs[0], inputs[1], outputs[0], outputs[1], sampleFrames);
}

void QvSweepFilter::process(float** inputs, float** outputs, VstInt32 sampleFrames) {
  // Frames are filtered into scratch_ in pieces of at most 512 and then added, so 1200 frames go
  // as 512, 512 and 176.
  for (VstInt32 done = 0; done < sampleFrames;) {
    const int n = std::min<VstInt32>(sampleFrames - done, kScratchFrames);
    filter_.process(inputs[0] + done, inputs[1] + done, scratch_[0], scratch_[1], n);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < n; ++i) outputs[c][done + i] += scratch_[c][i];
    done += n;
  }
}

bool QvSweepFilter::getEffectName(char* name) {
  // Each fixed name is cut to the interface's limit for its kind.
  vstCopyText(name, "QvSweepFilter", kVstMaxEffectNameLen);
  return true;
}

bool QvSweepFilter::getVendorString(char* text) {
  vstCopyText(text, "Quillfen", kVstMaxVendorStrLen);
  return true;
}

bool QvSweepFilter::getProductString(char* text) {
  vstCopyText(text, "Sweep Filter", kVstMaxProductStrLen);
  return true;
}
