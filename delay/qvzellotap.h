// QvZellotap: the stereo ping-pong delay. The input sum is panned into a two-channel
// delay line; every echo leaving the line is driven into a soft saturator, filtered by
// a state-variable filter whose response blends from one type to the next, and fed
// back crosswise (left echo into the right line and back), so repeats bounce between
// the sides. The filtered echoes are the wet output; the dry input is mixed beside them.
#pragma once

#include <cstdint>

#include "delay/qvaubase.h"

// Parameter indices, in the order hosts address them.
enum QvZellotapParam : VstInt32 {
  kParamDelayTime = 0,    // seconds, 0..2
  kParamFeedback,         // percent, 0..110
  kParamInitialPan,       // -1 (left) .. 1 (right)
  kParamDryLevel,         // linear gain
  kParamEffectLevel,      // linear gain
  kParamFilterCutoff,     // Hz, 50..8000, exponential
  kParamFilterQ,          // 0.01..1
  kParamFilterType,       // 0 thru, 1 low, 2 band, 3 high, 4 thru; blends in between
  kParamFilterSweep,      // 0..1, exponential offset on the cutoff
  kParamSaturation,       // 0..11
  kNumZellotapParams
};

class QvZellotap : public QvAuBase {
 public:
  static constexpr VstInt32 kNumPrograms = 8;
  static constexpr VstInt32 kVersion = 131080;  // 2.0.8

  explicit QvZellotap(audioMasterCallback audioMaster);
  ~QvZellotap() override;

  static const QvParameterInfo kParameters[kNumZellotapParams];

  // Host operations.
  void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override;
  // The old accumulating call: the kernel adds its output to the output buffers.
  void process(float** inputs, float** outputs, VstInt32 sampleFrames) override;
  void setSampleRate(float rate) override;
  bool getEffectName(char* name) override;
  bool getVendorString(char* text) override;
  bool getProductString(char* text) override;
  VstInt32 getVendorVersion() override { return getVersion(); }
  VstInt32 getPlugCategory() override { return kPlugCategEffect; }
  VstInt32 getGetTailSize() override { return 0; }
  VstInt32 getVstVersion() override { return kVstVersion; }

  // Property interface.
  QvStatus GetProperty(std::uint32_t property, std::int32_t scope, std::uint32_t element, void* data) override;
  QvStatus GetPropertyInfo(std::uint32_t property, std::int32_t scope, std::uint32_t element,
                           std::uint32_t* outSize, bool* outWritable) override;

  // The effect's own operations.
  virtual VstInt32 getVersion() { return kVersion; }
  // Sizes the delay line to two seconds at the current sample rate and clears it and
  // the filter state. Answers false (and leaves no line) when it cannot be allocated.
  virtual bool allocateLine();
  // Runs the kernel with its output added to the output buffers.
  virtual void processAccumulating(float** inputs, float** outputs, VstInt32 sampleFrames);

  // State, for inspection.
  bool hasLine() const { return line != nullptr; }
  std::int32_t lineFrames() const { return lineLength; }
  std::uint32_t lineBytes() const { return lineSize; }
  std::int32_t writePosition() const { return writeIndex; }
  const float* lineData() const { return line; }
  struct FilterState {
    float low, high, band;
  };
  FilterState leftState() const { return {leftLow, leftHigh, leftBand}; }
  FilterState rightState() const { return {rightLow, rightHigh, rightBand}; }

 private:
  void runKernel(float** inputs, float** outputs, VstInt32 frames, bool accumulate);

  float* line = nullptr;     // lineLength frames, left then right
  std::uint32_t lineSize = 0;  // bytes
  std::int32_t lineLength = 0;  // frames
  std::int32_t writeIndex = 0;
  float leftLow = 0, leftHigh = 0, leftBand = 0;
  float rightLow = 0, rightHigh = 0, rightBand = 0;
};
