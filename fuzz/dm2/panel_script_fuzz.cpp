// The virtual DM2's script parser on any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/dm2-panel/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<panel::Step> steps;
  std::string error;
  if (panel::parseScript(text, steps, &error)) {
    for (const panel::Step& step : steps)
      if (step.line < 1 || step.op.empty()) __builtin_trap();
  } else if (error.rfind("line ", 0) != 0) {
    __builtin_trap();  // every refusal names its line
  }
  return 0;
}
