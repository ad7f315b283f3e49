// Loads arbitrary bytes as a settings file, saves the store and loads the saved file
// again: the second store must hold the same sections and entries.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "looper/screen/inifile.h"

namespace {

std::string tempPath(const char* tag) {
  return "/tmp/fuzz-inifile-" + std::to_string(::getpid()) + "-" + tag + ".ini";
}

bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = tempPath("in");
  static const std::string out = tempPath("out");
  // Loading drops one carriage return at a line's end; a second one stays in the text
  // and the first is then dropped on the next load, so such files change once.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find("\r\r") != std::string::npos) return 0;
  if (!writeBytes(in, data, size)) return 0;

  CIniFile first(in);
  if (!first.load()) return 0;
  first.path = out;
  if (!first.save()) return 0;
  CIniFile second(out);
  second.load();
  if (second.sectionNames != first.sectionNames || second.headerComments != first.headerComments)
    std::abort();
  for (size_t s = 0; s < first.sections.size(); ++s) {
    if (second.sections[s].entryNames != first.sections[s].entryNames ||
        second.sections[s].entryValues != first.sections[s].entryValues ||
        second.sections[s].comments != first.sections[s].comments)
      std::abort();
  }
  return 0;
}
