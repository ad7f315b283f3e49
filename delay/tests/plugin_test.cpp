// The built plug-in library, loaded with dlopen and driven through the effect record
// exactly as a host drives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/vst/aeffect.h"
#include "reference_delay.h"

namespace {

// The version the host callback reports; a test that changes it restores 2400.
VstIntPtr g_hostVersion = 2400;
// Counts every call the plug-in makes to the host, so tests can check that creation asks only
// once.
int g_hostCalls = 0;

VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  ++g_hostCalls;
  return opcode == audioMasterVersion ? g_hostVersion : 0;
}

void* library() {
  // Loaded once on first use and never closed. RTLD_NOW resolves every symbol at load, so a
  // missing one fails here. The result is null if loading fails.
  static void* lib = dlopen(ZELLOTAP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  return lib;
}

// Looks up an exported routine by name; the default is the usual entry point.
VstPluginMainProc entryPoint(const char* name = "VSTPluginMain") {
  return reinterpret_cast<VstPluginMainProc>(dlsym(library(), name));
}

// One plug-in instance, closed at the end of the test.
struct Instance {
  AEffect* e = nullptr;
  // Brings the instance up in the order a host uses: open, rate 44100, block size 512, then
  // switching it on. If the entry point returns no record, e stays null and nothing is sent.
  Instance() {
    // Restores the version that an earlier test may have cleared, so that the entry point creates
    // an effect.
    g_hostVersion = 2400;
    e = entryPoint()(host);
    if (e) {
      call(effOpen);
      call(effSetSampleRate, 0, 0, nullptr, 44100.0f);
      call(effSetBlockSize, 0, 512);
      call(effMainsChanged, 0, 1);
    }
  }
  // Switches the instance off before closing it, the reverse of the start-up order.
  ~Instance() {
    if (e) {
      call(effMainsChanged, 0, 0);
      call(effClose);
    }
  }
  // e must not be null.
  VstIntPtr call(VstInt32 op, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0) {
    return e->dispatcher(e, op, index, value, ptr, opt);
  }
  std::string text(VstInt32 op, VstInt32 index = 0, VstIntPtr value = 0) {
    char buf[256];
    // The non-zero fill means an empty answer can only come from the plug-in writing a terminator.
    std::memset(buf, 0x55, sizeof buf);
    call(op, index, value, buf);
    return buf;
  }
  std::string display(VstInt32 index) { return text(effGetParamDisplay, index); }
  void set(VstInt32 index, float normalised) { e->setParameter(e, index, normalised); }
  float get(VstInt32 index) { return e->getParameter(e, index); }

  // Processes a stereo signal in blocks of the given size.
  void run(const std::vector<float>& inL, const std::vector<float>& inR, std::vector<float>& outL,
           std::vector<float>& outR, int block = 512) {
    outL.assign(inL.size(), 0.0f);
    outR.assign(inR.size(), 0.0f);
    // The last block is shorter when the length is not a multiple of block; for example, 9000
    // frames at 512 end with a block of 296.
    for (std::size_t pos = 0; pos < inL.size(); pos += block) {
      int n = static_cast<int>(std::min<std::size_t>(block, inL.size() - pos));
      // The process routine takes non-const pointers; the inputs are only read.
      float* ins[2] = {const_cast<float*>(&inL[pos]), const_cast<float*>(&inR[pos])};
      float* outs[2] = {&outL[pos], &outR[pos]};
      e->processReplacing(e, ins, outs, n);
    }
  }
};

// Parameter ranges by index, as the tests expect the plug-in to map them; hertz marks the
// logarithmic mapping.
struct Range {
  double min, max;
  bool hertz;
};
const Range kRanges[10] = {{0, 2, false},     {0, 110, false},  {-1, 1, false}, {0, 1, false},
                           {0, 1, false},     {50, 8000, true}, {0.01, 1, false}, {0, 4, false},
                           {0, 1, false},     {0, 11, false}};

// Normalised value for a plain value, and the plain value the plug-in will hold.
float normalisedFor(int index, double plain) {
  const Range& r = kRanges[index];
  // For example, 2500 Hz gives log 50 / log 160 ≈ 0.7708, and feedback 70 gives 70 / 110 ≈ 0.636.
  return r.hertz ? float(std::log(plain / r.min) / std::log(r.max / r.min)) : float((plain - r.min) / (r.max - r.min));
}
double heldPlain(int index, float normalised) {
  const Range& r = kRanges[index];
  // Maps forward again and rounds through float, so the model gets the value the plug-in holds
  // after the normalised round trip rather than the exact plain one.
  return r.hertz ? float(r.min * std::pow(r.max / r.min, double(normalised)))
                 : float(r.min + double(normalised) * (r.max - r.min));
}

// Sets a plain value on both the plug-in and the reference model.
void setPlain(Instance& fx, ReferenceDelay& ref, int index, double plain) {
  float x = normalisedFor(index, plain);
  fx.set(index, x);
  // Giving the model the held value keeps both on the same coefficients.
  ref.plain[static_cast<std::size_t>(index)] = heldPlain(index, x);
}

std::vector<float> impulse(std::size_t n, float level = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[0] = level;
  return v;
}

std::vector<float> noise(std::size_t n, unsigned seed, float level = 0.5f) {
  // Seeded, so each run of a test sees the same samples, uniform in [-level, level).
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-level, level);
  std::vector<float> v(n);
  for (auto& s : v) s = dist(gen);
  return v;
}

