/*
 * Tests the effect base QvAuBase through its static helpers and through a small effect that adds
 * nothing to the base. The areas covered are the unit-dependent mapping between normalised and
 * plain values, number formatting, unit labels and displays, property and listener answers,
 * program bounds, and the per-channel kernel processing. The delay's own property answers are
 * checked against the base's. A subclass that overrides GetProperty shows how getParameterDisplay
 * uses a string returned through the string-from-value property: it releases that string and falls
 * back to the number when the text is too long. Every effect here is built with a host callback
 * that answers only the version query.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "delay/qvzellotap.h"

namespace {

VstIntPtr host(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

// A base-only effect with one parameter of every unit that changes a mapping or a
// display, to show what the base does for units the delay does not use.
const QvParameterInfo kUnits[] = {
    {"Steps", kQvUnitIndexed, 0, 10, 3},      {"Switch", kQvUnitBoolean, 0, 1, 0},
    {"Beats", kQvUnitBeats, 1, 16, 4},         {"Tempo", kQvUnitBPM, 40, 240, 120},
    {"Time", kQvUnitMilliseconds, 0, 1000, 5}, {"A name far longer than fifteen", kQvUnitDecibels, -60, 6, 0},
};

// Adds no processing or property of its own, so every answer in the tests below comes from
// QvAuBase; the count 6 must match the entries of kUnits.
class UnitsEffect : public QvAuBase {
 public:
  explicit UnitsEffect(audioMasterCallback h) : QvAuBase(h, 2, kUnits, 6) {}
};

// buf has room for any display, which the formatting test shows ends at 23 characters.
std::string display(QvAuBase& fx, VstInt32 index) {
  char buf[64];
  fx.getParameterDisplay(index, buf);
  return buf;
}

// Two distinct no-op procedures, so that removal can be told apart by procedure.
void listenerA(void*, void*, std::uint32_t, std::int32_t, std::uint32_t) {}
void listenerB(void*, void*, std::uint32_t, std::int32_t, std::uint32_t) {}

}  // namespace

TEST(QvAuBase, MappingsByUnit) {
  struct Case {
    QvParameterInfo info;
    float normalised;
    float plain;
  } cases[] = {
      {{"hz", kQvUnitHertz, 50, 8000, 1000}, 0.5f, 632.455532f},
      {{"hz", kQvUnitHertz, 50, 8000, 1000}, 0.0f, 50.0f},
      {{"hz", kQvUnitHertz, 50, 8000, 1000}, 1.0f, 8000.0f},
      {{"idx", kQvUnitIndexed, 0, 10, 0}, 0.34f, 3.0f},
      {{"idx", kQvUnitIndexed, 0, 10, 0}, 0.375f, 4.0f},  // rounds to the nearest step
      {{"beats", kQvUnitBeats, 1, 16, 4}, 0.5f, 9.0f},
      {{"lin", kQvUnitGeneric, -1, 1, 0}, 0.75f, 0.5f},
      {{"lin", kQvUnitPercent, 0, 110, 0}, 1.2f, 132.0f},  // not limited
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.info.unit << " " << c.normalised);
    // Hertz maps logarithmically, so 0.5 gives 50 * 160^0.5 ≈ 632.456. Indexed and beats values
    // round to the nearest step: 0.34 * 10 = 3.4 gives 3, and 1 + 0.5 * 15 = 8.5 gives 9. Other
    // units are linear and unlimited: 1.2 * 110 = 132.
    EXPECT_NEAR(QvAuBase::plainFromNormalised(c.info, c.normalised), c.plain, 1e-3);
  }
  QvParameterInfo hz{"hz", kQvUnitHertz, 50, 8000, 1000};
  // The inverse of the Hertz mapping: log(1000 / 50) / log(8000 / 50) = log 20 / log 160 ≈ 0.5903.
  EXPECT_NEAR(QvAuBase::normalisedFromPlain(hz, 1000), std::log(20.0) / std::log(160.0), 1e-6);
  QvParameterInfo lin{"lin", kQvUnitPan, -1, 1, 0};
  // Pan maps linearly: (0.5 - -1) / (1 - -1) = 0.75.
  EXPECT_NEAR(QvAuBase::normalisedFromPlain(lin, 0.5f), 0.75, 1e-7);
}

TEST(QvAuBase, NumberFormatsByMagnitude) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{0.2f, "0.200"},  {9.9994f, "9.999"}, {-250.0f, "-250.000"}, {10.0f, "10.00"},
               {99.5f, "99.50"}, {100.0f, "100.0"},  {999.9f, "999.9"},     {1000.0f, "1000"},
               {8000.4f, "8000"}, {1e30f, "1000000015047466219876688855040"}};
  // The expected texts show the decimals falling with size: three below 10, two below 100, one
  // below 1000 and none from 1000 on. -250 still gets three, so the comparison is on the signed
  // value. 1e30 prints every integer digit of the float before the cut.
  for (const Case& c : cases) {
    char buf[64];
    QvAuBase::formatNumber(c.v, buf);
    // Displays end at 23 characters.
    EXPECT_EQ(std::string(buf), std::string(c.text).substr(0, 23)) << c.v;
  }
}

TEST(QvAuBase, LabelsAndDisplaysOfOtherUnits) {
  struct Label {
    std::uint32_t unit;
    const char* label;
  } labels[] = {{3, "%"}, {4, "seconds"}, {8, "Hz"}, {9, "cents"}, {13, "dB"}, {18, "L/R"},
                {22, "BPM"}, {23, "beats"}, {24, "ms"}, {0, ""}, {1, ""}, {14, ""}, {99, ""}};
  // Units without a label, including the unknown 99, give an empty string rather than null.
  for (const Label& l : labels) EXPECT_STREQ(QvAuBase::unitLabel(l.unit), l.label) << l.unit;

  UnitsEffect fx(host);
  EXPECT_EQ(display(fx, 0), "3.00000") << "indexed: the kit's conversion, 8 bytes";
  EXPECT_EQ(display(fx, 1), "Off");
  fx.setParameter(1, 1.0f);
  EXPECT_EQ(display(fx, 1), "On");
  // 0.3 still shows On, so the switch display does not round to the nearer end.
  fx.setParameter(1, 0.3f);
  EXPECT_EQ(display(fx, 1), "On");
  // The BPM default of 120 uses the general number format, with one decimal from 100 on.
  EXPECT_EQ(display(fx, 3), "120.0");
  char name[64];
  fx.getParameterName(5, name);
  // Names are cut to 15 characters plus the terminator.
  EXPECT_STREQ(name, "A name far long");
  char label[64];
  fx.getParameterLabel(2, label);
  EXPECT_STREQ(label, "beats");
}

TEST(QvAuBase, PropertyAnswersOfTheBase) {
  UnitsEffect fx(host);
  QvParameterStringFromValue request{0, nullptr, nullptr};
  // The base answers no property at all, not even string-from-value, and has no value strings.
  EXPECT_EQ(fx.GetProperty(kQvPropertyParameterStringFromValue, 0, 0, &request), kQvInvalidProperty);
  std::uint32_t size = 99;
  bool writable = true;
  EXPECT_EQ(fx.GetPropertyInfo(kQvPropertyInPlaceProcessing, 0, 0, &size, &writable), kQvInvalidProperty);
  EXPECT_EQ(fx.SetProperty(1, 0, 0, nullptr, 0), kQvInvalidProperty);
  EXPECT_EQ(fx.GetParameterValueStrings(0, 0, nullptr), kQvInvalidParameter);
}

TEST(QvZellotap, PropertyAnswers) {
  QvZellotap fx(host);
  struct Case {
    std::uint32_t property;
    std::int32_t param;
    QvStatus status;
  } cases[] = {
      {kQvPropertyParameterStringFromValue, kParamFilterType, kQvNoErr},
      {kQvPropertyParameterStringFromValue, kParamDelayTime, kQvInvalidParameter},
      {kQvPropertyParameterStringFromValue, 10, kQvInvalidParameter},
      {kQvPropertyParameterStringFromValue, -1, kQvInvalidParameter},
      {kQvPropertyInPlaceProcessing, kParamFilterType, kQvInvalidProperty},
      {0, kParamFilterType, kQvInvalidProperty},
  };
  for (const Case& c : cases) {
    QvParameterStringFromValue request{c.param, nullptr, nullptr};
    EXPECT_EQ(fx.GetProperty(c.property, 0, 0, &request), c.status) << c.property << " " << c.param;
    // Releases any string handed out, so the table's counts return to its own reference.
    if (request.outString) request.outString->release();
  }
  // Missing request data is refused as an invalid property, not as an invalid parameter.
  EXPECT_EQ(fx.GetProperty(kQvPropertyParameterStringFromValue, 0, 0, nullptr), kQvInvalidProperty);

  // A value given with the request is named instead of the current one.
  for (auto [value, name] : {std::pair<float, const char*>{3.0f, "High"}, {2.0f, "Band"}, {4.004f, "Thru"}}) {
    QvParameterStringFromValue request{kParamFilterType, &value, nullptr};
    ASSERT_EQ(fx.GetProperty(kQvPropertyParameterStringFromValue, 0, 0, &request), kQvNoErr);
    ASSERT_NE(request.outString, nullptr) << value;
    EXPECT_EQ(request.outString->text(), name);
    request.outString->release();
  }
  // Values between types, outside 0 to 4, or 0.006 away from a whole type get no string.
  for (float value : {4.5f, -1.0f, 0.5f, 1e20f, -0.006f}) {
    QvParameterStringFromValue request{kParamFilterType, &value, nullptr};
    fx.GetProperty(kQvPropertyParameterStringFromValue, 0, 0, &request);
    EXPECT_EQ(request.outString, nullptr) << value;
  }

  struct Info {
    std::uint32_t property;
    QvStatus status;
    std::uint32_t size;
  } infos[] = {{kQvPropertyInPlaceProcessing, kQvNoErr, 4},
               {kQvPropertyParameterStringFromValue, kQvNoErr, sizeof(QvParameterStringFromValue)},
               {30, kQvInvalidProperty, 0}};
  // In-place processing reports 4 bytes and the request its struct size, and neither is writable;
  // property 30 is unknown.
  for (const Info& i : infos) {
    std::uint32_t size = 0;
    bool writable = true;
    EXPECT_EQ(fx.GetPropertyInfo(i.property, 0, 0, &size, &writable), i.status) << i.property;
    if (i.status == kQvNoErr) {
      EXPECT_EQ(size, i.size);
      EXPECT_FALSE(writable);
    }
  }
  // This matches the vendor version the plug-in reports through effGetVendorVersion.
  EXPECT_EQ(fx.getVersion(), 131080);
}

TEST(QvAuBase, ListenersAddedAndRemovedByPropertyAndProcedure) {
  UnitsEffect fx(host);
  int user = 0;
  EXPECT_EQ(fx.AddPropertyListener(33, listenerA, &user), kQvNoErr);
  // The first addition reserves room for at least 32 entries.
  EXPECT_GE(fx.propertyListeners().capacity(), 32u);
  fx.AddPropertyListener(33, listenerB, &user);
  fx.AddPropertyListener(29, listenerA, nullptr);
  // The same property and procedure with other user data is kept as a separate entry.
  fx.AddPropertyListener(33, listenerA, nullptr);
  EXPECT_EQ(fx.RemovePropertyListener(33, listenerA), kQvNoErr);
  // Removal matches property and procedure only, so both listenerA entries on 33 go whatever their
  // user data was. listenerB on 33 and listenerA on 29 remain, in insertion order.
  ASSERT_EQ(fx.propertyListeners().size(), 2u);
  EXPECT_EQ(fx.propertyListeners()[0].proc, listenerB);
  EXPECT_EQ(fx.propertyListeners()[1].property, 29u);
  fx.RemovePropertyListener(5, listenerB);
  // A pair that matches no entry removes nothing.
  EXPECT_EQ(fx.propertyListeners().size(), 2u);
}

TEST(QvProgramBasic, ValuesAndNameStayInBounds) {
  QvProgramBasic p;
  p.setValue(9, 2.5f);
  p.setValue(10, 7.0f);
  p.setValue(-1, 7.0f);
  EXPECT_EQ(p.getValue(9), 2.5f);
  // Only indices 0 to 9 are stored; writes elsewhere are ignored and reads give 0.
  EXPECT_EQ(p.getValue(10), 0.0f);
  EXPECT_EQ(p.getValue(-1), 0.0f);
  p.setName("0123456789012345678901234567890123456789");
  // Names keep 31 characters; a null name clears the name to empty.
  EXPECT_EQ(std::string(p.getName()), "0123456789012345678901234567890");
  p.setName(nullptr);
  EXPECT_STREQ(p.getName(), "");
}

namespace {

// A delay whose string-from-value property answers texts of a chosen length for
// "Delay Time", to show what the display does with them.
class TalkativeDelay : public QvZellotap {
 public:
  explicit TalkativeDelay(audioMasterCallback h) : QvZellotap(h) {}
  // Answers Delay Time requests with the chosen text, adding one reference as a property caller
  // expects, and keeps the string so its count can be checked. Every other request goes to the
  // delay.
  QvStatus GetProperty(std::uint32_t property, std::int32_t scope, std::uint32_t element, void* data) override {
    auto* request = static_cast<QvParameterStringFromValue*>(data);
    if (property == kQvPropertyParameterStringFromValue && request && request->param == kParamDelayTime) {
      // answer must be a static literal, since the table keys on its address.
      request->outString = CFString::fromLiteral(answer);
      request->outString->retain();
      lastString = request->outString;
      return kQvNoErr;
    }
    return QvZellotap::GetProperty(property, scope, element, data);
  }
  const char* answer = "";
  CFString* lastString = nullptr;
};

}  // namespace

TEST(QvAuBase, DisplayCopiesGivenTextsUpToTwentyThreeCharacters) {
  static const char k23[] = "twenty-three characters";  // 23
  static const char k24[] = "twenty-four characters!!";  // 24
  ASSERT_EQ(std::strlen(k23), 23u);
  ASSERT_EQ(std::strlen(k24), 24u);
  TalkativeDelay fx(host);
  char text[64];

  fx.answer = k23;
  fx.getParameterDisplay(kParamDelayTime, text);
  EXPECT_STREQ(text, k23);
  ASSERT_NE(fx.lastString, nullptr);
  EXPECT_EQ(fx.lastString->retainCount(), 1) << "the display releases the reference it was given";

  // 24 characters would exceed the display's 23.
  fx.answer = k24;
  fx.getParameterDisplay(kParamDelayTime, text);
  EXPECT_STREQ(text, "0.200") << "a text too long to show gives way to the number";
  EXPECT_EQ(fx.lastString->retainCount(), 1);
}

TEST(QvAuBase, ChannelKernelsOfTheBaseProcessing) {
  // The base's own block processing runs kernel i on channel i; a channel without a
  // kernel is silent. (The delay replaces this processing and keeps no kernels.)
  class Halver : public QvAuBase::Kernel {
   public:
    void process(const float* in, float* out, VstInt32 frames) override {
      for (VstInt32 i = 0; i < frames; ++i) out[i] = in[i] * 0.5f;
    }
  };
  class KernelEffect : public UnitsEffect {
   public:
    // Two inputs and outputs but only one kernel, so channel 1 has none.
    explicit KernelEffect(audioMasterCallback h) : UnitsEffect(h) {
      setNumInputs(2);
      setNumOutputs(2);
      kernels.push_back(std::make_unique<Halver>());
    }
  };
  KernelEffect fx(host);
  float inL[3] = {1, 2, 3}, inR[3] = {4, 5, 6}, outL[3] = {9, 9, 9}, outR[3] = {9, 9, 9};
  float* ins[2] = {inL, inR};
  float* outs[2] = {outL, outR};
  fx.processReplacing(ins, outs, 3);
  // Channel 0 halves 3 to 1.5; channel 1's output is overwritten with zeros, not left at 9.
  EXPECT_EQ(outL[2], 1.5f);
  EXPECT_EQ(outR[0], 0.0f);
  EXPECT_EQ(outR[2], 0.0f);
}
