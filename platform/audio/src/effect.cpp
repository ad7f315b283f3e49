// Effect units: VST 2 plug-ins loaded with dlopen, one plug-in instance per unit,
// processing the system's mix in place, in the order the units were added.

#include "platform/audio/src/internal.h"
#include "platform/vst/aeffect.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace rigaudio {

namespace {

using EntryFn = AEffect* (*)(audioMasterCallback);

// What the host tells a plug-in about itself: a 2.4 host, nothing else offered.
VstIntPtr hostCallback(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  switch (opcode) {
    case audioMasterVersion:
      return 2400;
    default:
      return 0;
  }
}

VstIntPtr dispatch(AEffect* e, VstInt32 op, VstInt32 index = 0, VstIntPtr value = 0,
                   void* ptr = nullptr, float opt = 0.f) {
  return e->dispatcher(e, op, index, value, ptr, opt);
}

}  // namespace

namespace {

// The reason of the calling thread's last failed plug-in load, for the user.
thread_local std::string tPluginError;

Result pluginFailed(std::string why) {
  tPluginError = std::move(why);
  return Result::PluginFailed;
}

}  // namespace

Result openPluginLibrary(const char* path, PluginLib& lib) {
  if (!path || !*path) return Result::InvalidParam;
  // Loading a plug-in runs its code: that is what the caller asks for by naming it.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return pluginFailed(why ? why : "the library could not be loaded");
  }
  void* entry = dlsym(h, "VSTPluginMain");
  if (!entry) entry = dlsym(h, "main");
  if (!entry) {
    dlclose(h);
    return pluginFailed("it has no plug-in entry point (VSTPluginMain or main)");
  }
  lib.lib = h;
  lib.entry = entry;
  lib.path = path;
  return Result::Ok;
}

void closePluginLibrary(PluginLib& lib) {
  if (lib.lib) dlclose(lib.lib);
  lib.lib = nullptr;
  lib.entry = nullptr;
}

Result instantiatePlugin(PluginLib& lib, int sampleRate, UnitImpl& unit) {
  auto entry = reinterpret_cast<EntryFn>(lib.entry);
  AEffect* e = entry ? entry(hostCallback) : nullptr;
  if (!e || e->magic != kEffectMagic || !e->dispatcher)
    return pluginFailed("its entry point gave no effect");
  if (!(e->flags & effFlagsCanReplacing) || !e->processReplacing || e->numOutputs < 1 ||
      e->numInputs < 0) {
    dispatch(e, effClose);
    return pluginFailed("the effect cannot process audio in place");
  }
  dispatch(e, effOpen);
  dispatch(e, effSetSampleRate, 0, 0, nullptr, float(sampleRate));
  dispatch(e, effSetBlockSize, 0, kMaxBlock);
  dispatch(e, effMainsChanged, 0, 1);
  unit.effect = e;
  // How long the unit may ring on after its input stops, for resting it: what the
  // plug-in reports (1: no tail at all), else a hold longer than any delay line here.
  const VstIntPtr tail = dispatch(e, effGetTailSize);
  if (tail > 1)
    unit.holdFrames = std::max<std::int64_t>(kMaxBlock, std::int64_t(tail));
  else if (tail == 1)
    unit.holdFrames = kMaxBlock;
  else
    unit.holdFrames = std::int64_t(kUnknownTailSeconds * double(sampleRate));
  unit.numIn = std::min(e->numInputs, 2);
  unit.numOut = std::min(e->numOutputs, 2);
  return Result::Ok;
}

void closeUnit(UnitImpl& unit) {
  if (!unit.effect) return;
  dispatch(unit.effect, effMainsChanged, 0, 0);
  dispatch(unit.effect, effClose);
  unit.effect = nullptr;
}

