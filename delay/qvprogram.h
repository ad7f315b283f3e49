// A program: one named set of plain parameter values. The effect keeps several and
// works on the current one.
#pragma once

#include <atomic>
#include <cstdint>

class QvProgram {
 public:
  virtual ~QvProgram() = default;
  // Index outside the program's values: set does nothing, get answers 0.
  virtual void setValue(std::int32_t index, float value) = 0;
  virtual float getValue(std::int32_t index) const = 0;
  // Copies at most kMaxNameLength characters and always ends the name.
  virtual void setName(const char* name) = 0;
  virtual const char* getName() const = 0;

  static constexpr int kMaxNameLength = 31;
};

class QvProgramBasic : public QvProgram {
 public:
  static constexpr int kMaxValues = 10;

  QvProgramBasic();
  void setValue(std::int32_t index, float value) override;
  float getValue(std::int32_t index) const override;
  void setName(const char* name) override;
  const char* getName() const override { return name; }

 private:
  // Each value is written by the host's control thread and read whole, once per
  // block, by its audio thread.
  std::atomic<float> values[kMaxValues];
  char name[kMaxNameLength + 1] = {};
};