// The cubic x - 4/27 * x^3 at x = 1, as in the kernel test's worked value.
constexpr float kSat1 = 1.0f - 4.0f / 27.0f;  // the saturator at 1.0

}  // namespace

// ---- entry point and identity

TEST(ZellotapEntry, LibraryExportsBothEntryNamesForOneRoutine) {
  ASSERT_NE(library(), nullptr) << dlerror();
  ASSERT_NE(entryPoint("VSTPluginMain"), nullptr);
  // Both entry names must resolve to one address.
  EXPECT_EQ(reinterpret_cast<void*>(entryPoint("main")), reinterpret_cast<void*>(entryPoint("VSTPluginMain")));
  // The classes stay inside the library.
  for (const char* hidden : {"_ZTV10QvZellotap", "_ZTI10QvZellotap", "_ZTI8CFString", "_ZTV11AudioEffect"})
    EXPECT_EQ(dlsym(library(), hidden), nullptr) << hidden;
}

TEST(ZellotapEntry, HostWithoutVersionGetsNoEffect) {
  g_hostVersion = 0;
  g_hostCalls = 0;
  // With version 0 the entry point makes no effect after exactly one query; a null host also gets
  // none.
  EXPECT_EQ(entryPoint()(host), nullptr);
  EXPECT_EQ(g_hostCalls, 1);
  EXPECT_EQ(entryPoint()(nullptr), nullptr);
  // Restores the version for the tests that follow.
  g_hostVersion = 2400;
}

TEST(ZellotapEntry, EffectRecordDescribesTheDelay) {
  // Reset before construction, so only calls made while creating this instance are counted.
  g_hostCalls = 0;
  Instance fx;
  ASSERT_NE(fx.e, nullptr);
  EXPECT_EQ(g_hostCalls, 1) << "the version query is the only call to the host";
  const AEffect& e = *fx.e;
  EXPECT_EQ(e.magic, kEffectMagic);
  EXPECT_EQ(e.numPrograms, 8);
  EXPECT_EQ(e.numParams, 10);
  EXPECT_EQ(e.numInputs, 2);
  EXPECT_EQ(e.numOutputs, 2);
  EXPECT_EQ(e.flags, effFlagsCanReplacing);
  EXPECT_EQ(e.initialDelay, 0);
  // Four characters packed with the first in the most significant byte.
  EXPECT_EQ(e.uniqueID, ('Q' << 24) | ('v' << 16) | ('z' << 8) | 't');
  EXPECT_EQ(e.version, 1);
  // The reserved bytes must be zero.
  for (char c : e.future) EXPECT_EQ(c, 0);
}

TEST(ZellotapEntry, IdentityAndOpcodeAnswers) {
  Instance fx;
  EXPECT_EQ(fx.text(effGetEffectName), "QvZellotap");
  EXPECT_EQ(fx.text(effGetVendorString), "Quillfen");
  EXPECT_EQ(fx.text(effGetProductString), "Zellotap Delay");
  struct Case {
    VstInt32 op;
    VstIntPtr value;
    VstIntPtr expected;
  } cases[] = {
      {effGetVendorVersion, 0, 131080}, {effGetPlugCategory, 0, 1},   {effGetVstVersion, 0, 2400},
      {effGetTailSize, 0, 0},           {effIdentify, 0, vstFourCC('N', 'v', 'E', 'f')},
      {effSetTotalSampleToProcess, 777, 777}, {effGetChunk, 0, 0},    {effProcessEvents, 0, 0},
      {effEditOpen, 0, 0},              {effGetProgram, 0, 0},        {effStartProcess, 0, 0},
  };
  // Each opcode's reply; effSetTotalSampleToProcess echoes the value it is given, 777.
  for (const Case& c : cases) EXPECT_EQ(fx.call(c.op, 0, c.value), c.expected) << "opcode " << c.op;
  // The effect claims none of these capabilities, nor the empty query.
  for (const char* query : {"receiveVstMidiEvent", "plugAsChannelInsert", "bypass", ""}) {
    char q[64];
    std::strcpy(q, query);
    EXPECT_EQ(fx.call(effCanDo, 0, 0, q), 0) << query;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fx.call(effCanBeAutomated, i), 1) << i;
  // All ten parameters can be automated; index 10 is outside the table.
  EXPECT_EQ(fx.call(effCanBeAutomated, 10), 0);
}

// ---- parameters

