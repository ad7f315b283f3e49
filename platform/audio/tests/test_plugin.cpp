// A small effect plug-in for the effect unit tests: a gain (parameter 0, "Gain",
// output = input x 2 x value) followed by a delay line (parameter 1, "Delay",
// value x 100 frames, whole frames). Both are easy to predict sample by sample, and
// the delay line shows that state carries correctly across blocks of any length.
#include "platform/vst/audioeffectx.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

class TestUnit : public AudioEffectX {
 public:
  explicit TestUnit(audioMasterCallback host) : AudioEffectX(host, 1, 2) {
    setNumInputs(2);
    setNumOutputs(2);
    canProcessReplacing();
    setUniqueID(vstFourCC('t', 'u', 'n', 't'));
  }
  void setParameter(VstInt32 index, float value) override {
    if (index == 0) gain_ = value;
    if (index == 1) delay_ = int(std::lround(value * 100.f));
  }
  float getParameter(VstInt32 index) override { return index == 0 ? gain_.load() : float(delay_.load()) / 100.f; }
  void getParameterName(VstInt32 index, char* text) override {
    vstCopyText(text, index == 0 ? "Gain" : "Delay", kVstMaxParamStrLen);
  }
  void getParameterLabel(VstInt32 index, char* text) override {
    vstCopyText(text, index == 0 ? "x2" : "frames", kVstMaxParamStrLen);
  }
  void processReplacing(float** in, float** out, VstInt32 frames) override {
    float g = 2.f * gain_.load();
    int d = delay_.load();
    for (VstInt32 i = 0; i < frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        line_[c][pos_] = in[c][i] * g;
        out[c][i] = line_[c][(pos_ + kLine - d) % kLine];
      }
      pos_ = (pos_ + 1) % kLine;
    }
  }

 private:
  static constexpr int kLine = 128;
  std::atomic<float> gain_{0.5f};
  std::atomic<int> delay_{0};
  float line_[2][kLine] = {};
  int pos_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
  if (!host || host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.f) == 0) return nullptr;
  return (new TestUnit(host))->getAeffect();
}
