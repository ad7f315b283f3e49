// An effect plug-in that copies its input to its output and nothing else, so that a
// benchmark of the host measures the host's own cost around plug-ins.
#include "platform/vst/audioeffectx.h"

#include <cstring>

namespace {

class Passthrough : public AudioEffectX {
 public:
  explicit Passthrough(audioMasterCallback host) : AudioEffectX(host, 1, 2) {
    setNumInputs(2);
    setNumOutputs(2);
    canProcessReplacing();
  }
  void processReplacing(float** in, float** out, VstInt32 frames) override {
    for (int c = 0; c < 2; ++c)
      if (in[c] != out[c]) std::memcpy(out[c], in[c], sizeof(float) * std::size_t(frames));
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
  if (!host) return nullptr;
  return (new Passthrough(host))->getAeffect();
}
