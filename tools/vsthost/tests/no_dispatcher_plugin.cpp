// A broken plug-in for the host's tests: its entry point hands out an effect record
// with the right magic number but no dispatcher to call.
#include <cstring>

#include "platform/vst/aeffect.h"

namespace {
AEffect g_effect;
}

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback) {
  std::memset(&g_effect, 0, sizeof g_effect);
  g_effect.magic = kEffectMagic;
  g_effect.numInputs = 2;
  g_effect.numOutputs = 2;
  return &g_effect;
}
