// A test effect plug-in: ten parameters with recognisable defaults that remember what
// the host sets, and a pass-through signal. The looper tests load it under the names
// of the looper's own plug-ins to see which parameters the looper sets, in which order,
// and which sound each instance processed.
//
// - With RIG_PROBE_LOG naming a file, every value set on parameters 0 to 9 is appended
//   to it as a line "SERIAL INDEX BITS" (BITS: the float's 32 bits in hex), so a test
//   sees every value given, bit for bit, in order, per instance.
// - Parameter 10 (read only) answers the instance's serial: 1 for the first instance
//   the process made, 2 for the next, ...
// - Parameter 11 (read only) answers the largest input magnitude the instance has
//   processed so far: which instance heard which deck.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/vst/audioeffectx.h"

namespace {

constexpr int kParams = 10;
constexpr int kSerialParam = 10;
constexpr int kPeakParam = 11;

std::atomic<int> instances{0};
std::mutex logMutex;

class ProbeEffect : public AudioEffectX {
 public:
  explicit ProbeEffect(audioMasterCallback master) : AudioEffectX(master, 1, kParams + 2) {
    for (int i = 0; i < kParams; ++i) values_[i] = 0.5f + 0.01f * static_cast<float>(i);
    setNumInputs(2);
    setNumOutputs(2);
    setUniqueID(vstFourCC('P', 'r', 'b', 'e'));
    canProcessReplacing();
  }
  void open() override { serial_ = ++instances; }
  void setParameter(VstInt32 index, float value) override {
    if (index < 0 || index >= kParams) return;
    values_[index] = value;
    if (const char* path = std::getenv("RIG_PROBE_LOG")) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      std::lock_guard<std::mutex> lock(logMutex);
      if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%d %d %08x\n", serial_.load(), index, bits);
        std::fclose(f);
      }
    }
  }
  float getParameter(VstInt32 index) override {
    if (index == kSerialParam) return static_cast<float>(serial_.load());
    if (index == kPeakParam) return peak_.load();
    return (index >= 0 && index < kParams) ? values_[index].load() : 0.0f;
  }
  void getParameterName(VstInt32 index, char* text) override {
    char name[] = "param 0";
    name[6] = static_cast<char>('0' + index % 10);
    vstCopyText(text, name, kVstMaxParamStrLen);
  }
  void processReplacing(float** in, float** out, VstInt32 frames) override {
    float peak = peak_.load(std::memory_order_relaxed);
    for (int c = 0; c < 2; ++c)
      for (VstInt32 i = 0; i < frames; ++i) {
        peak = std::fmax(peak, std::fabs(in[c][i]));
        out[c][i] = in[c][i];
      }
    peak_.store(peak, std::memory_order_relaxed);
  }

 private:
  std::atomic<float> values_[kParams];
  std::atomic<int> serial_{0};
  std::atomic<float> peak_{0.0f};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback master) {
  if (!master) return nullptr;
  return (new ProbeEffect(master))->getAeffect();
}
