// Shared set-up for korvex's benchmarks: private registry and device folders, and a
// served virtual controller with a stored calibration, so the processing pass reads
// and writes a real (socket-served) device.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bridge/ui/engine.h"
#include "bridge/ui/tests/virtual_controller.h"

namespace benchsetup {

inline std::string privateFolders() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
  std::string root = ::mkdtemp(pattern.data());
  ::setenv("RIG_REGISTRY_DIR", (root + "/registry").c_str(), 1);
  ::setenv("RIG_DM2_DIR", (root + "/dm2").c_str(), 1);
  ::setenv("RIG_RUNTIME_DIR", root.c_str(), 1);
  return root;
}

// An engine with the default mapping, an unopened port and, when asked, the virtual
// controller (which must outlive it).
inline void buildEngine(korvex::EngineContext& ctx, bool withController) {
  korvex::resetMapping(ctx.mapping);
  korvex::resolveMapping(ctx.mapping);
  ctx.midi = std::make_unique<korvex::MidiPort>();
  if (withController) ctx.controller = std::make_unique<DM2Device>();
}

}  // namespace benchsetup
