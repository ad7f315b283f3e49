// audiotool run as a program: its listings and renders, read back from its output.

#include "platform/audio/tests/fixtures.h"

#include <sys/wait.h>

#include <array>
#include <regex>

using fixtures::TempDir;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs audiotool with the arguments (each single-quoted) and collects its standard
// output and error.
ToolRun audiotool(const std::vector<std::string>& args) {
  std::string cmd = AUDIOTOOL_PATH;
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

}  // namespace

TEST(Audiotool, MarkersListsIndexNameBytesFrames) {
  TempDir dir;
  std::string wav = dir.file("m.wav");
  fixtures::writeWav16(wav, fixtures::ramp(3000), 2, 44100, {{2000, "verse", 1}, {500, "intro", 2}, {2500, "", 3}});
  ToolRun r = audiotool({"markers", wav});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0\tverse\t8000\t2000\n1\tintro\t2000\t500\n2\t\t10000\t2500\n");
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
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"markers", dir.file("none.wav")}, "cannot open"},
      {{"render", dir.file("none.wav"), dir.file("o.wav")}, "cannot open"},
      {{"render", "a.wav", dir.file("o.wav"), "--bogus"}, "unknown option '--bogus'"},
      {{"render", "a.wav", dir.file("o.wav"), "--param", "0=1"}, "after the --plugin"},
      {{"render", "a.wav", dir.file("no/such/dir/o.wav")}, "cannot write"},
      {{"frobnicate"}, "unknown command"},
      // Durations that are no count of frames or seconds, or far too long, are refused
      // before anything is rendered.
      {{"render", wav, dir.file("o.wav"), "--duration", "-5f"}, "bad --duration '-5f'"},
      {{"render", wav, dir.file("o.wav"), "--duration", "xf"}, "bad --duration 'xf'"},
      {{"render", wav, dir.file("o.wav"), "--duration", "-1"}, "bad --duration '-1'"},
      {{"render", wav, dir.file("o.wav"), "--duration", "1e300"}, "too long"},
      {{"render", wav, dir.file("o.wav"), "--duration", "99999999999f"}, "bad --duration"},
      {{"render", wav, dir.file("o.wav"), "--plugin", "x.so", "--param", "1e20=0.5"}, "--param needs INDEX=VALUE"},
  };
  for (const Case& c : cases) {
    r = audiotool(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}
