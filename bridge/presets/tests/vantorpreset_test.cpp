// The looper's preset as files: the committed file and picture are what the generator
// makes from the mapping in code, and the file loads back to that mapping. What the
// controls send is played in vantorpreset_play_test.cpp.
#include "bridge/presets/vantorpreset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/mapping/settingsfile.h"
#include "bridge/presets/dm2picture.h"

using namespace korvex;

namespace {

// Reads the file in binary, so the comparisons below match byte for byte, line endings included.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Error output is merged into the returned text, so failure messages reach the assertions.
// `status` is the raw wait status from pclose, which is why callers compare it to 0 or unpack it
// with WEXITSTATUS. If popen fails, `status` keeps its old value, and callers preset it to -1.
std::string run(const std::string& cmd, int& status) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

const std::string kFile = std::string(PRESET_DIR) + "/vantor.dm2";
const std::string kPicture = std::string(PRESET_DIR) + "/vantor-dm2.svg";

}  // namespace

TEST(VantorPreset, TheCommittedFileAndPictureAreWhatTheGeneratorWrites) {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvex-preset-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of `pattern`.
  std::string dir = ::mkdtemp(pattern.data());
  int status = -1;
  // The paths are single-quoted for the shell that popen runs.
  std::string out = run(std::string(PRESETGEN) + " --picture '" + dir + "/p.svg' '" + dir + "/v.dm2'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(slurp(dir + "/v.dm2"), slurp(kFile))
      << "vantor.dm2 is out of date: run korvex_presetgen --picture bridge/presets/vantor-dm2.svg "
         "bridge/presets/vantor.dm2";
  EXPECT_EQ(slurp(dir + "/p.svg"), slurp(kPicture)) << "vantor-dm2.svg is out of date";
  std::filesystem::remove_all(dir);

  EXPECT_EQ(slurp(kFile), writeMappingText(vantorPreset()));
  // With --noout, xmllint prints nothing for well-formed files, so an empty output and status 0
  // mean both files parse.
  out = run(std::string(XMLLINT) + " --noout '" + kFile + "' '" + kPicture + "'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST(VantorPreset, LoadsBackToTheMappingInCode) {
  mapping_t live;
  SettingsFile file(live);
  std::string error;
  // The test stops here on a failed load, because the comparison below would mean nothing.
  ASSERT_TRUE(file.loadFile(kFile, error)) << error;
  EXPECT_TRUE(mappingEqual(live, vantorPreset()));
  EXPECT_FALSE(file.modified());
}

TEST(VantorPreset, GeneratorHelpAndMistakes) {
  int status = -1;
  std::string out = run(std::string(PRESETGEN) + " --help", status);
  // The generator exits 0 for --help, 2 without arguments and 1 when it cannot write.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("Usage: korvex_presetgen"), std::string::npos);
  out = run(std::string(PRESETGEN), status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  out = run(std::string(PRESETGEN) + " /no/such/folder/v.dm2", status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("cannot write '/no/such/folder/v.dm2'"), std::string::npos) << out;
}