// Runs one unit over an interleaved stereo block, in place. A mono plug-in gets the
// left channel and its output goes to both.
void processUnit(UnitImpl& unit, float* interleaved, int frames, std::vector<float>* in,
                 std::vector<float>* out) {
  AEffect* e = unit.effect;
  // Plug-ins with more than two inputs or outputs get silent or ignored extras.
  float* ins[8];
  float* outs[8];
  static thread_local float spare[8][kMaxBlock];
  for (int j = 0; j < frames; ++j) {
    in[0][std::size_t(j)] = interleaved[2 * j];
    in[1][std::size_t(j)] = interleaved[2 * j + 1];
  }
  for (int c = 0; c < 8; ++c) {
    ins[c] = c < 2 ? in[c].data() : spare[c];
    outs[c] = c < 2 ? out[c].data() : spare[c];
  }
  for (int c = 2; c < std::min(e->numInputs, 8); ++c) std::memset(spare[c], 0, sizeof(float) * std::size_t(frames));
  if (e->numInputs > 8 || e->numOutputs > 8) return;
  e->processReplacing(e, ins, outs, frames);
  bool mono = unit.numOut == 1;
  for (int j = 0; j < frames; ++j) {
    interleaved[2 * j] = out[0][std::size_t(j)];
    interleaved[2 * j + 1] = mono ? out[0][std::size_t(j)] : out[1][std::size_t(j)];
  }
}

// ---------------------------------------------------------------------------------

const char* System::lastPluginError() { return tPluginError.c_str(); }

Result System::loadPlugin(const char* path, unsigned* handle) {
  tPluginError.clear();
  if (!handle) return Result::InvalidParam;
  auto* s = SystemImpl::of(this);
  auto lib = std::make_unique<PluginLib>();
  Result r = openPluginLibrary(path, *lib);
  if (!ok(r)) return r;
  // A library that gives no effect record is no plug-in: try one instance now.
  UnitImpl probe;
  r = instantiatePlugin(*lib, s->rate, probe);
  if (!ok(r)) {
    closePluginLibrary(*lib);
    return r;
  }
  closeUnit(probe);
  std::lock_guard<StateMutex> lk(s->state);
  lib->handle = s->nextPluginHandle++;
  *handle = lib->handle;
  s->plugins.push_back(std::move(lib));
  return Result::Ok;
}

Result System::createEffect(unsigned pluginHandle, EffectUnit** unit) {
  if (!unit) return Result::InvalidParam;
  auto* s = SystemImpl::of(this);
  PluginLib* lib = nullptr;
  {
    std::lock_guard<StateMutex> lk(s->state);
    for (auto& p : s->plugins)
      if (p->handle == pluginHandle) lib = p.get();
  }
  if (!lib) return Result::InvalidHandle;
  auto u = std::make_unique<UnitImpl>();
  u->system = s;
  u->pluginHandle = pluginHandle;
  Result r = instantiatePlugin(*lib, s->rate, *u);
  if (!ok(r)) return r;
  std::lock_guard<StateMutex> lk(s->state);
  *unit = u.get();
  s->units.push_back(std::move(u));
  return Result::Ok;
}

Result System::addEffect(EffectUnit* unit) {
  if (!unit) return Result::InvalidParam;
  auto* s = SystemImpl::of(this);
  auto* u = static_cast<UnitImpl*>(unit);
  if (u->system != s) return Result::InvalidParam;
  std::lock_guard<StateMutex> lk(s->state);
  if (u->added) return Result::Ok;
  u->added = true;
  s->chain.push_back(u);
  return Result::Ok;
}

Result System::unloadPlugin(unsigned handle) {
  auto* s = SystemImpl::of(this);
  std::unique_ptr<PluginLib> lib;
  {
    std::lock_guard<StateMutex> lk(s->state);
    auto it = std::find_if(s->plugins.begin(), s->plugins.end(),
                           [&](const std::unique_ptr<PluginLib>& p) { return p->handle == handle; });
    if (it == s->plugins.end()) return Result::InvalidHandle;
    lib = std::move(*it);
    s->plugins.erase(it);
  }
  for (;;) {
    UnitImpl* victim = nullptr;
    {
      std::lock_guard<StateMutex> lk(s->state);
      for (auto& u : s->units)
        if (u->pluginHandle == handle) victim = u.get();
    }
    if (!victim) break;
    victim->release();
  }
  closePluginLibrary(*lib);
  return Result::Ok;
}

