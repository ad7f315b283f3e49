// audiotool run as a program: its listings and renders, read back from its output.

#include "platform/audio/tests/fixtures.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using fixtures::TempDir;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs audiotool with the arguments (each single-quoted) and collects its standard
// output and error. `shellPrefix` runs before it in the same shell (limits, traps).
ToolRun audiotool(const std::vector<std::string>& args, const std::string& shellPrefix = "") {
  std::string cmd = shellPrefix + AUDIOTOOL_PATH;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<short> readWav(const std::string& path, int* channels = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<short> s(std::size_t(info.frames) * std::size_t(info.channels));
  sf_readf_short(f, s.data(), info.frames);
  sf_close(f);
  if (channels) *channels = info.channels;
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The names in a folder: a failed render leaves no temporary file behind.
std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> all;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) all.push_back(e.path().filename().string());
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

TEST(Audiotool, MarkersListsIndexNameBytesFrames) {
  TempDir dir;
  std::string wav = dir.file("m.wav");
  fixtures::writeWav16(wav, fixtures::ramp(3000), 2, 44100, {{2000, "verse", 1}, {500, "intro", 2}, {2500, "", 3}});
  ToolRun r = audiotool({"markers", wav});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0\tverse\t8000\t2000\n1\tintro\t2000\t500\n2\t\t10000\t2500\n");
}

// Labels are free text: a tab, line break or backslash in one must not break the
// one-line, tab-separated listing.
TEST(Audiotool, MarkersEscapeTabsAndLineBreaksInLabels) {
  TempDir dir;
  std::string wav = dir.file("m.wav");
  fixtures::writeWav16(wav, fixtures::ramp(3000), 2, 44100,
                       {{100, "a\tb", 1}, {200, "two\nlines\r", 2}, {300, "back\\slash", 3}});
  ToolRun r = audiotool({"markers", wav});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0\ta\\tb\t400\t100\n1\ttwo\\nlines\\r\t800\t200\n2\tback\\\\slash\t1200\t300\n");
}

TEST(Audiotool, RenderFollowsThePlan) {
  TempDir dir;
  std::string wav = dir.file("r.wav");
  fixtures::writeWav16(wav, fixtures::ramp(4000), 2, 44100);
  std::string out = dir.file("out.wav");
  ToolRun r = audiotool({"render", wav, out, "--loop", "1000f:1500f", "--duration", "2000f"});
  ASSERT_EQ(r.status, 0) << r.out;
  int ch = 0;
  std::vector<short> s = readWav(out, &ch);
  ASSERT_EQ(ch, 2);
  ASSERT_EQ(s.size(), 4000u);
  // From the start to the loop end, then the loop for ever.
  for (int i = 0; i < 2000; ++i) {
    int want = i < 1500 ? i : 1000 + (i - 1500) % 500;
    ASSERT_EQ(s[std::size_t(2 * i)], want - 32768) << i;
  }
  // Pitch 2 from a position in bytes, through a plug-in at half level.
  r = audiotool({"render", wav, out, "--position", "400", "--pitch", "2", "--once", "--plugin", TEST_PLUGIN_PATH,
                 "--param", "0=0.25"});
  ASSERT_EQ(r.status, 0) << r.out;
  s = readWav(out);
  ASSERT_EQ(s.size(), 4000u);   // default duration: the sound's length at pitch 2
  for (int i = rigaudio::kFadeFrames; i < 1900; ++i)
    ASSERT_NEAR(s[std::size_t(2 * i)], (100 + 2 * i - 32768) * 0.5, 1.0) << i;
}

TEST(Audiotool, DevicesAndHelpAndErrors) {
  ToolRun r = audiotool({"devices"});
  EXPECT_EQ(r.status, 0);
  std::regex line("[0-9]+\t[^\n]*\n");
  std::string rest = r.out;
  std::smatch m;
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) rest = m.suffix();
  EXPECT_EQ(rest, "") << r.out;

  r = audiotool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("audiotool render FILE OUT.wav"), std::string::npos);
  r = audiotool({"render", "--help"});
  EXPECT_EQ(r.status, 0);

  TempDir dir;
  const std::string wav = dir.file("short.wav");
  fixtures::writeWav16(wav, fixtures::ramp(100), 2, 44100);
  std::filesystem::create_directory(dir.file("folder"));
  const std::string out = dir.file("o.wav");
  // Usage mistakes exit with 2, failures with 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"markers", dir.file("none.wav")}, 1, "cannot open"},
      {{"markers", dir.file("folder")}, 1, "folder is a folder, not a file"},
      {{"render", dir.file("none.wav"), out}, 1, "cannot open"},
      {{"render", dir.file("folder"), out}, 1, "folder is a folder, not a file"},
      {{"render", "a.wav", out, "--bogus"}, 2, "unknown option '--bogus'"},
      {{"render", "a.wav", out, "--param", "0=1"}, 2, "after the --plugin"},
      {{"render", wav, dir.file("no/such/dir/o.wav")}, 1, "cannot write"},
      {{"render", wav, dir.file("folder")}, 1, "is a folder"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"markers"}, 2, "markers needs one FILE"},
      // Durations that are no count of frames or seconds, or far too long, are refused
      // before anything is rendered.
      {{"render", wav, out, "--duration", "-5f"}, 2, "bad --duration '-5f'"},
      {{"render", wav, out, "--duration", "xf"}, 2, "bad --duration 'xf'"},
      {{"render", wav, out, "--duration", "-1"}, 2, "bad --duration '-1'"},
      {{"render", wav, out, "--duration", "1e300"}, 2, "too long"},
      {{"render", wav, out, "--duration", "99999999999f"}, 2, "bad --duration"},
      {{"render", wav, out, "--plugin", "x.so", "--param", "1e20=0.5"}, 2, "--param needs INDEX=VALUE"},
      // Parameter values are normalised; loops lie inside the sound (100 frames, 400
      // bytes) and run forwards.
      {{"render", wav, out, "--plugin", TEST_PLUGIN_PATH, "--param", "0=1.5"}, 2, "values run from 0 to 1"},
      {{"render", wav, out, "--plugin", TEST_PLUGIN_PATH, "--param", "0=-0.1"}, 2, "values run from 0 to 1"},
      {{"render", wav, out, "--loop", "200:100"}, 2, "--loop 200:100 is no loop of this sound"},
      {{"render", wav, out, "--loop", "0:0"}, 2, "--loop 0:0 is no loop"},
      {{"render", wav, out, "--loop", "0:99999999"}, 2, "at most its length (400 bytes, 100 frames)"},
      {{"render", wav, out, "--loop", "0:101f"}, 2, "is no loop"},
      {{"render", wav, out, "--position", "101f"}, 2, "--position lies beyond the sound"},
      {{"render", wav, out, "--pitch", "100"}, 2, "--pitch runs from"},
  };
  for (const Case& c : cases) {
    r = audiotool(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  // A whole loop is one.
  r = audiotool({"render", wav, out, "--loop", "0:100f", "--duration", "10f"});
  EXPECT_EQ(r.status, 0) << r.out;
}

// Nothing of an existing OUT is lost to a render that does not happen or does not
// finish, and the input is never rendered over itself.
TEST(Audiotool, RenderReplacesOutOnlyWhenComplete) {
  TempDir dir;
  const std::string wav = dir.file("in.wav");
  fixtures::writeWav16(wav, fixtures::ramp(1000), 2, 44100);
  const std::string before = slurp(wav);
  const std::string out = dir.file("out.wav");
  std::ofstream(out) << "precious";
  std::filesystem::create_symlink("in.wav", dir.file("link.wav"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"render", dir.file("none.wav"), out}, 1, "cannot open"},
      {{"render", wav, out, "--bogus"}, 2, "unknown option"},
      {{"render", wav, out, "--loop", "9:1"}, 2, "is no loop"},
      {{"render", wav, out, "--plugin", dir.file("none.so")}, 1, "cannot load the plug-in"},
      {{"render", wav, wav}, 2, "OUT.wav is the input file itself"},
      {{"render", wav, dir.file("link.wav")}, 2, "OUT.wav is the input file itself"},
  };
  for (const Case& c : cases) {
    ToolRun r = audiotool(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(slurp(out), "precious") << c.message;
    EXPECT_EQ(slurp(wav), before) << c.message;
  }
  EXPECT_EQ(names(dir), (std::vector<std::string>{"in.wav", "link.wav", "out.wav"}));
  ToolRun r = audiotool({"render", wav, out, "--duration", "500f"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("rendered 500 frames"), std::string::npos) << r.out;
  EXPECT_EQ(readWav(out).size(), 1000u);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"in.wav", "link.wav", "out.wav"}));
}

// A write that fails (a full disk, a file size limit) is reported and fails the
// render; a half-written temporary file is removed, and OUT stays as it was.
TEST(Audiotool, RenderReportsAFailedWrite) {
  TempDir dir;
  const std::string wav = dir.file("in.wav");
  fixtures::writeWav16(wav, fixtures::ramp(1000), 2, 44100);
  const std::string out = dir.file("out.wav");
  std::ofstream(out) << "precious";
  // ulimit -f counts 512-byte blocks: 16 KiB, far less than 10 s of sound. An ignored
  // SIGXFSZ turns the limit into write errors.
  ToolRun r = audiotool({"render", wav, out, "--duration", "10"}, "trap '' XFSZ; ulimit -f 32; ");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("writing '" + out + "' failed"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(out), "precious");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"in.wav", "out.wav"}));

  // A device that is always full, of our own (making one needs the right to).
  const std::string full = dir.file("full");
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
    r = audiotool({"render", wav, full, "--duration", "1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::is_character_file(full)) << "written into, not replaced";
  }
}