TEST(ZellotapParameters, NamesLabelsAndDefaultDisplays) {
  Instance fx;
  struct Case {
    const char* name;
    const char* label;
    const char* display;
    float normalised;
  } cases[10] = {
      {"Delay Time", "seconds", "0.200", 0.1f},  {"Feedback", "%", "40.00", 40.0f / 110.0f},
      {"Initial Pan", "L/R", "-1.000", 0.0f},    {"Dry Level", "", "1.000", 1.0f},
      {"Effect Level", "", "0.800", 0.8f},       {"Filter Cutoff", "Hz", "1000", float(std::log(20.0) / std::log(160.0))},
      {"Filter Q", "", "0.100", float(0.09 / 0.99)}, {"Filter Type", "", "Thru", 0.0f},
      {"Filter Sweep", "", "0.000", 0.0f},       {"Saturation", "", "0.000", 0.0f},
  };
  // The default normalised values follow from the plain defaults: feedback 40 of 110, cutoff 1000
  // Hz at log 20 / log 160, and Q 0.1 as (0.1 - 0.01) / 0.99.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fx.text(effGetParamName, i), cases[i].name);
    EXPECT_EQ(fx.text(effGetParamLabel, i), cases[i].label);
    EXPECT_EQ(fx.display(i), cases[i].display);
    EXPECT_NEAR(fx.get(i), cases[i].normalised, 1e-6);
  }
  EXPECT_NEAR(fx.get(5), 0.5903, 1e-4);
}

TEST(ZellotapParameters, NormalisedToPlainAndBack) {
  Instance fx;
  struct Case {
    int index;
    float normalised;
    const char* display;
  } cases[] = {
      {0, 0.1f, "0.200"},   {0, 1.0f, "2.000"},   {0, 0.0f, "0.000"},  {0, 1.5f, "3.000"},
      {1, 1.0f, "110.0"},   {1, 0.5f, "55.00"},   {1, 0.05f, "5.500"}, {2, 0.5f, "0.000"},
      {2, 1.0f, "1.000"},   {2, 0.25f, "-0.500"}, {3, 0.5f, "0.500"},  {5, 0.5f, "632.5"},
      {5, 0.0f, "50.00"},   {5, 1.0f, "8000"},    {5, -0.5f, "3.953"}, {6, 1.0f, "1.000"},
      {6, 0.0f, "0.010"},   {8, 0.3f, "0.300"},   {9, 1.0f, "11.00"},  {9, 0.5f, "5.500"},
  };
  // Out-of-range normalised values are not limited: 1.5 gives 3 seconds and -0.5 gives 50 *
  // 160^-0.5 ≈ 3.953 Hz. get returns the normalised value as it was set.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " x " << c.normalised);
    fx.set(c.index, c.normalised);
    EXPECT_EQ(fx.display(c.index), c.display);
    EXPECT_NEAR(fx.get(c.index), c.normalised, 1e-5);
  }
}

TEST(ZellotapParameters, FilterTypeShownByName) {
  Instance fx;
  struct Case {
    double plain;
    const char* display;
  } cases[] = {
      {0, "Thru"},   {1, "Low"},    {2, "Band"},     {3, "High"},     {4, "Thru"},
      {0.996, "Low"}, {0.994, "0.994"}, {2.5, "2.500"}, {3.004, "High"}, {1.5, "1.500"},
      {0.003, "Thru"}, {3.99, "3.990"},
  };
  for (const Case& c : cases) {
    // The plain type is normalised * 4. Values close to a whole type (0.996, 3.004, 0.003) show
    // its name, and type 4 shows Thru like 0. Others (0.994, 2.5, 3.99) show the number.
    fx.set(7, float(c.plain / 4.0));
    EXPECT_EQ(fx.display(7), c.display) << c.plain;
  }
}

TEST(ZellotapParameters, IndicesOutsideTheTableTouchNothing) {
  Instance fx;
  for (VstInt32 index : {10, 11, -1, 1000}) {
    // Writes to indices outside 0 to 9 are ignored; reads give 0 and every text is empty.
    fx.set(index, 0.7f);
    EXPECT_EQ(fx.get(index), 0.0f);
    EXPECT_EQ(fx.text(effGetParamName, index), "");
    EXPECT_EQ(fx.text(effGetParamLabel, index), "");
    EXPECT_EQ(fx.text(effGetParamDisplay, index), "");
  }
  for (int i = 0; i < 10; ++i) EXPECT_NE(fx.display(i), "") << i;
  // Delay Time still shows its default, so none of the writes above landed on a real parameter.
  EXPECT_EQ(fx.display(0), "0.200");
}

// ---- programs

