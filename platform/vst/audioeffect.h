// AudioEffect: the kit's base class of a VST 2 effect. It owns the effect record handed
// to the host, routes the record's C entry points to virtual operations, and answers
// the basic dispatcher opcodes; everything a plug-in does not override answers
// neutrally (0, false, nothing done).
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/vst/aeffect.h"

// Copies at most maxLen - 1 characters of src into dst and always ends it.
// A maxLen of 0 or less leaves dst untouched.
void vstCopyText(char* dst, const char* src, VstInt32 maxLen);

class AudioEffect {
 public:
  // Defaults until the host says otherwise: 44100 Hz, blocks of 1024 frames, one input
  // and one output.
  AudioEffect(audioMasterCallback audioMaster, VstInt32 numPrograms, VstInt32 numParams);
  virtual ~AudioEffect();

  AudioEffect(const AudioEffect&) = delete;
  AudioEffect& operator=(const AudioEffect&) = delete;

  // The record the host drives; its object field points back at this instance.
  AEffect* getAeffect() { return &cEffect; }

  virtual VstIntPtr dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                               float opt);

  // Lifecycle.
  virtual void open() {}
  virtual void close() {}
  virtual void suspend() {}
  virtual void resume() {}

  // Programs. The dispatcher passes only program numbers inside 0..numPrograms-1.
  virtual void setProgram(VstInt32 program) { curProgram.store(program, std::memory_order_relaxed); }
  virtual VstInt32 getProgram() { return curProgram.load(std::memory_order_relaxed); }
  virtual void setProgramName(char* /*name*/) {}
  virtual void getProgramName(char* name) { vstCopyText(name, "", kVstMaxProgNameLen); }

  // Parameters, by index, with normalised values.
  virtual void setParameter(VstInt32 /*index*/, float /*value*/) {}
  virtual float getParameter(VstInt32 /*index*/) { return 0.0f; }
  virtual void getParameterLabel(VstInt32 /*index*/, char* label) { vstCopyText(label, "", kVstMaxParamStrLen); }
  virtual void getParameterDisplay(VstInt32 /*index*/, char* text) { vstCopyText(text, "", kVstMaxParamStrLen); }
  virtual void getParameterName(VstInt32 /*index*/, char* text) { vstCopyText(text, "", kVstMaxParamStrLen); }

  // Stream settings.
  virtual void setSampleRate(float sampleRate) { this->sampleRate.store(sampleRate, std::memory_order_relaxed); }
  virtual void setBlockSize(VstInt32 blockSize) { this->blockSize.store(blockSize, std::memory_order_relaxed); }
  float getSampleRate() const { return sampleRate.load(std::memory_order_relaxed); }
  VstInt32 getBlockSize() const { return blockSize.load(std::memory_order_relaxed); }

  // Chunks (opaque program data); this kit offers none by default.
  virtual VstInt32 getChunk(void** /*data*/, bool /*isPreset*/) { return 0; }
  virtual VstInt32 setChunk(void* /*data*/, VstInt32 /*byteSize*/, bool /*isPreset*/) { return 0; }

  // Audio. process is the old accumulating call (adds to the outputs); the default
  // does nothing. processReplacing overwrites the outputs.
  virtual void process(float** /*inputs*/, float** /*outputs*/, VstInt32 /*sampleFrames*/) {}
  virtual void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) = 0;
  virtual void processDoubleReplacing(double** /*inputs*/, double** /*outputs*/, VstInt32 /*sampleFrames*/) {}

  // Asks the host for its version; 0 when there is no host.
  virtual VstInt32 getMasterVersion();

  // Record set-up helpers for the constructor of an effect.
  void setUniqueID(VstInt32 id) { cEffect.uniqueID = id; }
  void setNumInputs(VstInt32 n) { cEffect.numInputs = n; }
  void setNumOutputs(VstInt32 n) { cEffect.numOutputs = n; }
  void setInitialDelay(VstInt32 frames) { cEffect.initialDelay = frames; }
  void canProcessReplacing(bool state = true) { setFlag(effFlagsCanReplacing, state); }
  void canDoubleReplacing(bool state = true) { setFlag(effFlagsCanDoubleReplacing, state); }
  void programsAreChunks(bool state = true) { setFlag(effFlagsProgramChunks, state); }
  void isSynth(bool state = true) { setFlag(effFlagsIsSynth, state); }
  void noTail(bool state = true) { setFlag(effFlagsNoSoundInStop, state); }

  // Text helpers for displays. float2string writes value in at most maxLen - 1
  // characters: as many decimals (up to 6) as fit, then exponent form, always ended.
  static void float2string(float value, char* text, VstInt32 maxLen);
  static void int2string(VstInt32 value, char* text, VstInt32 maxLen);

 protected:
  void setFlag(VstInt32 flag, bool state);
  VstIntPtr callHost(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                     float opt = 0.0f);

  audioMasterCallback audioMaster;
  AEffect cEffect{};
  std::atomic<float> sampleRate{44100.0f};
  std::atomic<VstInt32> blockSize{1024};
  VstInt32 numPrograms;
  VstInt32 numParams;
  // Written by the host's control thread, read by its audio thread: one whole word.
  std::atomic<VstInt32> curProgram{0};

 private:
  // The C entry points stored in the record; each finds the instance via object.
  static VstIntPtr dispatchEffectClass(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                       void* ptr, float opt);
  static void processClass(AEffect* e, float** inputs, float** outputs, VstInt32 sampleFrames);
  static void processClassReplacing(AEffect* e, float** inputs, float** outputs, VstInt32 sampleFrames);
  static void processClassDoubleReplacing(AEffect* e, double** inputs, double** outputs,
                                          VstInt32 sampleFrames);
  static void setParameterClass(AEffect* e, VstInt32 index, float value);
  static float getParameterClass(AEffect* e, VstInt32 index);
};
