// The built filter library, loaded and opened as a host does, for the tests.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/vst/aeffect.h"

namespace filtertest {

// Stub host callback: the plug-in gets 2400 when it asks for the host's version and 0 for every
// other request.
inline VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

class LoadedFilter {
 public:
  // Each failure step returns early and leaves e null, so tests must check e before use. Open,
  // sample rate, block size, then mains on: that order readies the plug-in before any processing
  // call.
  explicit LoadedFilter(float rate = 44100.f, int block = 512) : block_(block) {
    lib_ = dlopen(FILTER_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    auto entry = reinterpret_cast<VstPluginMainProc>(dlsym(lib_, "VSTPluginMain"));
    e = entry ? entry(host) : nullptr;
    if (!e) return;
    call(effOpen);
    call(effSetSampleRate, 0, 0, nullptr, rate);
    call(effSetBlockSize, 0, block);
    call(effMainsChanged, 0, 1);
  }
  // Undoes the constructor in reverse: mains off and close only if a plug-in was created, then the
  // library is unloaded once none of its code will be called again.
  ~LoadedFilter() {
    if (e) {
      call(effMainsChanged, 0, 0);
      call(effClose);
    }
    if (lib_) dlclose(lib_);
  }
  // Copies are refused; two owners would close the plug-in and unload the library twice.
  LoadedFilter(const LoadedFilter&) = delete;
  LoadedFilter& operator=(const LoadedFilter&) = delete;

  // Forwards to the plug-in's dispatcher; e must be non-null.
  VstIntPtr call(VstInt32 op, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.f) {
    return e->dispatcher(e, op, index, value, ptr, opt);
  }
  void set(int index, float value) { e->setParameter(e, index, value); }

  // Runs a stereo signal (both channels the same) through the replacing call in
  // host-sized blocks; gives the left output.
  std::vector<float> run(const std::vector<float>& in) {
    std::vector<float> l(in), r(in), out(in.size());
    std::vector<float> outR(in.size());
    // Never passes more than block_ frames per call: 1500 frames with block 512 go as 512, 512 and
    // 476.
    for (size_t at = 0; at < in.size(); at += size_t(block_)) {
      const int n = int(std::min(in.size() - at, size_t(block_)));
      float* ins[2] = {l.data() + at, r.data() + at};
      float* outs[2] = {out.data() + at, outR.data() + at};
      e->processReplacing(e, ins, outs, n);
    }
    return out;
  }

  // Public so tests can read the plug-in's fields and call its entry points directly.
  AEffect* e = nullptr;

 private:
  void* lib_ = nullptr;
  int block_;
};

// Starts at phase 0: sample i is amplitude × sin(2π × hz × i / rate).
inline std::vector<float> sine(double hz, int frames, double rate = 44100.0, double amplitude = 0.5) {
  std::vector<float> s(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) s[size_t(i)] = float(amplitude * std::sin(2.0 * M_PI * hz * i / rate));
  return s;
}

// Covers [from, to); needs from < to <= v.size().
inline double rms(const std::vector<float>& v, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / double(to - from));
}

// Amplitude ratio to decibels: 0.5 gives about -6.02, 1 gives 0.
inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace filtertest