TEST(ZellotapPrograms, EightIndependentProgramsNamedDefaults) {
  Instance fx;
  for (int p = 0; p < 8; ++p) {
    char buf[64] = "x";
    // A valid index returns 1 and writes the name; an index out of range returns 0 and leaves buf
    // as it was.
    EXPECT_EQ(fx.call(effGetProgramNameIndexed, p, 0, buf), 1);
    EXPECT_STREQ(buf, "Defaults");
  }
  char buf[64] = "unchanged";
  EXPECT_EQ(fx.call(effGetProgramNameIndexed, 8, 0, buf), 0);
  EXPECT_EQ(fx.call(effGetProgramNameIndexed, -1, 0, buf), 0);
  EXPECT_STREQ(buf, "unchanged");

  // effSetProgram takes the program number in value, not in index.
  fx.call(effSetProgram, 0, 3);
  EXPECT_EQ(fx.call(effGetProgram), 3);
  fx.set(1, 1.0f);
  char name[] = "Long dub echo";
  fx.call(effSetProgramName, 0, 0, name);
  for (VstIntPtr bad : {8, 9, -1}) {
    // Numbers outside 0 to 7 leave the current program in place.
    fx.call(effSetProgram, 0, bad);
    EXPECT_EQ(fx.call(effGetProgram), 3) << bad;
  }
  fx.call(effSetProgram, 0, 0);
  // Program 0 kept feedback 40 and its name, while program 3 kept 110 and the new name, so values
  // and names are stored per program.
  EXPECT_EQ(fx.display(1), "40.00");
  EXPECT_EQ(fx.text(effGetProgramName), "Defaults");
  fx.call(effSetProgram, 0, 3);
  EXPECT_EQ(fx.display(1), "110.0");
  EXPECT_EQ(fx.text(effGetProgramName), "Long dub echo");
  EXPECT_EQ(fx.text(effGetProgramNameIndexed, 3), "Long dub echo");
}

TEST(ZellotapPrograms, NameKeepsThirtyOneCharacters) {
  Instance fx;
  char name[] = "0123456789012345678901234567890123456789";  // 40 characters
  fx.call(effSetProgramName, 0, 0, name);
  EXPECT_EQ(fx.text(effGetProgramName), std::string(name, 31));
}

// ---- signal path

TEST(ZellotapSignal, DefaultImpulseBouncesLeftThenRight) {
  Instance fx;
  // 0.2 s at 44100 Hz is 8820 frames.
  const int d = int(0.2 * 44100);  // 8820
  std::vector<float> in = impulse(3 * d + 10), outL, outR;
  fx.run(in, in, outL, outR, 512);

  EXPECT_FLOAT_EQ(outL[0], 1.0f);  // dry
  EXPECT_FLOAT_EQ(outR[0], 1.0f);
  // Effect level 0.8 scales the saturated left-line sample, which is kSat1 for a line sample of 1.
  const float first = 0.8f * kSat1;
  // Left line got (1 + 1) * 0.5, the right line nothing; the first echo is left only.
  for (int i = 1; i < 3 * d + 10; ++i) {
    // Skips the three echo frames, which are checked below.
    if (i == d || i == 2 * d || i == 3 * d) continue;
    ASSERT_NEAR(outL[i], 0.0f, 1e-6) << i;
    ASSERT_NEAR(outR[i], 0.0f, 1e-6) << i;
  }
  EXPECT_NEAR(outL[d], first, 1e-6);
  EXPECT_EQ(outR[d], 0.0f);
  // The echo went back into the right line at 40 %.
  const float second = ReferenceDelay::saturate(0.4f * kSat1);
  EXPECT_EQ(outL[2 * d], 0.0f);
  EXPECT_NEAR(outR[2 * d], 0.8f * second, 1e-6);
  // Each bounce multiplies by feedback 0.4 and saturates again, alternating sides.
  const float third = ReferenceDelay::saturate(0.4f * second);
  EXPECT_NEAR(outL[3 * d], 0.8f * third, 1e-6);
  EXPECT_EQ(outR[3 * d], 0.0f);
}

TEST(ZellotapSignal, PanSendsTheInputToTheChosenSide) {
  struct Case {
    double pan;
    float leftEcho, rightEcho;  // first echo at d frames, input 0.5 + 0.5
  } cases[] = {{-1, kSat1, 0}, {1, 0, kSat1}, {0, ReferenceDelay::saturate(0.5f), ReferenceDelay::saturate(0.5f)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pan);
    Instance fx;
    ReferenceDelay ref;
    setPlain(fx, ref, 2, c.pan);
    setPlain(fx, ref, 1, 0);  // no feedback
    setPlain(fx, ref, 4, 1);  // wet 1
    std::vector<float> in = impulse(9000), outL, outR;
    fx.run(in, in, outL, outR);
    // With effect level 1 and no feedback, the echo equals the saturated line sample.
    EXPECT_NEAR(outL[8820], c.leftEcho, 1e-6);
    EXPECT_NEAR(outR[8820], c.rightEcho, 1e-6);
  }
}

TEST(ZellotapSignal, DelayZeroAndTwoSecondsBothEchoAfterTheWholeLine) {
  for (double seconds : {0.0, 2.0}) {
    SCOPED_TRACE(seconds);
    Instance fx;
    fx.set(0, float(seconds / 2.0));
    std::vector<float> in = impulse(88200 + 5), outL, outR;
    fx.run(in, in, outL, outR, 1024);
    // Both settings echo only after the whole 88200-frame line, so a delay of 0 acts as the
    // longest delay.
    for (int i = 1; i < 88200; ++i) ASSERT_EQ(outL[i], 0.0f) << i;
    EXPECT_NEAR(outL[88200], 0.8f * kSat1, 1e-6);
    EXPECT_EQ(outR[88200], 0.0f);
  }
}

