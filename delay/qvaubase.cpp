/*
 * Implements the shared base of the effects: a list of programs that each hold one plain value per
 * parameter, mapping between the host's 0..1 values and those plain values according to the
 * parameter table's unit, and the texts for names, units and displays. setParameter and
 * getParameter both go through the program picked by curProgram. Audio runs per channel through
 * kernels, and any channel without a kernel is silenced. The property interface answers that
 * nothing is known and only records listeners; getParameterDisplay still asks it for a display
 * string and falls back to a formatted number.
 */
#include "delay/qvaubase.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Every program starts with each parameter at the table's default value and is named "Defaults",
// so the table must hold at least numParams entries.
QvAuBase::QvAuBase(audioMasterCallback audioMaster, VstInt32 numPrograms, const QvParameterInfo* table,
                   VstInt32 numParams)
    : AudioEffectX(audioMaster, numPrograms, numParams), parameterTable(table) {
  programs.reserve(static_cast<std::size_t>(numPrograms));
  for (VstInt32 p = 0; p < numPrograms; ++p) {
    auto prog = std::make_unique<QvProgramBasic>();
    for (VstInt32 i = 0; i < numParams; ++i) prog->setValue(i, table[i].defaultValue);
    prog->setName("Defaults");
    programs.push_back(std::move(prog));
  }
  curProgram.store(0, std::memory_order_relaxed);
}

QvAuBase::~QvAuBase() = default;

// ---- programs

void QvAuBase::setProgram(VstInt32 index) {
  // An out-of-range index is ignored and leaves the current program unchanged.
  if (index < 0 || index >= numPrograms) return;
  curProgram.store(index, std::memory_order_relaxed);
}

const QvProgram* QvAuBase::currentProgram() const {
  // With zero programs this answers null instead of indexing an empty list, and callers check for
  // that.
  if (programs.empty()) return nullptr;
  return program(curProgram.load(std::memory_order_relaxed));
}

void QvAuBase::setProgramName(char* name) {
  if (programs.empty()) return;
  program(getProgram())->setName(name);
}

void QvAuBase::getProgramName(char* name) {
  if (programs.empty()) {
    // The host's buffer still receives a text, an empty one, when there is no program.
    vstCopyText(name, "", QvProgram::kMaxNameLength + 1);
    return;
  }
  vstCopyText(name, program(getProgram())->getName(), QvProgram::kMaxNameLength + 1);
}

bool QvAuBase::getProgramNameIndexed(VstInt32 /*category*/, VstInt32 index, char* text) {
  // The category is ignored; only the index range decides whether a name is given.
  if (index < 0 || index >= numPrograms) return false;
  vstCopyText(text, program(index)->getName(), QvProgram::kMaxNameLength + 1);
  return true;
}

// ---- parameters

float QvAuBase::plainFromNormalised(const QvParameterInfo& info, float x) {
  double lo = info.minimum, hi = info.maximum;
  switch (info.unit) {
    case kQvUnitHertz:
      // Hertz values map logarithmically as lo·(hi/lo)^x, so lo must be above zero; for example lo
      // 20, hi 20000 and x 0.5 give 20·√1000 ≈ 632.5 Hz.
      return static_cast<float>(lo * std::pow(hi / lo, static_cast<double>(x)));
    case kQvUnitIndexed:
    case kQvUnitBeats:
      // Indexed and beat values round to the nearest whole step: lo 0, hi 4 and x 0.6 give
      // floor(2.4 + 0.5) = 2.
      return static_cast<float>(std::floor(lo + x * (hi - lo) + 0.5));
    default:
      return static_cast<float>(lo + x * (hi - lo));
  }
}

float QvAuBase::normalisedFromPlain(const QvParameterInfo& info, float v) {
  double lo = info.minimum, hi = info.maximum;
  // This is the inverse mapping without rounding, so a stepped value does not come back as it was
  // set: the 2 of 0..4 reads back as 0.5, not 0.6.
  if (info.unit == kQvUnitHertz) return static_cast<float>(std::log(v / lo) / std::log(hi / lo));
  return static_cast<float>((v - lo) / (hi - lo));
}

void QvAuBase::setParameter(VstInt32 index, float value) {
  if (!validParameter(index) || programs.empty()) return;
  // The value is converted and stored as a plain value in the current program at set time.
  program(getProgram())->setValue(index, plainFromNormalised(parameterTable[index], value));
}

float QvAuBase::getParameter(VstInt32 index) {
  if (!validParameter(index)) return 0.0f;
  return normalisedFromPlain(parameterTable[index], getPlainValue(index));
}

// Reads 0 when there is no program or the index is out of range.
float QvAuBase::getPlainValue(VstInt32 index) const {
  const QvProgram* prog = currentProgram();
  if (!validParameter(index) || !prog) return 0.0f;
  return prog->getValue(index);
}

void QvAuBase::getParameterName(VstInt32 index, char* text) {
  vstCopyText(text, validParameter(index) ? parameterTable[index].name : "", kMaxParameterNameLength + 1);
}

