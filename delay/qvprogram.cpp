/*
 * Keeps up to ten plain values as relaxed atomics, so single values pass between threads without a
 * lock; indices outside 0..9 are dropped on set and read as 0.
 */
#include "delay/qvprogram.h"

#include "platform/vst/audioeffect.h"

QvProgramBasic::QvProgramBasic() {
  // Relaxed order suffices because each value is stored and loaded on its own, with no other data
  // ordered by it.
  for (auto& v : values) v.store(0.0f, std::memory_order_relaxed);
}

void QvProgramBasic::setValue(std::int32_t index, float value) {
  if (index < 0 || index >= kMaxValues) return;
  values[index].store(value, std::memory_order_relaxed);
}

float QvProgramBasic::getValue(std::int32_t index) const {
  if (index < 0 || index >= kMaxValues) return 0.0f;
  return values[index].load(std::memory_order_relaxed);
}

void QvProgramBasic::setName(const char* text) { vstCopyText(name, text, kMaxNameLength + 1); }