TEST(ZellotapSignal, DelayLongerThanTheLineIsLimitedToTheLine) {
  // At 96000 Hz two seconds are 192000 frames; the line holds 88200.
  Instance fx;
  // The line does not resize with the rate, so 2 s would be 192000 frames but is limited to 88200.
  fx.call(effSetSampleRate, 0, 0, nullptr, 96000.0f);
  fx.set(0, 1.0f);
  std::vector<float> in = impulse(88200 + 5), outL, outR;
  fx.run(in, in, outL, outR, 1000);
  EXPECT_NEAR(outL[88200], 0.8f * kSat1, 1e-6);
  // A normalised value above 1 (4 seconds at 44100 Hz) is limited the same way.
  Instance fx2;
  // Normalised 2.0 is 4 s, 176400 frames, also limited to the line.
  fx2.set(0, 2.0f);
  fx2.run(in, in, outL, outR, 1000);
  EXPECT_NEAR(outL[88200], 0.8f * kSat1, 1e-6);
}

TEST(ZellotapSignal, SampleRateSetsTheDelayInFrames) {
  Instance fx;
  // At 48000 Hz the default 0.2 s is 9600 frames.
  fx.call(effSetSampleRate, 0, 0, nullptr, 48000.0f);
  std::vector<float> in = impulse(9700), outL, outR;
  fx.run(in, in, outL, outR);
  EXPECT_NEAR(outL[9600], 0.8f * kSat1, 1e-6);
  EXPECT_EQ(outL[8820], 0.0f);
  // A rate that is no positive number is ignored; the last one stays.
  Instance fx2;
  fx2.call(effSetSampleRate, 0, 0, nullptr, 0.0f);
  fx2.call(effSetSampleRate, 0, 0, nullptr, -44100.0f);
  // Zero, negative and NaN rates are all ignored, so the echo stays at 8820 frames for 44100 Hz.
  fx2.call(effSetSampleRate, 0, 0, nullptr, NAN);
  fx2.run(in, in, outL, outR);
  EXPECT_NEAR(outL[8820], 0.8f * kSat1, 1e-6);
}

// Every filter type and the blends between them, against the model.
TEST(ZellotapSignal, FilterTypesMatchTheModel) {
  const std::vector<float> inL = noise(20000, 1), inR = noise(20000, 2);
  for (double type : {0.0, 0.5, 1.0, 1.25, 2.0, 2.5, 3.0, 3.75, 4.0}) {
    SCOPED_TRACE(type);
    Instance fx;
    ReferenceDelay ref;
    setPlain(fx, ref, 0, 0.05);
    setPlain(fx, ref, 1, 70);
    setPlain(fx, ref, 2, 0.3);
    setPlain(fx, ref, 5, 2500);
    setPlain(fx, ref, 6, 0.4);
    setPlain(fx, ref, 7, type);
    setPlain(fx, ref, 9, 2);
    std::vector<float> outL, outR, refL(inL.size()), refR(inL.size());
    // 333 is not a multiple of four, so each block ends in the single-frame path.
    fx.run(inL, inR, outL, outR, 333);
    ref.process(inL.data(), inR.data(), refL.data(), refR.data(), int(inL.size()));
    double err = 0, energy = 0;
    for (std::size_t i = 0; i < inL.size(); ++i) {
      err = std::max({err, double(std::fabs(outL[i] - refL[i])), double(std::fabs(outR[i] - refR[i]))});
      // The energy of output minus input is what the echoes add, with dry level at its default of
      // 1.
      energy += double(outL[i] - inL[i]) * (outL[i] - inL[i]);
    }
    EXPECT_LT(err, 1e-5);
    EXPECT_GT(energy, 1.0) << "the echoes are heard";
  }
}

TEST(ZellotapSignal, CrossFadesAreStraightLinesBetweenNeighbours) {
  // Without feedback the wet output is linear in the type weights: a blend halfway
  // between two types is the mean of the two.
  auto wetOut = [](double type) {
    Instance fx;
    ReferenceDelay ref;
    setPlain(fx, ref, 1, 0);
    setPlain(fx, ref, 3, 0);  // dry off
    setPlain(fx, ref, 4, 1);
    setPlain(fx, ref, 7, type);
    std::vector<float> in = noise(10000, 7), outL, outR;
    fx.run(in, in, outL, outR);
    return outL;
  };
  // Whole types 0 to 4, each run with feedback off and dry off.
  const std::vector<float> pure[5] = {wetOut(0), wetOut(1), wetOut(2), wetOut(3), wetOut(4)};
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    std::vector<float> mid = wetOut(t + 0.5);
    // Starts at the first echo, 8820 frames, since the wet output is silent before it in every
    // run.
    for (std::size_t i = 8820; i < mid.size(); ++i)
      ASSERT_NEAR(mid[i], 0.5f * (pure[t][i] + pure[t + 1][i]), 1e-5) << i;
  }
  EXPECT_EQ(pure[0], pure[4]) << "type 4 passes the echo unfiltered, like 0";
  EXPECT_NE(pure[0], pure[1]);
  EXPECT_NE(pure[1], pure[3]);
}

