// The vsthost program, run as a user runs it, on the built delay plug-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exit code of a finished vsthost run, or -1 when it did not exit normally (e.g. killed by a
// signal), with its captured standard output and error.
struct Result {
  int status = -1;
  std::string out, err;
};

// Returns the whole file as text, or an empty string when it cannot be opened.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test gets a fresh folder under /tmp for its files and vsthost's captured output; TearDown
// removes it with everything in it.
class VsthostTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array holds the created folder's name
    // afterwards.
    char pattern[] = "/tmp/vsthost_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Both halves use the same two capture files, so only one run may be in flight at a time.
  Result run(std::vector<std::string> args) { return finish(start(std::move(args))); }

  // Starts vsthost with its output and error going to files; finish collects them.
  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), VSTHOST_PATH);
    fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
    // In the child, standard output and error are pointed at the capture files before exec, so
    // vsthost's printf and fprintf land there.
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
      // _exit, not exit, so a child whose exec failed runs none of the parent's exit handlers; 127
      // is its status.
      _exit(127);
    }
    return pid;
  }
  // Reads the capture files only after waitpid, when the child can no longer write to them.
  Result finish(pid_t pid) {
    fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1, which never equals an expected exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
  }

  // Writes a WAV file with the given interleaved samples.
  void writeWav(const fs::path& p, int channels, int format, const std::vector<float>& samples) {
    // Every fixture file is at 44100 Hz; the expected frame positions in the tests assume this
    // rate.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Frame count is samples divided by channels, so the vector must hold whole frames.
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
  }

  std::vector<float> readWav(const fs::path& p, SF_INFO& info) {
    // Resets info so that sf_open in read mode fills it fresh; on failure the test is marked
    // failed and an empty vector comes back.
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

// Both spellings of the help flag must exit 0 and print the usage to standard output.
TEST_F(VsthostTest, HelpDescribesBothCommands) {
  for (const char* flag : {"--help", "-h"}) {
    Result r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("vsthost info PLUGIN"), std::string::npos);
    EXPECT_NE(r.out.find("--param INDEX=VALUE"), std::string::npos);
  }
}

// Checks the identity lines, then the parameter and program tables, against the built delay
// plug-in.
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
  // The parameter name has two words, so the row is split into index, two name words, label,
  // display and value.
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
  // Each of the 8 programs is expected to print a name containing "Defaults".
  EXPECT_EQ(defaults, 8);
}

// An impulse of 0.5 on both channels at frame 0, rendered in blocks of 100 frames (90 process
// calls).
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
  // No tail is asked for, so the output has exactly the input's 9000 frames.
  ASSERT_EQ(info.frames, frames);
  ASSERT_EQ(info.channels, 2);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  EXPECT_FLOAT_EQ(out[0], 0.5f);  // dry
  // Pan centre: each line got a quarter of the input sum 1.0, saturated on the way out.
  const float echo = 0.25f - 4.0f / 27.0f * 0.25f * 0.25f * 0.25f;
  // The echo comes 8820 frames later, which is 0.2 s at 44100 Hz; the value is 0.25 minus 4/27
  // times 0.25 cubed.
  EXPECT_NEAR(out[2 * 8820], echo, 1e-6);
  EXPECT_NEAR(out[2 * 8820 + 1], echo, 1e-6);
  // The frame before the echo must be exactly silent, so the echo is not early by even one frame.
  EXPECT_EQ(out[2 * 8819], 0.0f);
}

TEST_F(VsthostTest, RenderAppendsTheTailAndKeepsTheSampleFormat) {
  // 100 mono frames plus a 0.25 s tail at 44100 Hz gives 100 + 11025 = 11125 frames.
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
  // A 16-bit input must give a 16-bit output.
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  // The 1e-4 tolerance covers 16-bit rounding, whose step is 1/32768, about 3e-5.
  EXPECT_NEAR(out[2 * 8820], 0.8f * (0.5f - 4.0f / 27.0f * 0.125f), 1e-4);  // 16-bit steps
  EXPECT_NEAR(out[2 * 8820 + 1], 0.0f, 1e-4);
  EXPECT_NE(r.out.find("rendered 11125 frames"), std::string::npos) << r.out;
}

// Usage mistakes must exit 2 and runtime failures 1; each must name the problem on standard error
// and leave no out.wav behind.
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
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "1=1.5"}, 2, "from 0 to 1; got '1=1.5'"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "1=-0.25"}, 2, "from 0 to 1"},
      {{"render", ZELLOTAP_PLUGIN_PATH, dir.string(), out}, 1, " is a folder, not a file"},
      {{"render", NO_DISPATCHER_PLUGIN_PATH, in, out}, 1, "not a VST 2 effect (it has no dispatcher)"},
      {{"info", NO_DISPATCHER_PLUGIN_PATH}, 1, "not a VST 2 effect (it has no dispatcher)"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--param", "10=0.5"}, 1, "parameter 10 does not exist"},
      {{"render", ZELLOTAP_PLUGIN_PATH, in, out, "--program", "8"}, 1, "program 8 does not exist"},
      {{"render", ZELLOTAP_PLUGIN_PATH, (dir / "missing.wav").string(), out}, 1, "cannot open"},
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
    // The same out path is used by every case, so a file left by one case would fail all the cases
    // after it.
    EXPECT_FALSE(fs::exists(out));
  }
  // No temporary file is left behind either.
  int files = 0;
  // Counts names beginning with "out.wav", which covers temporary files named after the output.
  for (auto& entry : fs::directory_iterator(dir)) files += entry.path().filename().string().rfind("out.wav", 0) == 0;
  EXPECT_EQ(files, 0);
}

