// The effect knobs: what the MIDI controllers make the looper send to its two
// plug-ins, value by value and bit for bit, and that each deck's plug-ins process that
// deck's sound only. A probe plug-in stands in for both plug-ins and logs what it gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"

namespace {

struct Set {
  int index;
  float value;
  bool operator==(const Set& o) const {
    return index == o.index && std::memcmp(&value, &o.value, sizeof value) == 0;
  }
};
using Sets = std::vector<Set>;

std::ostream& operator<<(std::ostream& os, const Set& s) {
  return os << "{" << s.index << ", " << std::hexfloat << s.value << std::defaultfloat << "}";
}

class Effects : public DeckFixture {
 protected:
  void SetUp() override {
    DeckFixture::SetUp();
    std::filesystem::create_directories(dir_ / "VST");
    for (const char* name : {"1_filter.so", "2_zellotap.so"})
      std::filesystem::copy_file(PROBE_PLUGIN, dir_ / "VST" / name);
    log_ = (dir_ / "probe.log").string();
    ::setenv("RIG_PROBE_LOG", log_.c_str(), 1);
    midi.ports = {"knobs"};
  }
  void TearDown() override {
    ::unsetenv("RIG_PROBE_LOG");
    DeckFixture::TearDown();
  }
  void startWith(const std::string& settings) {
    writeFile("vantor.ini", "[settings]\nshowhelp=1\nusefx=1\ndir1=a\n" + settings);
    engine = std::make_unique<vtengine>();
    ASSERT_TRUE(engine->init());
    std::filesystem::remove(log_);  // the starting values are another test's matter
  }
  vtplugin& plugin(int d, const std::string& file) { return engine->fmod->decks[d]->plugins.at(file); }
  int serial(int d, const std::string& file) {
    float v = 0;
    plugin(d, file).unit->getParameter(10, &v);
    return static_cast<int>(v);
  }
  float peak(int d, const std::string& file) {
    float v = -1;
    plugin(d, file).unit->getParameter(11, &v);
    return v;
  }
  // Sends a controller through the MIDI input as the MIDI thread takes it.
  void controller(int c, int v) {
    midi.push({0xB0, static_cast<unsigned char>(c), static_cast<unsigned char>(v)});
    engine->command(1);
  }
  // What each plug-in instance was given since the last call, by serial.
  std::map<int, Sets> given() {
    std::map<int, Sets> out;
    std::ifstream in(log_);
    int serial = 0, index = 0;
    std::string hex;
    while (in >> serial >> index >> hex) {
      const std::uint32_t bits = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
      float value;
      std::memcpy(&value, &bits, sizeof value);
      out[serial].push_back({index, value});
    }
    in.close();
    std::filesystem::remove(log_);
    return out;
  }
  std::string log_;
};

// The effect table, written out with its single-precision constants.
Sets filterValues(int v) {
  return {{0, std::exp(static_cast<float>(v) / 184.05797f) - 1.0f}, {1, v > 83 ? 0.33f : 0.0f}};
}
Sets delayAmountValues(int v) {
  Sets s;
  if (v > 63) {  // right half first
    const int a = v - 63;
    if (a > 15)
      s = {{1, 0.7f}, {7, 0.2f}, {9, 0.18f}, {4, static_cast<float>(a) * 0.015873017f}};
    else
      s = {{1, 0.0f}, {4, 0.0f}};
  }
  if (v <= 62) {  // then the left half
    const int a = 63 - v;
    if (a > 15)
      s = {{1, 0.7f}, {7, 0.0f}, {9, 0.0f}, {4, static_cast<float>(a) * 0.012698413f}};
    else
      s = {{1, 0.0f}, {4, 0.0f}};
  }
  return s;
}
Sets delayTimeValues(int v) { return {{0, static_cast<float>(v + 5) * 0.0015748031f}}; }

const int kKnobValues[] = {0, 47, 48, 62, 63, 64, 78, 79, 83, 84, 127};

TEST_F(Effects, KnobsSendTheMappedValuesBitForBitInOrder) {
  startWith("");
  const int filterA = serial(0, "1_filter.so"), filterB = serial(1, "1_filter.so");
  const int delayA = serial(0, "2_zellotap.so"), delayB = serial(1, "2_zellotap.so");
  for (int v : kKnobValues) {
    SCOPED_TRACE(testing::Message() << "v = " << v);
    controller(1, v);  // deck A's filter
    EXPECT_EQ(given(), (std::map<int, Sets>{{filterA, filterValues(v)}}));
    controller(3, v);  // deck B's filter
    EXPECT_EQ(given(), (std::map<int, Sets>{{filterB, filterValues(v)}}));
    controller(7, v);  // deck A's delay amount
    std::map<int, Sets> amountA;
    if (!delayAmountValues(v).empty()) amountA[delayA] = delayAmountValues(v);
    EXPECT_EQ(given(), amountA);
    controller(9, v);  // deck B's delay amount
    std::map<int, Sets> amountB;
    if (!delayAmountValues(v).empty()) amountB[delayB] = delayAmountValues(v);
    EXPECT_EQ(given(), amountB);
    controller(10, v);  // both delay times
    EXPECT_EQ(given(), (std::map<int, Sets>{{delayA, delayTimeValues(v)}, {delayB, delayTimeValues(v)}}));
  }
  // Spot checks of the table against the values the knobs must give.
  // The filter's parameter 0, e^(v / 184.05797) - 1, worked out apart from the code
  // (in double precision, to nine places): the formula above must give the same.
  const std::map<int, double> filterByHand = {
      {0, 0.0},           {47, 0.290918954}, {48, 0.297951695}, {62, 0.400529523},
      {63, 0.408159407},  {64, 0.415830858}, {78, 0.527724739}, {79, 0.536047565},
      {83, 0.569794759},  {84, 0.578346777}, {127, 0.993715541},
  };
  for (int v : kKnobValues) {
    EXPECT_NEAR(filterValues(v)[0].value, filterByHand.at(v), 1e-6) << v;
    EXPECT_EQ(filterValues(v)[1].value, v >= 84 ? 0.33f : 0.0f) << v;
  }
  EXPECT_EQ(delayAmountValues(63), Sets{});
  EXPECT_EQ(delayAmountValues(47).back(), (Set{4, 16 * 0.012698413f}));
  EXPECT_EQ(delayAmountValues(79)[2], (Set{9, 0.18f}));
  EXPECT_NEAR(filterValues(127)[0].value, 0.99372, 1e-5);
  EXPECT_EQ(delayTimeValues(0)[0], (Set{0, 5 * 0.0015748031f}));
}

// The controller table, row by row, with both decks playing: which deck's plug-in each
// controller moves (and with what), which deck's jog wheel it is, and that the other
// controllers do nothing.
TEST_F(Effects, EachControllerActsOnItsDecks) {
  for (const char* folder : {"a", "b"}) std::filesystem::create_directories(dir_ / folder);
  trackfiles::writeRampWav((dir_ / "a" / "t.wav").string(), 12000, {{3000, "B"}});
  trackfiles::writeRampWav((dir_ / "b" / "u.wav").string(), 12000, {{3000, "B"}});
  startWith("dir2=b\n");
  const int filterA = serial(0, "1_filter.so"), filterB = serial(1, "1_filter.so");
  const int delayA = serial(0, "2_zellotap.so"), delayB = serial(1, "2_zellotap.so");
  deck(0).command(0);
  deck(1).command(0);
  run(1);
  ASSERT_TRUE(deck(0).isPlaying() && deck(1).isPlaying());
  std::filesystem::remove(log_);
  const int v = 100;
  struct Row {
    int controller;
    std::map<int, Sets> plugins;  // what each plug-in instance is given
    int jogDeck;                  // -1: no jog wheel
  };
  const Row rows[] = {
      {1, {{filterA, filterValues(v)}}, -1},
      {2, {{filterA, filterValues(v)}, {filterB, filterValues(v)}}, -1},
      {3, {{filterB, filterValues(v)}}, -1},
      {7, {{delayA, delayAmountValues(v)}}, -1},
      {8, {{delayA, delayAmountValues(v)}, {delayB, delayAmountValues(v)}}, -1},
      {9, {{delayB, delayAmountValues(v)}}, -1},
      {10, {{delayA, delayTimeValues(v)}, {delayB, delayTimeValues(v)}}, -1},
      {12, {}, 0},
      {13, {}, 1},
      {0, {}, -1}, {4, {}, -1}, {5, {}, -1}, {6, {}, -1}, {11, {}, -1}, {14, {}, -1}, {64, {}, -1},
      {126, {}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "controller " << r.controller);
    for (int d = 0; d < 2; ++d) ASSERT_EQ(deck(d).bendStep, 0);
    controller(r.controller, v);
    EXPECT_EQ(given(), r.plugins);
    for (int d = 0; d < 2; ++d) {
      EXPECT_EQ(deck(d).bendStep > 0, d == r.jogDeck) << "deck " << d << " bends";
      EXPECT_EQ(engine->midiin->lastValues[12 + d], d == r.jogDeck ? v : 0) << "deck " << d;
    }
    engine->midiin->lastValues[12] = engine->midiin->lastValues[13] = 0;
    for (int d = 0; d < 2; ++d) deck(d).bendStep = 0;  // the bend is over for the next row
  }
}

// The knobs for both decks act on deck A first; the order of the values is kept
// across the two instances.
TEST_F(Effects, BothDeckKnobsActOnDeckAFirst) {
  startWith("");
  const int filterA = serial(0, "1_filter.so"), filterB = serial(1, "1_filter.so");
  const int delayA = serial(0, "2_zellotap.so"), delayB = serial(1, "2_zellotap.so");
  controller(2, 100);
  controller(8, 30);
  std::vector<int> order;
  std::ifstream in(log_);
  for (int s, i; in >> s >> i && in.ignore(16, '\n');) order.push_back(s);
  const std::vector<int> expected = {filterA, filterA, filterB, filterB, delayA, delayA, delayA, delayA,
                                     delayB,  delayB,  delayB,  delayB};
  EXPECT_EQ(order, expected);
}

TEST_F(Effects, EffectsOffSkipsTheEffectKnobsButNotTheJogWheels) {
  startWith("");
  engine->settings->usefx = 0;
  for (int c : {1, 2, 3, 7, 8, 9, 10}) controller(c, 100);
  EXPECT_TRUE(given().empty());
  deck(0).command(0);
  controller(12, 64);
  EXPECT_EQ(engine->midiin->lastValues[12], 64);
  EXPECT_GT(deck(0).bendStep, 0);
}

TEST_F(Effects, ADeckWithoutThePlugInIgnoresItsKnobs) {
  std::filesystem::remove(dir_ / "VST" / "1_filter.so");
  startWith("");
  controller(1, 100);
  controller(2, 100);
  EXPECT_TRUE(given().empty());
  controller(7, 100);
  EXPECT_EQ(given().size(), 1u);
}

// Both decks on one system (the default): deck A's sound goes through deck A's filter
// and delay once each, and deck B's instances hear nothing of it.
TEST_F(Effects, EachDecksPlugInsProcessThatDecksSoundOnly) {
  std::filesystem::create_directories(dir_ / "a");
  trackfiles::writeRampWav((dir_ / "a" / "t.wav").string(), 12000, {{3000, "B"}});
  startWith("audioDevice1=0\naudioDevice2=0\n");
  ASSERT_EQ(deck(0).system, deck(1).system);
  deck(0).command(0);
  // The probe passes the sound through: what was mixed is the deck's ramp, once.
  const std::vector<int> got = runFrames(5);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i)) << i;
  EXPECT_GT(peak(0, "1_filter.so"), 0.5f);
  EXPECT_GT(peak(0, "2_zellotap.so"), 0.5f);
  EXPECT_EQ(peak(1, "1_filter.so"), 0.0f);
  EXPECT_EQ(peak(1, "2_zellotap.so"), 0.0f);
}

// An FX sample fired on a deck goes through that deck's plug-ins.
TEST_F(Effects, AnFxSampleGoesThroughTheDecksPlugIns) {
  std::filesystem::create_directories(dir_ / "FX");
  trackfiles::writeRampWav((dir_ / "FX" / "zap.wav").string(), 4000, {});
  startWith("");
  engine->fmod->playFX(0, 1);
  // No deck plays, so no deck update runs the system: the test mixes it itself.
  ASSERT_TRUE(rigaudio::ok(system()->update()));
  std::vector<float> left(2 * kUpdateFrames);
  ASSERT_TRUE(rigaudio::ok(system()->getMixedTail(left.data(), kUpdateFrames)));
  for (int i = 0; i < kUpdateFrames; ++i)
    ASSERT_EQ(fixtures::rampFrame(left[2 * static_cast<size_t>(i)]), i) << i;
  EXPECT_EQ(peak(0, "1_filter.so"), 0.0f);
  EXPECT_GT(peak(1, "1_filter.so"), 0.5f);
  EXPECT_GT(peak(1, "2_zellotap.so"), 0.5f);
}

}  // namespace
