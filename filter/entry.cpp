// The library's entry point. A host calls it once per instance with its callback and
// gets the effect record back, or null.
#include <new>

#include "filter/qvsweepfilter.h"

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback audioMaster) {
  // A host that does not answer the version query (or has no callback) gets no effect.
  if (!audioMaster || audioMaster(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
  auto* effect = new (std::nothrow) QvSweepFilter(audioMaster);
  return effect ? effect->getAeffect() : nullptr;
}

// Older hosts look for the same routine under the name "main".
extern "C" __attribute__((visibility("default"), alias("VSTPluginMain"))) AEffect* vstPluginMainAlias(
    audioMasterCallback audioMaster) __asm__("main");
