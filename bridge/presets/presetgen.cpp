// korvex_presetgen: writes the looper's preset "vantor.dm2" with the bridge's own
// settings-file writer, and the picture of the DM2 that shows what each control does.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bridge/mapping/settingsfile.h"
#include "bridge/presets/dm2picture.h"
#include "bridge/presets/vantorpreset.h"

namespace {

const char* const kUsage =
    "Usage: korvex_presetgen [--picture FILE.svg] FILE.dm2\n"
    "\n"
    "Writes the bridge's preset that plays the looper from the DM2 (vantor.dm2) to\n"
    "FILE.dm2, and with --picture a drawing of the DM2 with what each control does in\n"
    "the looper. Both are made from the same mapping, built in code.\n"
    "\n"
    "Options:\n"
    "  --picture FILE.svg   also write the picture\n"
    "  -h, --help           show this text and exit\n";

}  // namespace

// Exits with 0 on success or help, 2 on a bad command line, and 1 when a file cannot be written.
int main(int argc, char** argv) {
  std::string file, picture;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // "--picture" as the last argument has no file after it, so it falls to the next branch and is
    // rejected as an unexpected argument.
    if (!std::strcmp(argv[i], "--picture") && i + 1 < argc) {
      picture = argv[++i];
    } else if (argv[i][0] == '-' || !file.empty()) {
      std::fprintf(stderr, "korvex_presetgen: unexpected argument '%s'\n\n%s", argv[i], kUsage);
      return 2;
    } else {
      file = argv[i];
    }
  }
  if (file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // The picture is drawn from live, the mapping the SettingsFile was built over, after the preset
  // is linked; it is written only once the .dm2 file has been saved.
  korvex::mapping_t live;
  korvex::SettingsFile settings(live);
  settings.link(korvex::vantorPreset());
  if (!settings.saveFile(file)) {
    std::fprintf(stderr, "korvex_presetgen: cannot write '%s'\n", file.c_str());
    return 1;
  }
  std::printf("wrote %s\n", file.c_str());
  if (!picture.empty()) {
    std::ofstream out(picture, std::ios::binary);
    out << korvex::dm2Picture(live);
    // Closing before the check makes a failure in the final flush show in the stream's state as
    // well.
    out.close();
    if (!out) {
      std::fprintf(stderr, "korvex_presetgen: cannot write '%s'\n", picture.c_str());
      return 1;
    }
    std::printf("wrote %s\n", picture.c_str());
  }
  return 0;
}