TEST(ZellotapSignal, FullResonanceRingsOn) {
  // A short burst into the undamped filter keeps ringing long after the echo.
  auto lateEnergy = [](double q) {
    Instance fx;
    ReferenceDelay ref;
    setPlain(fx, ref, 1, 0);
    setPlain(fx, ref, 6, q);
    setPlain(fx, ref, 7, 2);  // band-pass
    std::vector<float> in(30000, 0.0f), outL, outR;
    for (int i = 0; i < 50; ++i) in[i] = 0.5f;
    fx.run(in, in, outL, outR);
    double e = 0;
    // Sums the energy from 15000 frames after the first echo to the end.
    for (int i = 8820 + 15000; i < 30000; ++i) e += double(outL[i]) * outL[i];
    return e;
  };
  EXPECT_GT(lateEnergy(1.0), 1.0);
  // At Q 1 the filter is undamped and rings on; at Q 0.1 it decays below 1e-12.
  EXPECT_LT(lateEnergy(0.1), 1e-12);
}

TEST(ZellotapSignal, CutoffAboveTheCeilingActsLikeTheCeiling) {
  // 8000 Hz and 2000 Hz plus full sweep both reach past the tuning limit of 0.25.
  auto run = [](double cutoff, double sweep) {
    Instance fx;
    ReferenceDelay ref;
    setPlain(fx, ref, 5, cutoff);
    setPlain(fx, ref, 8, sweep);
    setPlain(fx, ref, 7, 1);
    std::vector<float> in = noise(20000, 3), outL, outR;
    fx.run(in, in, outL, outR);
    return outL;
  };
  // 8000 Hz alone and 2000 Hz with full sweep give identical outputs; 1000 Hz differs.
  std::vector<float> a = run(8000, 0), b = run(2000, 1), c = run(1000, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(ZellotapSignal, SaturatorBoundsEveryEchoAtFullFeedback) {
  // Feedback 110 %, saturation 0, unfiltered wet only: the wet output is the
  // saturator's output itself.
  Instance fx;
  ReferenceDelay ref;
  setPlain(fx, ref, 0, 0.01);
  setPlain(fx, ref, 1, 110);
  setPlain(fx, ref, 2, 0);
  setPlain(fx, ref, 3, 0);
  setPlain(fx, ref, 4, 1);
  // Inputs up to ±4 drive the line far past 1.
  std::vector<float> inL = noise(40000, 4, 4.0f), inR = noise(40000, 5, 4.0f), outL, outR;
  fx.run(inL, inR, outL, outR);
  float peak = 0;
  for (std::size_t i = 0; i < outL.size(); ++i) peak = std::max({peak, std::fabs(outL[i]), std::fabs(outR[i])});
  // The saturator keeps every echo at or below 1 even at 110 % feedback; the peak above 0.9 shows
  // the bound was reached.
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.9f);
}

TEST(ZellotapSignal, ModelAgreesAtExtremeSettings) {
  struct Setting {
    const char* what;
    std::vector<std::pair<int, double>> plain;
  } settings[] = {
      {"defaults", {}},
      {"every parameter at its maximum", {{0, 2}, {1, 110}, {2, 1}, {3, 1}, {4, 1}, {5, 8000}, {6, 1}, {7, 4}, {8, 1}, {9, 11}}},
      {"every parameter at its minimum", {{0, 0}, {1, 0}, {2, -1}, {3, 0}, {4, 0}, {5, 50}, {6, 0.01}, {7, 0}, {8, 0}, {9, 0}}},
      {"short hot loop", {{0, 0.001}, {1, 100}, {6, 0.9}, {7, 1.6}, {9, 6}, {8, 0.4}}},
      {"one frame of delay", {{0, 1.5 / 44100}, {1, 90}, {7, 2.2}, {6, 0.5}}},
      {"three frames of delay", {{0, 3.5 / 44100}, {1, 105}, {7, 3.3}, {9, 3}}},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.what);
    Instance fx;
    ReferenceDelay ref;
    // Settings not listed keep the plug-in's defaults in both the plug-in and the model.
    for (auto [i, v] : s.plain) setPlain(fx, ref, i, v);
    std::vector<float> inL = noise(100000, 11), inR = noise(100000, 12), outL, outR;
    std::vector<float> refL(inL.size()), refR(inL.size());
    // Blocks of 997 frames, not a multiple of four, mix both kernel paths.
    fx.run(inL, inR, outL, outR, 997);
    ref.process(inL.data(), inR.data(), refL.data(), refR.data(), int(inL.size()));
    double err = 0;
    for (std::size_t i = 0; i < inL.size(); ++i)
      err = std::max({err, double(std::fabs(outL[i] - refL[i])), double(std::fabs(outR[i] - refR[i]))});
    // The kernel evaluates the filter update in an algebraically equal order that
    // rounds differently; with strong resonance and feedback the two drift apart by
    // a few 1e-5 over seconds, far below any fault in a coefficient or a path.
    EXPECT_LT(err, 1e-4) << s.what;
  }
}

