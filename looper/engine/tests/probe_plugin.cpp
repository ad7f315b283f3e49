// A test effect plug-in: ten parameters with recognisable defaults that remember what
// the host sets, and a pass-through signal. The looper tests load it under the names
// of the looper's own plug-ins to see which parameters the looper sets.
#include "platform/vst/audioeffectx.h"

namespace {

constexpr int kParams = 10;

class ProbeEffect : public AudioEffectX {
 public:
  explicit ProbeEffect(audioMasterCallback master) : AudioEffectX(master, 1, kParams) {
    for (int i = 0; i < kParams; ++i) values_[i] = 0.5f + 0.01f * static_cast<float>(i);
    setNumInputs(2);
    setNumOutputs(2);
    setUniqueID(vstFourCC('P', 'r', 'b', 'e'));
    canProcessReplacing();
  }
  void setParameter(VstInt32 index, float value) override {
    if (index >= 0 && index < kParams) values_[index] = value;
  }
  float getParameter(VstInt32 index) override {
    return (index >= 0 && index < kParams) ? values_[index] : 0.0f;
  }
  void getParameterName(VstInt32 index, char* text) override {
    char name[] = "param 0";
    name[6] = static_cast<char>('0' + index % 10);
    vstCopyText(text, name, kVstMaxParamStrLen);
  }
  void processReplacing(float** in, float** out, VstInt32 frames) override {
    for (int c = 0; c < 2; ++c)
      for (VstInt32 i = 0; i < frames; ++i) out[c][i] = in[c][i];
  }

 private:
  float values_[kParams];
};

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback master) {
  if (!master) return nullptr;
  return (new ProbeEffect(master))->getAeffect();
}