const char* QvAuBase::unitLabel(std::uint32_t unit) {
  switch (unit) {
    case kQvUnitPercent: return "%";
    case kQvUnitSeconds: return "seconds";
    case kQvUnitHertz: return "Hz";
    case kQvUnitCents: return "cents";
    case kQvUnitDecibels: return "dB";
    case kQvUnitPan: return "L/R";
    case kQvUnitBPM: return "BPM";
    case kQvUnitBeats: return "beats";
    case kQvUnitMilliseconds: return "ms";
    default: return "";
  }
}

void QvAuBase::getParameterLabel(VstInt32 index, char* text) {
  vstCopyText(text, validParameter(index) ? unitLabel(parameterTable[index].unit) : "", kMaxDisplayLength + 1);
}

void QvAuBase::formatNumber(float value, char* text) {
  double v = value;
  // Fewer decimals are shown as the value grows: 5 shows as "5.000", 123.456 as "123.5" and 2500
  // as "2500".
  const char* format = v < 10 ? "%.3f" : v < 100 ? "%.2f" : v < 1000 ? "%.1f" : "%.0f";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  vstCopyText(text, buf, kMaxDisplayLength + 1);
}

void QvAuBase::getParameterDisplay(VstInt32 index, char* text) {
  if (!validParameter(index)) {
    vstCopyText(text, "", kMaxDisplayLength + 1);
    return;
  }
  const QvParameterInfo& info = parameterTable[index];
  float v = getPlainValue(index);
  switch (info.unit) {
    case kQvUnitIndexed: {
      // Named steps would come from the value-string list; no list form is used by
      // this base, so indexed values show as numbers.
      void* strings = nullptr;
      GetParameterValueStrings(0, static_cast<std::uint32_t>(index), &strings);
      float2string(v, text, 8);
      return;
    }
    case kQvUnitBoolean:
      // Any nonzero plain value shows as On.
      vstCopyText(text, v == 0.0f ? "Off" : "On", kMaxDisplayLength + 1);
      return;
    default: {
      // The display text is asked for through the property interface. A returned string belongs to
      // the receiver, so it is released whether or not it fit.
      QvParameterStringFromValue request{index, nullptr, nullptr};
      if (GetProperty(kQvPropertyParameterStringFromValue, 0, 0, &request) == kQvNoErr && request.outString) {
        // The copy fails when the text with its terminator is longer than 24 bytes (kCopyLimit) or
        // longer than kMaxDisplayLength + 1.
        bool copied = request.outString->copyText(text, kMaxDisplayLength + 1);
        request.outString->release();
        if (copied) return;
        // A text too long to show: the number stands in for it.
      }
      // QvAuBase::GetProperty itself answers kQvInvalidProperty, and that also leads here.
      formatNumber(v, text);
      return;
    }
  }
}

// ---- audio

void QvAuBase::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
  // Nothing is written for a zero or negative frame count.
  if (sampleFrames <= 0) return;
  for (VstInt32 ch = 0; ch < cEffect.numOutputs; ++ch) {
    std::size_t k = static_cast<std::size_t>(ch);
    // A channel is processed only when a kernel exists for it and it has a matching input. Every
    // other output is zeroed so it never carries old samples.
    if (k < kernels.size() && kernels[k] && ch < cEffect.numInputs) {
      kernels[k]->process(inputs[ch], outputs[ch], sampleFrames);
    } else {
      std::memset(outputs[ch], 0, sizeof(float) * static_cast<std::size_t>(sampleFrames));
    }
  }
}

// ---- property interface: nothing is known at this level

QvStatus QvAuBase::GetParameterValueStrings(std::int32_t, std::uint32_t, void**) { return kQvInvalidParameter; }

QvStatus QvAuBase::GetProperty(std::uint32_t, std::int32_t, std::uint32_t, void*) { return kQvInvalidProperty; }

QvStatus QvAuBase::GetPropertyInfo(std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t*, bool*) {
  return kQvInvalidProperty;
}

QvStatus QvAuBase::SetProperty(std::uint32_t, std::int32_t, std::uint32_t, const void*, std::uint32_t) {
  return kQvInvalidProperty;
}

QvStatus QvAuBase::AddPropertyListener(std::uint32_t property, QvPropertyListenerProc proc, void* userData) {
  // Only records the listener. A repeated registration is kept as a separate entry.
  if (listeners.empty()) listeners.reserve(32);
  listeners.push_back({property, proc, userData});
  return kQvNoErr;
}

QvStatus QvAuBase::RemovePropertyListener(std::uint32_t property, QvPropertyListenerProc proc) {
  // The loop walks backwards so that an erase never shifts an entry that is still to be visited.
  // It removes each entry that matches both property and proc, whatever its userData, and succeeds
  // even when none match.
  for (std::size_t i = listeners.size(); i-- > 0;) {
    if (listeners[i].property == property && listeners[i].proc == proc)
      listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return kQvNoErr;
}

// Resetting does nothing at this level.
void QvAuBase::Reset(std::int32_t) {}
