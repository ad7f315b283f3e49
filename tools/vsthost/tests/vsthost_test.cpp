// The vsthost program, run as a user runs it, on the built delay plug-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VsthostTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vsthost_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), VSTHOST_PATH);
    fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
  }

  // Writes a WAV file with the given interleaved samples.
  void writeWav(const fs::path& p, int channels, int format, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
  }

  std::vector<float> readWav(const fs::path& p, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << p;
    if (!f) return {};
    std::vector<float> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    return v;
  }

  fs::path dir;
};

}  // namespace

TEST_F(VsthostTest, HelpDescribesBothCommands) {
  for (const char* flag : {"--help", "-h"}) {
    Result r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("vsthost info PLUGIN"), std::string::npos);
    EXPECT_NE(r.out.find("--param INDEX=VALUE"), std::string::npos);
  }
}

TEST_F(VsthostTest, InfoListsIdentityParametersAndPrograms) {
  Result r = run({"info", ZELLOTAP_PLUGIN_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* expected : {"Effect name:    QvZellotap", "Vendor:         Quillfen",
                               "Product:        Zellotap Delay", "Vendor version: 131080", "Unique ID:      Qvzt",
                               "VST version:    2400", "Inputs:         2", "Outputs:        2",
                               "Parameters:     10", "Programs:       8 (current 0)"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;

  // index, name, label, display, normalised value
  std::istringstream lines(r.out);
  std::string line;
  int params = 0, defaults = 0;
  while (std::getline(lines, line)) {
    if (line.find("Delay Time") != std::string::npos) {
      ++params;
      std::istringstream f(line);
      std::string index, n1, n2, label, display, value;
      f >> index >> n1 >> n2 >> label >> display >> value;
      EXPECT_EQ(index, "0");
      EXPECT_EQ(label, "seconds");
      EXPECT_EQ(display, "0.200");
      EXPECT_EQ(value, "0.100000");
    }
    if (line.find("Filter Type") != std::string::npos) {
      ++params;
      EXPECT_NE(line.find("Thru"), std::string::npos) << line;
    }
    if (line.find("Defaults") != std::string::npos) ++defaults;
  }
  EXPECT_EQ(params, 2);
  EXPECT_EQ(defaults, 8);
}

TEST_F(VsthostTest, RenderRunsTheFileThroughThePlugin) {
  const int frames = 9000;
  std::vector<float> in(2 * frames, 0.0f);
  in[0] = in[1] = 0.5f;
  writeWav(dir / "in.wav", 2, SF_FORMAT_FLOAT, in);
  // Feedback 0, effect level 1, pan centre.
  Result r = run({"render", ZELLOTAP_PLUGIN_PATH, (dir / "in.wav").string(), (dir / "out.wav").string(), "--param",
                  "1=0", "--param", "4=1", "--param", "2=0.5", "--block", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info;
  std::vector<float> out = readWav(dir / "out.wav", info);
  ASSERT_EQ(info.frames, frames);
  ASSERT_EQ(info.channels, 2);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  EXPECT_FLOAT_EQ(out[0], 0.5f);  // dry
  // Pan centre: each line got a quarter of the input sum 1.0, saturated on the way out.
  const float echo = 0.25f - 4.0f / 27.0f * 0.25f * 0.25f * 0.25f;
  EXPECT_NEAR(out[2 * 8820], echo, 1e-6);
  EXPECT_NEAR(out[2 * 8820 + 1], echo, 1e-6);
  EXPECT_EQ(out[2 * 8819], 0.0f);
}

TEST_F(VsthostTest, RenderAppendsTheTailAndKeepsTheSampleFormat) {
  std::vector<float> in(100, 0.0f);
  in[0] = 0.5f;  // mono: feeds both inputs; the left line gets half the sum 1.0
  writeWav(dir / "mono.wav", 1, SF_FORMAT_PCM_16, in);
  Result r = run({"render", ZELLOTAP_PLUGIN_PATH, (dir / "mono.wav").string(), (dir / "out.wav").string(),
                  "--program", "2", "--tail", "0.25"});
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info;
  std::vector<float> out = readWav(dir / "out.wav", info);
  ASSERT_EQ(info.frames, 100 + 11025);
  ASSERT_EQ(info.channels, 2);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_NEAR(out[2 * 8820], 0.8f * (0.5f - 4.0f / 27.0f * 0.125f), 1e-4);  // 16-bit steps
  EXPECT_NEAR(out[2 * 8820 + 1], 0.0f, 1e-4);
  EXPECT_NE(r.out.find("rendered 11125 frames"), std::string::npos) << r.out;
}

TEST_F(VsthostTest, MistakesAreReportedAndLeaveNoOutput) {
  writeWav(dir / "in.wav", 2, SF_FORMAT_FLOAT, std::vector<float>(200, 0.1f));
  std::ofstream(dir / "notaplugin.so") << "plain text";
  const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "a command is needed"},
      {{"play"}, 2, "unknown command"},
      {{"info"}, 2, "exactly one PLUGIN"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in}, 2, "PLUGIN IN.wav OUT.wav"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "3"}, 2, "INDEX=VALUE"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "1=abc"}, 2, "INDEX=VALUE"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "-1=0.5"}, 2, "INDEX=VALUE"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--program"}, 2, "--program"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--block", "0"}, 2, "--block"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--loud"}, 2, "unknown option"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "10=0.5"}, 1, "parameter 10 does not exist"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--program", "8"}, 1, "program 8 does not exist"},
      {{"render", ZELLOTAP_PLUGIN_PATH, (dir / "missing.wav").string(), out}, 1, "cannot read"},
      {{"render", (dir / "notaplugin.so").string(), in, out}, 1, "cannot load"},
      {{"info", (dir / "missing.so").string()}, 1, "cannot load"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  // No temporary file is left behind either.
  int files = 0;
  for (auto& entry : fs::directory_iterator(dir)) files += entry.path().filename().string().rfind("out.wav", 0) == 0;
  EXPECT_EQ(files, 0);
}

TEST_F(VsthostTest, RenderMayReplaceItsOwnInput) {
  std::vector<float> in(2 * 1000, 0.25f);
  writeWav(dir / "same.wav", 2, SF_FORMAT_FLOAT, in);
  Result r = run({"render", ZELLOTAP_PLUGIN_PATH, (dir / "same.wav").string(), (dir / "same.wav").string(),
                  "--param", "3=0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info;
  std::vector<float> out = readWav(dir / "same.wav", info);
  ASSERT_EQ(info.frames, 1000);
  EXPECT_FLOAT_EQ(out[0], 0.125f);
  EXPECT_FLOAT_EQ(out[1999], 0.125f);
}
