// A test effect plug-in that costs time: each process call busy-waits for a share of
// the real time its frames last (parameter 0, "Load": 0.57 takes 57 % of real time;
// the environment variable RIG_HEAVY_LOAD gives the value each new instance starts
// with). The sound passes through unchanged.
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/vst/audioeffectx.h"

namespace {

class HeavyUnit : public AudioEffectX {
 public:
  explicit HeavyUnit(audioMasterCallback host) : AudioEffectX(host, 1, 1) {
    setNumInputs(2);
    setNumOutputs(2);
    canProcessReplacing();
    setUniqueID(vstFourCC('h', 'v', 'y', 'u'));
    if (const char* load = std::getenv("RIG_HEAVY_LOAD")) load_ = static_cast<float>(std::atof(load));
  }
  void setParameter(VstInt32 index, float value) override {
    if (index == 0) load_ = value;
  }
  float getParameter(VstInt32 index) override { return index == 0 ? load_.load() : 0.f; }
  void getParameterName(VstInt32, char* text) override { vstCopyText(text, "Load", kVstMaxParamStrLen); }
  void processReplacing(float** in, float** out, VstInt32 frames) override {
    const double seconds = load_.load() * frames / getSampleRate();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until && load_.load() > 0.f) {
    }
    for (int c = 0; c < 2; ++c)
      for (VstInt32 i = 0; i < frames; ++i) out[c][i] = in[c][i];
  }

 private:
  std::atomic<float> load_{0.f};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
  if (!host || host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.f) == 0) return nullptr;
  return (new HeavyUnit(host))->getAeffect();
}
