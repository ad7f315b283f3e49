// The kit classes driven through the effect record, as a host drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/vst/audioeffectx.h"

namespace {

// Counts PassThrough destructions, so a test can see that effClose really deleted the instance.
int g_destroyed = 0;
// What testHost answers for audioMasterVersion; tests change it and put it back to 2400.
VstIntPtr g_hostVersion = 2400;

VstIntPtr testHost(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  return opcode == audioMasterVersion ? g_hostVersion : 0;
}

// The smallest effect: gain of one, counts its process calls.
class PassThrough : public AudioEffectX {
 public:
  // Three programs and two parameters, which the record test reads back from the record.
  explicit PassThrough(audioMasterCallback host) : AudioEffectX(host, 3, 2) {}
  ~PassThrough() override { ++g_destroyed; }
  void processReplacing(float** in, float** out, VstInt32 n) override {
    for (VstInt32 i = 0; i < n; ++i) out[0][i] = in[0][i];
    ++replacingCalls;
  }
  int replacingCalls = 0;
};

// Calls through the record's dispatcher pointer, as a host would, rather than through the C++
// object.
VstIntPtr dispatch(AEffect* e, VstInt32 op, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
  return e->dispatcher(e, op, index, value, ptr, opt);
}

}  // namespace

TEST(VstKit, RecordCarriesMagicCountsAndEntryPoints) {
  auto* fx = new PassThrough(testHost);
  AEffect* e = fx->getAeffect();
  EXPECT_EQ(e->magic, 0x56737450);
  EXPECT_EQ(e->numPrograms, 3);
  EXPECT_EQ(e->numParams, 2);
  EXPECT_EQ(e->object, fx);
  EXPECT_EQ(e->version, 1);
  ASSERT_NE(e->dispatcher, nullptr);
  ASSERT_NE(e->processReplacing, nullptr);
  ASSERT_NE(e->process, nullptr);
  ASSERT_NE(e->processDoubleReplacing, nullptr);
  for (char c : e->future) EXPECT_EQ(c, 0);

  float in[4] = {1, 2, 3, 4}, out[4] = {};
  float* ins[1] = {in};
  float* outs[1] = {out};
  // Goes through the static entry point, which must reach the override: one call is counted and
  // the last sample is copied.
  e->processReplacing(e, ins, outs, 4);
  EXPECT_EQ(fx->replacingCalls, 1);
  EXPECT_EQ(out[3], 4.0f);
  // The old accumulating call does nothing by default.
  float acc[4] = {9, 9, 9, 9};
  float* accs[1] = {acc};
  e->process(e, ins, accs, 4);
  EXPECT_EQ(acc[0], 9.0f);
  delete fx;
}

TEST(VstKit, NeutralAnswersOfUnlistedOpcodes) {
  auto* fx = new PassThrough(testHost);
  AEffect* e = fx->getAeffect();
  EXPECT_EQ(dispatch(e, effIdentify), vstFourCC('N', 'v', 'E', 'f'));
  EXPECT_EQ(dispatch(e, effSetTotalSampleToProcess, 0, 4096), 4096);
  char text[64] = "unchanged";
  // Opcodes that neither dispatcher lists, and ones whose defaults answer 0, all come back 0.
  // effGetChunk with a null ptr returns 0 before getChunk is called.
  for (VstInt32 op : std::initializer_list<VstInt32>{effEditGetRect, effEditOpen, effGetChunk, effProcessEvents, effCanBeAutomated,
                      effGetPlugCategory, effGetVendorVersion, effGetTailSize, effGetVstVersion,
                      effStartProcess, 9, 200}) {
    EXPECT_EQ(dispatch(e, op), 0) << "opcode " << op;
  }
  EXPECT_EQ(dispatch(e, effCanDo, 0, 0, text), 0);
  EXPECT_EQ(dispatch(e, effGetEffectName, 0, 0, text), 0);
  EXPECT_EQ(dispatch(e, effGetProgramNameIndexed, 0, 0, text), 0);
  delete fx;
}

TEST(VstKit, ProgramNumbersOutsideTheRangeAreIgnored) {
  auto* fx = new PassThrough(testHost);
  AEffect* e = fx->getAeffect();
  // With three programs: 2 is taken, 3 and -1 are ignored so 2 stays, 1 is taken, and 1000 is
  // ignored so 1 stays.
  for (auto [value, expected] : {std::pair<VstIntPtr, VstIntPtr>{2, 2}, {3, 2}, {-1, 2}, {1, 1}, {1000, 1}}) {
    dispatch(e, effSetProgram, 0, value);
    EXPECT_EQ(dispatch(e, effGetProgram), expected) << "after set " << value;
  }
  delete fx;
}

TEST(VstKit, StreamSettingsAndHostVersion) {
  auto* fx = new PassThrough(testHost);
  AEffect* e = fx->getAeffect();
  EXPECT_EQ(fx->getSampleRate(), 44100.0f);
  EXPECT_EQ(fx->getBlockSize(), 1024);
  // The sample rate travels in opt, the block size in value.
  dispatch(e, effSetSampleRate, 0, 0, nullptr, 48000.0f);
  dispatch(e, effSetBlockSize, 0, 256);
  EXPECT_EQ(fx->getSampleRate(), 48000.0f);
  EXPECT_EQ(fx->getBlockSize(), 256);
  g_hostVersion = 2400;
  EXPECT_EQ(fx->getMasterVersion(), 2400);
  g_hostVersion = 0;
  EXPECT_EQ(fx->getMasterVersion(), 0);
  g_hostVersion = 2400;
  delete fx;
  // A null host callback makes callHost return 0 without calling anything. Built on the stack,
  // this instance is never sent effClose.
  PassThrough orphan(nullptr);
  EXPECT_EQ(orphan.getMasterVersion(), 0);
}

TEST(VstKit, CloseDestroysTheInstance) {
  g_destroyed = 0;
  auto* fx = new PassThrough(testHost);
  // effClose runs delete this, so fx is dangling afterwards and is not deleted here.
  dispatch(fx->getAeffect(), effClose);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(VstKit, TextHelpersStayInsideTheirBuffers) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  vstCopyText(buf, "abcdefghij", 5);
  EXPECT_STREQ(buf, "abcd");
  // maxLen 5 writes only buf[0..4]; byte 5 keeps its fill.
  EXPECT_EQ(buf[5], 'x');
  vstCopyText(buf, nullptr, 5);
  EXPECT_STREQ(buf, "");

  struct Case {
    float value;
    VstInt32 maxLen;
    const char* expected;
  } cases[] = {
      {1.5f, 8, "1.50000"},   {0.0f, 8, "0.00000"},     {-2.25f, 8, "-2.2500"},
      {1234.5f, 8, "1234.50"}, {1234567.0f, 8, "1234567"}, {123456789.0f, 8, "1.2e+08"},
      {3.0f, 4, "3.0"},        {2.0f, 2, "2"},
  };
  // Each value is written over a buffer filled with 'x', so a missing terminator would make the
  // strings differ.
  for (const Case& c : cases) {
    std::memset(buf, 'x', sizeof buf);
    AudioEffect::float2string(c.value, buf, c.maxLen);
    EXPECT_STREQ(buf, c.expected) << c.value << " in " << c.maxLen;
    // The written length must leave room for the terminator within maxLen.
    EXPECT_LT(std::strlen(buf), static_cast<std::size_t>(c.maxLen));
  }
  AudioEffect::int2string(-42, buf, 8);
  EXPECT_STREQ(buf, "-42");
}