// Input and output are the same file; the test expects all 1000 frames to be read before the file
// is replaced.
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

// A compressed input is decoded, and its render is written as floating point: the
// input is read, not blamed on the output.
TEST_F(VsthostTest, RenderTakesAnMp3Input) {
  // A 0.5-amplitude sine at 0.0628 radians per sample (a period of about 100 samples), encoded as
  // MP3 by libsndfile.
  const int frames = 11025;
  std::vector<float> in(2 * frames);
  for (int i = 0; i < frames; ++i) in[2 * i] = in[2 * i + 1] = 0.5f * std::sin(i * 0.0628f);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* f = sf_open((dir / "in.mp3").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, in.data(), frames);
  sf_close(f);
  Result r = run({"render", ZELLOTAP_PLUGIN_PATH, (dir / "in.mp3").string(), (dir / "out.wav").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> out = readWav(dir / "out.wav", info);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  // Only a lower bound on frames, and a peak over 0.3 rather than exact samples, because MP3
  // coding pads and is lossy.
  EXPECT_GE(info.frames, frames);  // the encoder may pad
  float peak = 0;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.3f) << "the decoded tone went through";
}

// Only a regular file (or a new name) is replaced by the finished render: a link
// stays a link and its file gets the render, a device or pipe is written into.
TEST_F(VsthostTest, RenderWritesThroughLinksAndIntoDevicesAndPipes) {
  writeWav(dir / "in.wav", 2, SF_FORMAT_PCM_16, std::vector<float>(2000, 0.25f));
  const std::string in = (dir / "in.wav").string();
  // real.wav holds text, not audio, so reading it as WAV afterwards shows that the render went
  // through the link.
  std::ofstream(dir / "real.wav") << "old";
  fs::create_symlink("real.wav", dir / "link.wav");
  Result r = run({"render", ZELLOTAP_PLUGIN_PATH, in, (dir / "link.wav").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  SF_INFO info;
  // 1000 stereo frames read back as 2000 samples.
  EXPECT_EQ(readWav(dir / "real.wav", info).size(), 2000u);

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string piped;
  // The reader opens the pipe from another thread; without a reader on the other end, vsthost's
  // open of the pipe would wait.
  std::thread reader([&] { piped = slurp(dir / "pipe"); });
  r = run({"render", ZELLOTAP_PLUGIN_PATH, in, (dir / "pipe").string()});
  reader.join();
  EXPECT_TRUE(fs::is_fifo(dir / "pipe")) << "the pipe is not replaced by a file";
  // A WAV file needs its header written last, which a pipe cannot take: a clear
  // failure, or the bytes went through.
  if (r.status != 0)
    EXPECT_NE(r.err.find("pipe"), std::string::npos) << r.err;
  else
    EXPECT_EQ(piped.rfind("RIFF", 0), 0u);

  const fs::path null = dir / "null";
  // Creating the device node may be refused without privileges, and then this part is skipped.
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    r = run({"render", ZELLOTAP_PLUGIN_PATH, in, null.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(null)) << "the device node is not replaced by a file";
  }
}

// Stopped while it renders, vsthost leaves no temporary file behind.
TEST_F(VsthostTest, AnInterruptedRenderLeavesNoTemporaryFile) {
  writeWav(dir / "in.wav", 2, SF_FORMAT_FLOAT, std::vector<float>(200, 0.1f));
  std::ofstream(dir / "out.wav") << "precious";
  // Each signal gets its own vsthost run over the same precious out.wav.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // An hour of echo tail takes far longer to render than this test waits.
    pid_t pid = start({"render", ZELLOTAP_PLUGIN_PATH, (dir / "in.wav").string(), (dir / "out.wav").string(),
                       "--tail", "3600"});
    auto temporary = [&] {
      for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("out.wav.", 0) == 0) return true;
      return false;
    };
    // Polls every 10 ms for up to 30 s until a temporary file named "out.wav." plus a suffix
    // appears, i.e. the render has begun writing.
    for (int i = 0; i < 3000 && !temporary(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(temporary()) << "the render started";
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Expects the process to end from the signal itself rather than exit with a status, with no
    // temporary file left and out.wav unchanged.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_FALSE(temporary());
    EXPECT_EQ(slurp(dir / "out.wav"), "precious");
  }
}
