// A test effect plug-in that rings on after its input stops: an echo line of 1.5 s
// with feedback (parameter 0, "Feedback", the level of each echo against the one
// before; 0.1 by default), the dry sound passed through as well. It counts its
// process calls (parameter 1, "Calls", read only), so a test can see whether the host
// runs it. Like most plug-ins it does not report its tail's length.
#include <atomic>

#include "platform/vst/audioeffectx.h"

namespace {

class EchoUnit : public AudioEffectX {
 public:
  static constexpr int kLine = 66150;   // 1.5 s at 44100 Hz

  explicit EchoUnit(audioMasterCallback host) : AudioEffectX(host, 1, 2) {
    setNumInputs(2);
    setNumOutputs(2);
    canProcessReplacing();
    setUniqueID(vstFourCC('e', 'c', 'h', 'u'));
  }
  ~EchoUnit() override { delete[] line_; }
  void setParameter(VstInt32 index, float value) override {
    if (index == 0) feedback_ = value;
  }
  float getParameter(VstInt32 index) override {
    return index == 0 ? feedback_.load() : float(calls_.load());
  }
  void getParameterName(VstInt32 index, char* text) override {
    vstCopyText(text, index == 0 ? "Feedback" : "Calls", kVstMaxParamStrLen);
  }
  void processReplacing(float** in, float** out, VstInt32 frames) override {
    calls_.fetch_add(1);
    const float fb = feedback_.load();
    for (VstInt32 i = 0; i < frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        float* line = line_ + c * kLine;
        const float echo = line[pos_];
        line[pos_] = (in[c][i] + echo) * fb;
        out[c][i] = in[c][i] + echo;
      }
      pos_ = (pos_ + 1) % kLine;
    }
  }

 private:
  float* line_ = new float[2 * kLine]();
  int pos_ = 0;
  std::atomic<float> feedback_{0.1f};
  std::atomic<int> calls_{0};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
  if (!host || host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.f) == 0) return nullptr;
  return (new EchoUnit(host))->getAeffect();
}
