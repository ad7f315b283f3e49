// The built filter library as a host sees it: its identity, parameter texts, the
// accumulating call, and a run in the rig's command-line host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/tests/loaded_filter.h"

namespace {

using filtertest::LoadedFilter;

// Prefills with 'x' and terminates only at the end, so a plug-in that writes nothing returns 255
// x's. An expected "" therefore proves the plug-in itself wrote an empty string.
std::string text(LoadedFilter& f, VstInt32 op, VstInt32 index = 0) {
  char buf[256];
  std::memset(buf, 'x', sizeof buf);
  buf[255] = '\0';
  f.call(op, index, 0, buf);
  return buf;
}

TEST(SweepFilterPlugin, IdentityAndShape) {
  LoadedFilter f;
  ASSERT_NE(f.e, nullptr);
  EXPECT_EQ(f.e->magic, kEffectMagic);
  EXPECT_EQ(f.e->numInputs, 2);
  EXPECT_EQ(f.e->numOutputs, 2);
  EXPECT_EQ(f.e->numParams, 2);
  EXPECT_EQ(f.e->numPrograms, 1);
  EXPECT_TRUE(f.e->flags & effFlagsCanReplacing);
  // Four characters packed into 32 bits, the first in the top byte.
  EXPECT_EQ(f.e->uniqueID, ('Q' << 24) | ('v' << 16) | ('s' << 8) | 'f');
  EXPECT_EQ(text(f, effGetEffectName), "QvSweepFilter");
  EXPECT_EQ(text(f, effGetVendorString), "Quillfen");
  EXPECT_EQ(text(f, effGetProductString), "Sweep Filter");
  EXPECT_EQ(text(f, effGetProgramName), "Default");
  EXPECT_EQ(f.call(effGetPlugCategory), kPlugCategEffect);
}

TEST(SweepFilterPlugin, ParameterNamesLabelsAndDisplays) {
  LoadedFilter f;
  struct Case { int index; float value; const char* name; const char* label; const char* display; };
  const Case cases[] = {
      {0, 0.f, "Cutoff", "Hz", "Off"},
      {0, 0.5f, "Cutoff", "Hz", "771.6"},      // 19845 x (30 / 19845)^0.5
      {0, 1.f, "Cutoff", "Hz", "30.00"},
      {1, 0.f, "Resonance", "", "0.707"},      // shown as Q
      {1, 0.33f, "Resonance", "", "1.979"},    // 0.707 x 2^(4.5 x 0.33)
      {1, 1.f, "Resonance", "", "16.00"},
      {2, 0.5f, "", "", ""},                   // no such parameter
      {-1, 0.5f, "", "", ""},
  };
  // Each case sets a value, then reads the value back and asks for the parameter's name, label and
  // display text.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " = " << c.value);
    f.set(c.index, c.value);
    // Only indices 0 and 1 exist, so only they are read back here; index 2 is checked afterwards
    // to read 0.
    if (c.index == 0 || c.index == 1) {
      EXPECT_EQ(f.e->getParameter(f.e, c.index), c.value);
    }
    EXPECT_EQ(text(f, effGetParamName, c.index), c.name);
    EXPECT_EQ(text(f, effGetParamLabel, c.index), c.label);
    EXPECT_EQ(text(f, effGetParamDisplay, c.index), c.display);
  }
  EXPECT_EQ(f.e->getParameter(f.e, 2), 0.f);
  // Values beyond the range (the looper's knobs stay inside it) are held to it.
  f.set(0, 1.5f);
  // 1.5 must come back as 1, and -0.5 below as 0.
  EXPECT_EQ(f.e->getParameter(f.e, 0), 1.f);
  f.set(1, -0.5f);
  EXPECT_EQ(f.e->getParameter(f.e, 1), 0.f);
}

// Both plug-ins start fresh with equal settings. One renders with the replacing call, the other
// with the accumulating call onto outputs prefilled with 0.25, so every accumulated sample must be
// 0.25 plus the replaced one.
TEST(SweepFilterPlugin, AccumulatingCallAddsTheFilteredSound) {
  LoadedFilter plain, adding;
  for (LoadedFilter* f : {&plain, &adding}) {
    f->set(0, 0.6f);
    f->set(1, 0.33f);
  }
  const auto in = filtertest::sine(900, 1500);   // more than one scratch block
  const auto filtered = plain.run(in);
  std::vector<float> l(in), r(in), outL(in.size(), 0.25f), outR(in.size(), 0.25f);
  float* ins[2] = {l.data(), r.data()};
  float* outs[2] = {outL.data(), outR.data()};
  // One call over all 1500 frames, while run splits into 512-frame blocks; matching results also
  // show block size does not change the sound.
  adding.e->process(adding.e, ins, outs, int(in.size()));
  for (size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(outL[i], 0.25f + filtered[i]) << i;
}

// The rig's command-line host loads it, lists it and renders through it.
TEST(SweepFilterPlugin, RunsInTheRigsHost) {
  // Named by process id so parallel runs do not share files.
  const auto dir = std::filesystem::temp_directory_path() / ("sweepfilter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Stderr is merged into the output. The status is -1 if popen fails, else pclose's wait status,
  // which is 0 only on a normal exit with 0.
  auto run = [](const std::string& command) {
    std::string output;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) output += buf;
    const int status = p ? ::pclose(p) : -1;
    return std::make_pair(status, output);
  };
  auto [status, info] = run(std::string(VSTHOST) + " info " + FILTER_PLUGIN_PATH);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("QvSweepFilter"), std::string::npos) << info;
  EXPECT_NE(info.find("Cutoff"), std::string::npos) << info;
  EXPECT_NE(info.find("Resonance"), std::string::npos) << info;

  // A file of silence with one click renders to a ringing low-passed click.
  const std::string in = (dir / "click.wav").string(), out = (dir / "out.wav").string();
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 4410 frames is 0.1 s at 44100 Hz.
    const int frames = 4410;
    auto put32 = [f](unsigned v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [f](unsigned short v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size counts everything after it: 4 for "WAVE", 24 for the fmt chunk and 8 for the
    // data header, plus 4410 × 4 = 17640 data bytes, 17676 in all.
    put32(36 + frames * 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    // fmt body: size 16, PCM, 2 channels, 44100 Hz, 176400 bytes a second, 4 bytes a frame, 16
    // bits.
    put32(16); put16(1); put16(2); put32(44100); put32(44100 * 4); put16(4); put16(16);
    std::fwrite("data", 1, 4, f);
    put32(frames * 4);
    for (int i = 0; i < frames; ++i) {
      // A single 16000 click at frame 100 on both channels, silence elsewhere.
      const short s = i == 100 ? 16000 : 0;
      std::fwrite(&s, 2, 1, f);
      std::fwrite(&s, 2, 1, f);
    }
    std::fclose(f);
  }
  // Cutoff 0.6 with full resonance.
  auto [renderStatus, rendered] = run(std::string(VSTHOST) + " render " + FILTER_PLUGIN_PATH + " " + in + " " +
                                      out + " --param 0=0.6 --param 1=1");
  EXPECT_EQ(renderStatus, 0) << rendered;
  EXPECT_TRUE(std::filesystem::exists(out));
  // Must exceed the 17640 sample bytes alone, so a header plus audio were written.
  EXPECT_GT(std::filesystem::file_size(out), 4410u * 4u);
  // Not reached when the earlier ASSERT on fopen fails, which leaves the directory behind.
  std::filesystem::remove_all(dir);
}

}  // namespace