// ---------------------------------------------------------------------------------

namespace {
UnitImpl* unitOf(const EffectUnit* u) { return const_cast<UnitImpl*>(static_cast<const UnitImpl*>(u)); }
}  // namespace

Result EffectUnit::getNumParameters(int* count) const {
  if (!count) return Result::InvalidParam;
  UnitImpl* u = unitOf(this);
  if (!u->effect) return Result::InvalidHandle;
  *count = u->effect->numParams;
  return Result::Ok;
}

Result EffectUnit::getParameterInfo(int index, char* name, int nameSize, char* label, int labelSize,
                                    char* description, int descriptionSize, float* minimum,
                                    float* maximum) const {
  UnitImpl* u = unitOf(this);
  if (!u->effect) return Result::InvalidHandle;
  if (index < 0 || index >= u->effect->numParams) return Result::InvalidParam;
  // Plug-ins commonly write more than the interface's 8 characters: give them room.
  char n[256] = {}, l[256] = {};
  dispatch(u->effect, effGetParamName, index, 0, n);
  dispatch(u->effect, effGetParamLabel, index, 0, l);
  n[255] = l[255] = '\0';
  auto put = [](const char* src, char* dst, int size) {
    if (!dst || size <= 0) return;
    std::size_t len = std::min(std::strlen(src), std::size_t(size - 1));
    std::memcpy(dst, src, len);
    dst[len] = '\0';
  };
  put(n, name, nameSize);
  put(l, label, labelSize);
  put(n, description, descriptionSize);
  if (minimum) *minimum = 0.f;
  if (maximum) *maximum = 1.f;
  return Result::Ok;
}

Result EffectUnit::setParameter(int index, float value) {
  UnitImpl* u = unitOf(this);
  if (!u->effect) return Result::InvalidHandle;
  // Values are normalised (0 .. 1 is the parameter's range) but are passed on as
  // given: callers may go a little beyond the range and the plug-in decides what that
  // means. Only values that are no number at all are refused.
  if (index < 0 || index >= u->effect->numParams || !std::isfinite(value))
    return Result::InvalidParam;
  // The plug-in interface allows parameter changes from any thread.
  u->effect->setParameter(u->effect, index, value);
  return Result::Ok;
}

Result EffectUnit::getParameter(int index, float* value) const {
  UnitImpl* u = unitOf(this);
  if (!value) return Result::InvalidParam;
  if (!u->effect) return Result::InvalidHandle;
  if (index < 0 || index >= u->effect->numParams) return Result::InvalidParam;
  *value = u->effect->getParameter(u->effect, index);
  return Result::Ok;
}

Result EffectUnit::setActive(bool active) {
  UnitImpl* u = unitOf(this);
  if (!u->effect) return Result::InvalidHandle;
  u->active.store(active);
  return Result::Ok;
}

Result EffectUnit::getActive(bool* active) const {
  if (!active) return Result::InvalidParam;
  *active = unitOf(this)->active.load();
  return Result::Ok;
}

Result EffectUnit::release() {
  UnitImpl* u = unitOf(this);
  SystemImpl* s = u->system;
  std::unique_ptr<UnitImpl> owned;
  {
    std::lock_guard<StateMutex> lk(s->state);   // the mixer is not inside the unit now
    s->removeFromChains(u);
    auto it = std::find_if(s->units.begin(), s->units.end(),
                           [&](const std::unique_ptr<UnitImpl>& p) { return p.get() == u; });
    if (it == s->units.end()) return Result::InvalidHandle;
    owned = std::move(*it);
    s->units.erase(it);
  }
  closeUnit(*owned);
  return Result::Ok;
}

}  // namespace rigaudio