TEST(ZellotapSignal, ZeroFrameBlocksAndSuspendChangeNothing) {
  std::vector<float> inL = noise(20000, 21), inR = noise(20000, 22);
  Instance plain, poked;
  std::vector<float> aL(inL.size()), aR(inL.size()), bL(inL.size()), bR(inL.size());
  for (std::size_t pos = 0; pos < inL.size(); pos += 500) {
    float* ins[2] = {&inL[pos], &inR[pos]};
    float* a[2] = {&aL[pos], &aR[pos]};
    float* b[2] = {&bL[pos], &bR[pos]};
    plain.e->processReplacing(plain.e, ins, a, 500);
    // A zero-frame block, a switch off and on, and a negative frame count around each real block
    // must leave the output identical to an instance given only the real blocks.
    poked.e->processReplacing(poked.e, ins, b, 0);
    poked.call(effMainsChanged, 0, 0);
    poked.call(effMainsChanged, 0, 1);
    poked.e->processReplacing(poked.e, ins, b, 500);
    poked.e->processReplacing(poked.e, ins, b + 0, -3);
  }
  EXPECT_EQ(aL, bL);
  EXPECT_EQ(aR, bR);
}

TEST(ZellotapSignal, ProgramChangeIsHeardFromTheNextBlock) {
  Instance fx;
  fx.call(effSetProgram, 0, 5);
  fx.set(3, 0.25f);  // program 5: dry 0.25
  fx.call(effSetProgram, 0, 0);
  std::vector<float> in(1000, 0.5f), outL, outR;
  float* ins[2] = {in.data(), in.data()};
  outL.assign(1000, 0);
  outR.assign(1000, 0);
  float* outs[2] = {outL.data(), outR.data()};
  // The first half runs under program 0 with dry level 1, so it outputs 0.5.
  fx.e->processReplacing(fx.e, ins, outs, 500);
  fx.call(effSetProgram, 0, 5);
  float* outs2[2] = {outL.data() + 500, outR.data() + 500};
  float* ins2[2] = {in.data() + 500, in.data() + 500};
  fx.e->processReplacing(fx.e, ins2, outs2, 500);
  EXPECT_FLOAT_EQ(outL[499], 0.5f);
  // From the next block, program 5's dry level applies: 0.5 * 0.25 = 0.125. No echo arrives before
  // 8820 frames.
  EXPECT_FLOAT_EQ(outL[500], 0.125f);
}

TEST(ZellotapSignal, AccumulatingCallAddsToTheOutput) {
  std::vector<float> inL = noise(12000, 31), inR = noise(12000, 32);
  Instance replacing, accumulating;
  std::vector<float> rL, rR;
  replacing.run(inL, inR, rL, rR, 600);
  // The output buffers start at 0.25 and -0.5, so the accumulated result must equal the replaced
  // output plus those offsets.
  std::vector<float> aL(inL.size(), 0.25f), aR(inL.size(), -0.5f);
  for (std::size_t pos = 0; pos < inL.size(); pos += 600) {
    float* ins[2] = {&inL[pos], &inR[pos]};
    float* outs[2] = {&aL[pos], &aR[pos]};
    // The record's process routine adds to the outputs instead of replacing them.
    accumulating.e->process(accumulating.e, ins, outs, 600);
  }
  for (std::size_t i = 0; i < inL.size(); ++i) {
    ASSERT_FLOAT_EQ(aL[i], rL[i] + 0.25f) << i;
    ASSERT_FLOAT_EQ(aR[i], rR[i] - 0.5f) << i;
  }
}

TEST(ZellotapSignal, InPlaceProcessingMatchesSeparateBuffers) {
  std::vector<float> inL = noise(15000, 41), inR = noise(15000, 42);
  Instance separate, inPlace;
  std::vector<float> sL, sR;
  separate.run(inL, inR, sL, sR, 256);
  std::vector<float> bufL = inL, bufR = inR;
  for (std::size_t pos = 0; pos < inL.size(); pos += 256) {
    int n = int(std::min<std::size_t>(256, inL.size() - pos));
    float* io[2] = {&bufL[pos], &bufR[pos]};
    // Inputs and outputs are the same buffers; bit-for-bit equality shows no input frame is
    // overwritten before it is read.
    inPlace.e->processReplacing(inPlace.e, io, io, n);
  }
  EXPECT_EQ(bufL, sL);
  EXPECT_EQ(bufR, sR);
}

