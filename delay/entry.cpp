// The library's entry point. A host calls it once per instance with its callback and
// gets the effect record back, or null.
#include <new>

#include "delay/qvzellotap.h"

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback audioMaster) {
  // The version query is the only call the plug-in makes to its host; a host that
  // answers 0 (or has no callback) gets no effect.
  if (!audioMaster || audioMaster(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
  QvZellotap* effect = nullptr;
  try {
    effect = new QvZellotap(audioMaster);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the effect object cannot be created
  }
  if (!effect->hasLine()) {
    // Without its delay line the effect cannot do its job: no effect.
    delete effect;
    return nullptr;
  }
  return effect->getAeffect();
}

// Older hosts look for the same routine under the name "main".
extern "C" __attribute__((visibility("default"), alias("VSTPluginMain"))) AEffect* vstPluginMainAlias(
    audioMasterCallback audioMaster) __asm__("main");
