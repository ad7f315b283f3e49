/*
 * Wraps a C++ effect object in the AEffect record a VST 2 host drives. The constructor fills the
 * record with static entry points and a back-pointer in object. Each entry point casts object back
 * to the instance and calls the matching virtual, and dispatcher turns opcodes into those same
 * virtual calls. Text results go through vstCopyText, so every buffer stays bounded and ended.
 */
#include "platform/vst/audioeffect.h"

#include <cmath>
#include <cstdio>
#include <cstring>

void vstCopyText(char* dst, const char* src, VstInt32 maxLen) {
  // Nothing is written when there is no room even for the terminator; a null source counts as
  // empty.
  if (!dst || maxLen <= 0) return;
  if (!src) src = "";
  std::size_t n = std::strlen(src);
  // With maxLen 5 and "abcdefghij", limit is 4: four characters are copied, dst[4] becomes the
  // terminator and the bytes past it are left alone.
  std::size_t limit = static_cast<std::size_t>(maxLen) - 1;
  if (n > limit) n = limit;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

AudioEffect::AudioEffect(audioMasterCallback audioMaster, VstInt32 numPrograms, VstInt32 numParams)
    : audioMaster(audioMaster), numPrograms(numPrograms), numParams(numParams) {
  cEffect.magic = kEffectMagic;
  cEffect.dispatcher = dispatchEffectClass;
  cEffect.process = processClass;
  cEffect.setParameter = setParameterClass;
  cEffect.getParameter = getParameterClass;
  cEffect.numPrograms = numPrograms;
  cEffect.numParams = numParams;
  cEffect.numInputs = 1;
  cEffect.numOutputs = 1;
  cEffect.flags = 0;
  cEffect.initialDelay = 0;
  cEffect.ioRatio = 1.0f;
  // The static entry points reach this instance only through this back-pointer, so it must stay
  // set for as long as the host holds the record.
  cEffect.object = this;
  cEffect.user = nullptr;
  cEffect.uniqueID = 0;
  cEffect.version = 1;
  cEffect.processReplacing = processClassReplacing;
  cEffect.processDoubleReplacing = processClassDoubleReplacing;
}

AudioEffect::~AudioEffect() = default;

VstIntPtr AudioEffect::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
  char* text = static_cast<char*>(ptr);
  switch (opcode) {
    case effOpen:
      open();
      return 0;
    case effClose:
      // The host lets go of the record: the instance ends here.
      close();
      // Nothing after this line may touch a member, and the instance must have been created with
      // new for this delete to be valid.
      delete this;
      return 0;
    case effSetProgram:
      // The range check runs on the full VstIntPtr before narrowing, so with three programs a
      // value such as 1000 is dropped and the current program stays as it was.
      if (value >= 0 && value < numPrograms) setProgram(static_cast<VstInt32>(value));
      return 0;
    case effGetProgram:
      return getProgram();
    case effSetProgramName:
      if (text) setProgramName(text);
      return 0;
    case effGetProgramName:
      if (text) getProgramName(text);
      return 0;
    case effGetParamLabel:
      if (text) getParameterLabel(index, text);
      return 0;
    case effGetParamDisplay:
      if (text) getParameterDisplay(index, text);
      return 0;
    case effGetParamName:
      if (text) getParameterName(index, text);
      return 0;
    case effSetSampleRate:
      setSampleRate(opt);
      return 0;
    case effSetBlockSize:
      setBlockSize(static_cast<VstInt32>(value));
      return 0;
    case effMainsChanged:
      if (value)
        resume();
      else
        suspend();
      return 0;
    case effIdentify:
      return vstFourCC('N', 'v', 'E', 'f');
    case effGetChunk:
      // ptr is where getChunk stores the address of its data, so getChunk is only called when ptr
      // is present; a nonzero index is passed on as isPreset.
      return ptr ? getChunk(static_cast<void**>(ptr), index != 0) : 0;
    case effSetChunk:
      return setChunk(ptr, static_cast<VstInt32>(value), index != 0);
    default:
      return 0;
  }
}

VstInt32 AudioEffect::getMasterVersion() { return static_cast<VstInt32>(callHost(audioMasterVersion)); }

VstIntPtr AudioEffect::callHost(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
  // Without a host callback every query answers 0, which getMasterVersion passes on unchanged.
  if (!audioMaster) return 0;
  return audioMaster(&cEffect, opcode, index, value, ptr, opt);
}

void AudioEffect::setFlag(VstInt32 flag, bool state) {
  if (state)
    cEffect.flags |= flag;
  else
    cEffect.flags &= ~flag;
}

void AudioEffect::float2string(float value, char* text, VstInt32 maxLen) {
  if (!text || maxLen <= 0) return;
  char buf[64];
  if (!std::isfinite(value)) {
    std::snprintf(buf, sizeof buf, "%s", std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"));
    vstCopyText(text, buf, maxLen);
    return;
  }
  // As many decimals as fit, from 6 down to 0.
  for (int decimals = 6; decimals >= 0; --decimals) {
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
    // n is the full length snprintf wanted, and it must be below maxLen to leave room for the
    // terminator. For 1234.5f and maxLen 8, "1234.500000" (11) and the shorter forms fail down to
    // two decimals, and "1234.50" (7) is kept.
    if (n >= 0 && n < maxLen) {
      vstCopyText(text, buf, maxLen);
      return;
    }
  }
  // Too large for fixed notation: exponent form with as much precision as fits.
  for (int decimals = 3; decimals >= 0; --decimals) {
    int n = std::snprintf(buf, sizeof buf, "%.*e", decimals, static_cast<double>(value));
    // For 123456789.0f and maxLen 8, no fixed form fits, since it needs nine digits even with no
    // decimals. "1.235e+08" (9) and "1.23e+08" (8) fail, and "1.2e+08" (7) is kept.
    if (n >= 0 && n < maxLen) {
      vstCopyText(text, buf, maxLen);
      return;
    }
  }
  // buf still holds the zero-decimal exponent form, which vstCopyText cuts to maxLen - 1
  // characters.
  vstCopyText(text, buf, maxLen);  // cut, still ended
}

void AudioEffect::int2string(VstInt32 value, char* text, VstInt32 maxLen) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  vstCopyText(text, buf, maxLen);
}

VstIntPtr AudioEffect::dispatchEffectClass(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                           void* ptr, float opt) {
  auto* fx = static_cast<AudioEffect*>(e->object);
  return fx ? fx->dispatcher(opcode, index, value, ptr, opt) : 0;
}

void AudioEffect::processClass(AEffect* e, float** inputs, float** outputs, VstInt32 sampleFrames) {
  static_cast<AudioEffect*>(e->object)->process(inputs, outputs, sampleFrames);
}

void AudioEffect::processClassReplacing(AEffect* e, float** inputs, float** outputs, VstInt32 sampleFrames) {
  static_cast<AudioEffect*>(e->object)->processReplacing(inputs, outputs, sampleFrames);
}

void AudioEffect::processClassDoubleReplacing(AEffect* e, double** inputs, double** outputs,
                                              VstInt32 sampleFrames) {
  static_cast<AudioEffect*>(e->object)->processDoubleReplacing(inputs, outputs, sampleFrames);
}

void AudioEffect::setParameterClass(AEffect* e, VstInt32 index, float value) {
  static_cast<AudioEffect*>(e->object)->setParameter(index, value);
}

float AudioEffect::getParameterClass(AEffect* e, VstInt32 index) {
  return static_cast<AudioEffect*>(e->object)->getParameter(index);
}