TEST(ZellotapSignal, DoubleReplacingDoesNothing) {
  Instance fx;
  std::vector<double> in(64, 0.5), out(64, 7.0);
  double* ins[2] = {in.data(), in.data()};
  double* outs[2] = {out.data(), out.data()};
  fx.e->processDoubleReplacing(fx.e, ins, outs, 64);
  // The double-precision call leaves its outputs at 7.
  for (double v : out) EXPECT_EQ(v, 7.0);
}

TEST(ZellotapThreads, ParametersAndDisplaysWhileTheAudioThreadRuns) {
  // A host moves knobs and shows values on its control thread while its audio thread
  // processes; no value is torn and no state is poisoned: every output stays finite.
  Instance fx;
  std::vector<float> inL = noise(256, 51), inR = noise(256, 52), outL(256), outR(256);
  std::atomic<bool> running{true};
  std::thread control([&] {
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    while (running.load()) {
      for (int i = 0; i < 10; ++i) {
        // Random normalised values, including ones that mute or resonate, are set while blocks
        // run.
        fx.set(i, unit(gen));
        (void)fx.get(i);
      }
      (void)fx.display(7);
      (void)fx.display(0);
      // Program switches in the middle of processing change every parameter at once.
      fx.call(effSetProgram, 0, static_cast<VstIntPtr>(gen() % 8));
    }
  });
  bool finite = true;
  for (int block = 0; block < 400; ++block) {
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    fx.e->processReplacing(fx.e, ins, outs, 256);
    for (int i = 0; i < 256; ++i) {
      finite = finite && std::isfinite(outL[i]) && std::isfinite(outR[i]);
    }
  }
  running.store(false);
  control.join();
  EXPECT_TRUE(finite);
}

TEST(ZellotapSignal, NegativeFilterQFromBelowRangeValuesKeepsTheFilterDamped) {
  // A normalised "Filter Q" below 0 gives a negative Q, whose fourth root is no
  // number; the damping then comes from the other two limits (here 2).
  Instance fx;
  ReferenceDelay ref;
  // -0.5 normalised is 0.01 - 0.5 * 0.99 = -0.485 plain Q.
  fx.set(6, -0.5f);
  setPlain(fx, ref, 7, 1);
  std::vector<float> in = noise(20000, 61), outL, outR;
  fx.run(in, in, outL, outR);
  bool finite = true;
  for (float v : outL) finite = finite && std::isfinite(v);
  EXPECT_TRUE(finite);
  // It matches the model at Q = 0, whose damping is 2 * (1 - 0) = 2.
  ref.plain[6] = 0.0;
  std::vector<float> refL(in.size()), refR(in.size());
  ref.process(in.data(), in.data(), refL.data(), refR.data(), int(in.size()));
  // Compared against the model at Q 0, whose damping is 2.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(outL[i], refL[i], 1e-4) << i;
}

TEST(ZellotapThreads, EveryBlockHearsOneWholeProgram) {
  // Program 0: the whole line of delay (no echo within its first two seconds), dry
  // and effect level 1: the output is the input. Program 1: 44 frames of delay, dry
  // and effect level 0: silence. A block that took its delay from program 1 and its
  // levels from program 0 would let the short echo through. The host switches
  // programs as fast as it can while the audio thread runs short blocks.
  constexpr int kBlock = 4;
  std::vector<float> in(kBlock, 0.5f), outL(kBlock), outR(kBlock);
  int mixed = 0, whole = 0;
  // Each round uses a fresh instance, so the line is empty and the write position starts at 0.
  for (int round = 0; round < 8; ++round) {
    Instance fx;
    // Program 0: delay 0, which is the whole line, effect level 1, and dry level at its default of
    // 1.
    fx.set(0, 0.0f);
    fx.set(4, 1.0f);
    fx.call(effSetProgram, 0, 1);
    // Program 1: 0.0005 normalised is 0.001 s, 44 frames, with dry and effect level 0.
    fx.set(0, 0.0005f);
    fx.set(3, 0.0f);
    fx.set(4, 0.0f);

    std::atomic<bool> running{true}, started{false};
    std::thread control([&] {
      started.store(true);
      // Toggles between programs 0 and 1 as fast as possible until the audio loop ends.
      for (VstIntPtr p = 0; running.load(std::memory_order_relaxed); p ^= 1) fx.call(effSetProgram, 0, p);
    });
    while (!started.load()) std::this_thread::yield();
    // 88200 / 4 blocks fill exactly one line, so program 0's echo never arrives during the run.
    for (int block = 0; block < 88200 / kBlock; ++block) {
      float* ins[2] = {in.data(), in.data()};
      float* outs[2] = {outL.data(), outR.data()};
      fx.e->processReplacing(fx.e, ins, outs, kBlock);
      bool isInput = true, isSilent = true;
      for (int i = 0; i < kBlock; ++i) {
        isInput = isInput && outL[i] == 0.5f && outR[i] == 0.5f;
        isSilent = isSilent && outL[i] == 0.0f && outR[i] == 0.0f;
      }
      (isInput || isSilent ? whole : mixed)++;
    }
    running.store(false);
    control.join();
  }
  EXPECT_EQ(mixed, 0) << "of " << (mixed + whole) << " blocks";
}
