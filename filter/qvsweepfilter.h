// QvSweepFilter: the DJ filter as a VST 2 effect (2 inputs, 2 outputs, 2 parameters,
// 1 program). The looper knows it as "1_filter" and drives its two parameters from
// the filter knobs.
#pragma once

#include "filter/sweepfilter.h"
#include "platform/vst/audioeffectx.h"

enum QvSweepFilterParam : VstInt32 {
  kParamCutoff = 0,     // 0: open (untouched) .. 1: 30 Hz, exponential
  kParamResonance = 1,  // 0: no peak (Q 0.707) .. 1: Q 16
  kNumSweepFilterParams
};

class QvSweepFilter : public AudioEffectX {
 public:
  static constexpr VstInt32 kVersion = 1000;  // 1.0.0
  // Texts are written to at most this many characters (plus the terminator), as the
  // delay does; hosts give more room than the interface's eight.
  static constexpr int kMaxDisplayLength = 23;

  explicit QvSweepFilter(audioMasterCallback audioMaster);

  void setParameter(VstInt32 index, float value) override;
  float getParameter(VstInt32 index) override;
  void getParameterName(VstInt32 index, char* text) override;
  void getParameterLabel(VstInt32 index, char* text) override;
  void getParameterDisplay(VstInt32 index, char* text) override;
  void getProgramName(char* name) override;
  bool getProgramNameIndexed(VstInt32 category, VstInt32 index, char* text) override;
  bool canParameterBeAutomated(VstInt32 index) override { return index >= 0 && index < kNumSweepFilterParams; }

  void setSampleRate(float rate) override;
  void resume() override { filter_.reset(); }
  void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override;
  // The old accumulating call: the filtered signal is added to the outputs.
  void process(float** inputs, float** outputs, VstInt32 sampleFrames) override;

  bool getEffectName(char* name) override;
  bool getVendorString(char* text) override;
  bool getProductString(char* text) override;
  VstInt32 getVendorVersion() override { return kVersion; }
  VstInt32 getPlugCategory() override { return kPlugCategEffect; }
  VstInt32 getVstVersion() override { return kVstVersion; }

  const SweepFilter& filter() const { return filter_; }

 private:
  SweepFilter filter_;
  // Scratch for the accumulating call; longer calls are taken in pieces of this size.
  static constexpr int kScratchFrames = 512;
  float scratch_[2][kScratchFrames] = {};
};
