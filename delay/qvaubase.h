// QvAuBase: the maker's base class between the kit's effect classes and an effect.
// It keeps the parameter values in programs, maps normalised host values to plain
// values by each parameter's unit, shows values as text, and offers a small property
// interface in the style of Audio Units with reference-counted CFString texts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "delay/cfstring.h"
#include "delay/qvprogram.h"
#include "platform/vst/audioeffectx.h"

using QvStatus = std::int32_t;
constexpr QvStatus kQvNoErr = 0;
constexpr QvStatus kQvInvalidParameter = -10878;
constexpr QvStatus kQvInvalidProperty = -10879;

// Unit codes of the Audio Unit parameter-unit list that select a mapping or a label.
enum QvParameterUnit : std::uint32_t {
  kQvUnitGeneric = 0,
  kQvUnitIndexed = 1,
  kQvUnitBoolean = 2,
  kQvUnitPercent = 3,
  kQvUnitSeconds = 4,
  kQvUnitHertz = 8,
  kQvUnitCents = 9,
  kQvUnitDecibels = 13,
  kQvUnitLinearGain = 14,
  kQvUnitPan = 18,
  kQvUnitBPM = 22,
  kQvUnitBeats = 23,
  kQvUnitMilliseconds = 24,
};

// Property codes.
enum QvPropertyID : std::uint32_t {
  kQvPropertyInPlaceProcessing = 29,
  kQvPropertyParameterStringFromValue = 33,
};

// The data of the string-from-value property: parameter, the value to name (null for
// the current one), and the answer, which the caller releases.
struct QvParameterStringFromValue {
  std::int32_t param;
  const float* value;
  CFString* outString;
};

// One entry of an effect's parameter table.
struct QvParameterInfo {
  const char* name;
  std::uint32_t unit;
  float minimum;
  float maximum;
  float defaultValue;
};

using QvPropertyListenerProc = void (*)(void* userData, void* unit, std::uint32_t property,
                                        std::int32_t scope, std::uint32_t element);

struct QvPropertyListener {
  std::uint32_t property;
  QvPropertyListenerProc proc;
  void* userData;
};

class QvAuBase : public AudioEffectX {
 public:
  static constexpr int kMaxParameterNameLength = 15;
  static constexpr int kMaxDisplayLength = 23;

  // Builds numPrograms programs, each with the table's defaults and the name
  // "Defaults"; the current program is 0. The table outlives the effect.
  QvAuBase(audioMasterCallback audioMaster, VstInt32 numPrograms, const QvParameterInfo* table,
           VstInt32 numParams);
  ~QvAuBase() override;

  // Programs. Numbers outside 0..numPrograms-1 are ignored.
  void setProgram(VstInt32 program) override;
  void setProgramName(char* name) override;
  void getProgramName(char* name) override;
  bool getProgramNameIndexed(VstInt32 category, VstInt32 index, char* text) override;

  // Parameters. An index outside the table: set does nothing, get answers 0, the
  // texts are empty.
  void setParameter(VstInt32 index, float value) override;
  float getParameter(VstInt32 index) override;
  void getParameterName(VstInt32 index, char* text) override;
  void getParameterLabel(VstInt32 index, char* text) override;
  void getParameterDisplay(VstInt32 index, char* text) override;
  bool canParameterBeAutomated(VstInt32 index) override { return validParameter(index); }
  VstInt32 canDo(char* /*text*/) override { return 0; }

  // The plain value of a parameter in the current program (0 outside the table).
  float getPlainValue(VstInt32 index) const;
  const QvProgram* currentProgram() const;

  // The label the base gives every parameter of this unit code ("" when none).
  static const char* unitLabel(std::uint32_t unit);
  // Normalised <-> plain by the entry's unit; the normalised value is not limited.
  static float plainFromNormalised(const QvParameterInfo& info, float normalised);
  static float normalisedFromPlain(const QvParameterInfo& info, float plain);
  // The number as the display prints it when no text is given for the value.
  static void formatNumber(float value, char* text);

  // Property interface, in the order of its slots.
  virtual QvStatus GetParameterValueStrings(std::int32_t scope, std::uint32_t param, void** outStrings);
  virtual QvStatus GetProperty(std::uint32_t property, std::int32_t scope, std::uint32_t element, void* data);
  virtual QvStatus GetPropertyInfo(std::uint32_t property, std::int32_t scope, std::uint32_t element,
                                   std::uint32_t* outSize, bool* outWritable);
  virtual QvStatus SetProperty(std::uint32_t property, std::int32_t scope, std::uint32_t element,
                               const void* data, std::uint32_t size);
  virtual QvStatus AddPropertyListener(std::uint32_t property, QvPropertyListenerProc proc, void* userData);
  virtual QvStatus RemovePropertyListener(std::uint32_t property, QvPropertyListenerProc proc);
  // Called when a scope is reset; this base keeps no per-scope state.
  virtual void Reset(std::int32_t scope);

  const std::vector<QvPropertyListener>& propertyListeners() const { return listeners; }

  // A per-channel processing kernel for the base's own block processing. Effects
  // that replace processReplacing, like the delay, keep none.
  class Kernel {
   public:
    virtual ~Kernel() = default;
    virtual void process(const float* in, float* out, VstInt32 frames) = 0;
  };

  // Runs kernel i on channel i; outputs without a kernel are silent.
  void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override;

 protected:
  bool validParameter(VstInt32 index) const { return index >= 0 && index < numParams; }
  QvProgram* program(VstInt32 index) const { return programs[static_cast<std::size_t>(index)].get(); }

  const QvParameterInfo* parameterTable;
  std::vector<std::unique_ptr<QvProgram>> programs;
  std::vector<std::unique_ptr<Kernel>> kernels;
  std::vector<QvPropertyListener> listeners;
};
