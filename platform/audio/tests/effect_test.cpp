// Effect units: a real plug-in library (the test unit built beside this test: a gain
// and a delay line) loaded into a system's output, checked sample by sample.

#include "platform/audio/tests/fixtures.h"

using namespace rigaudio;
using fixtures::NrtSystem;
using fixtures::rampFrame;
using fixtures::TempDir;

namespace {

constexpr unsigned kBpf = 4;

struct Rig {
  TempDir dir;
  NrtSystem s;
  Sound* sound = nullptr;
  Channel ch;
  unsigned plugin = 0;
  explicit Rig(int frames = 8000) {
    fixtures::writeWav16(dir.file("ramp.wav"), fixtures::ramp(frames), 2, 44100, {{1000, "m", 1}});
    EXPECT_EQ(s.sys->createSound(dir.file("ramp.wav").c_str(), kModeLoopNormal, &sound), Result::Ok);
    EXPECT_EQ(s.sys->loadPlugin(TEST_PLUGIN_PATH, &plugin), Result::Ok);
  }
  EffectUnit* unit(float gain, float delay) {
    EffectUnit* u = nullptr;
    EXPECT_EQ(s.sys->createEffect(plugin, &u), Result::Ok);
    EXPECT_EQ(s.sys->addEffect(u), Result::Ok);
    EXPECT_EQ(u->setActive(true), Result::Ok);
    EXPECT_EQ(u->setParameter(0, gain), Result::Ok);
    EXPECT_EQ(u->setParameter(1, delay), Result::Ok);
    return u;
  }
  void play() { EXPECT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok); }
};

double rampValue(int frame) { return (frame - 32768) / 32768.0; }

}  // namespace

TEST(AudioEffect, UnitProcessesEverythingTheSystemPlays) {
  Rig r;
  r.unit(0.25f, 0.1f);   // half the level, 10 frames later
  r.play();
  // A sync callback with loop changes splits the mix into uneven blocks; the unit's
  // delay line must run on unbroken across them.
  struct Ctx {
    int fired = 0;
  } ctx;
  ASSERT_EQ(r.ch.setLoopPoints(0, 2000 * kBpf), Result::Ok);
  ASSERT_EQ(r.ch.setSyncCallback([](Channel, int, void* u) { ++static_cast<Ctx*>(u)->fired; }, &ctx), Result::Ok);
  std::vector<float> out;
  for (int u = 0; u < 20; ++u) {
    r.s.sys->update();
    for (float x : r.s.lastLeft(441)) out.push_back(x);
  }
  EXPECT_GE(ctx.fired, 4);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(out[std::size_t(i)], 0.f);
  for (int i = 10; i < int(out.size()); ++i)
    ASSERT_NEAR(out[std::size_t(i)], 0.5 * rampValue((i - 10) % 2000), 1e-6) << i;
}

TEST(AudioEffect, UnitsRunInOrderAsSeparateInstancesAndCanBeSwitchedOff) {
  Rig r;
  EffectUnit* a = r.unit(0.25f, 0.f);    // x0.5
  EffectUnit* b = r.unit(1.0f, 0.05f);   // x2, 5 frames later
  r.play();
  std::vector<float> out = r.s.mixLeft(1000);
  for (int i = 5; i < 1000; ++i) ASSERT_NEAR(out[std::size_t(i)], rampValue(i - 5), 1e-6) << i;
  ASSERT_EQ(b->setActive(false), Result::Ok);   // an inactive unit passes its input
  bool active = true;
  ASSERT_EQ(b->getActive(&active), Result::Ok);
  EXPECT_FALSE(active);
  out = r.s.mixLeft(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_NEAR(out[std::size_t(i)], 0.5 * rampValue(1000 + i), 1e-6) << i;
  ASSERT_EQ(a->release(), Result::Ok);
  out = r.s.mixLeft(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), 2000 + i) << i;
}

TEST(AudioEffect, ParameterInfoAndChecks) {
  Rig r;
  EffectUnit* u = r.unit(0.5f, 0.f);
  int n = 0;
  ASSERT_EQ(u->getNumParameters(&n), Result::Ok);
  EXPECT_EQ(n, 2);
  struct Want {
    const char* name;
    const char* label;
  } want[] = {{"Gain", "x2"}, {"Delay", "frames"}};
  for (int i = 0; i < n; ++i) {
    char name[32], label[32], desc[251];
    float lo = -1, hi = -1;
    ASSERT_EQ(u->getParameterInfo(i, name, sizeof name, label, sizeof label, desc, sizeof desc, &lo, &hi), Result::Ok);
    EXPECT_STREQ(name, want[i].name);
    EXPECT_STREQ(label, want[i].label);
    EXPECT_STREQ(desc, want[i].name);
    EXPECT_EQ(lo, 0.f);
    EXPECT_EQ(hi, 1.f);
  }
  EXPECT_EQ(u->getParameterInfo(2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), Result::InvalidParam);
  EXPECT_EQ(u->setParameter(2, 0.5f), Result::InvalidParam);
  EXPECT_EQ(u->setParameter(-1, 0.5f), Result::InvalidParam);
  EXPECT_EQ(u->setParameter(0, std::nanf("")), Result::InvalidParam);
  EXPECT_EQ(u->setParameter(0, INFINITY), Result::InvalidParam);
  float v = 0;
  // Values a little beyond the normalised range reach the plug-in as given.
  for (float given : {0.3f, 64.f * 0.015873017f, -0.01f}) {
    ASSERT_EQ(u->setParameter(0, given), Result::Ok) << given;
    ASSERT_EQ(u->getParameter(0, &v), Result::Ok);
    EXPECT_EQ(v, given);
  }
}

TEST(AudioEffect, UnloadingRemovesItsUnitsAndTheHandle) {
  Rig r;
  r.unit(0.1f, 0.f);
  r.unit(0.1f, 0.f);
  r.play();
  r.s.mixLeft(100);
  ASSERT_EQ(r.s.sys->unloadPlugin(r.plugin), Result::Ok);
  std::vector<float> out = r.s.mixLeft(100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), 100 + i);
  EffectUnit* u = nullptr;
  EXPECT_EQ(r.s.sys->createEffect(r.plugin, &u), Result::InvalidHandle);
  EXPECT_EQ(r.s.sys->unloadPlugin(r.plugin), Result::InvalidHandle);
}

TEST(AudioEffect, FilesThatAreNoPluginAreRefused) {
  TempDir dir;
  std::string text = dir.file("1_filter.so");
  std::FILE* f = std::fopen(text.c_str(), "wb");
  std::fputs("not a library", f);
  std::fclose(f);
  NrtSystem s;
  unsigned h = 0;
  // Each refusal says why, in words for the user.
  struct Case { std::string path; const char* reason; };
  const Case cases[] = {
      {text, "file too short"},
      {dir.file("missing.so"), "No such file or directory"},
      {NOT_A_PLUGIN_PATH, "it has no plug-in entry point (VSTPluginMain or main)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.sys->loadPlugin(c.path.c_str(), &h), Result::PluginFailed) << c.path;
    EXPECT_NE(std::string(System::lastPluginError()).find(c.reason), std::string::npos)
        << c.path << ": " << System::lastPluginError();
  }
  ASSERT_EQ(s.sys->loadPlugin(TEST_PLUGIN_PATH, &h), Result::Ok);
  EXPECT_STREQ(System::lastPluginError(), "");
}

// The rig's own ping-pong delay plug-in in a system's output: a click comes back as
// an echo after the delay time, and only then.
TEST(AudioEffect, DelayPluginEchoesAClick) {
  TempDir dir;
  std::vector<std::int16_t> click(2 * 44100, 0);
  click[0] = click[1] = 16384;   // one sample at half scale, then silence
  fixtures::writeWav16(dir.file("click.wav"), click, 2, 44100);
  NrtSystem s;
  unsigned h = 0;
  ASSERT_EQ(s.sys->loadPlugin(ZELLOTAP_PLUGIN_PATH, &h), Result::Ok);
  EffectUnit* u = nullptr;
  ASSERT_EQ(s.sys->createEffect(h, &u), Result::Ok);
  ASSERT_EQ(s.sys->addEffect(u), Result::Ok);
  ASSERT_EQ(u->setActive(true), Result::Ok);
  int n = 0;
  ASSERT_EQ(u->getNumParameters(&n), Result::Ok);
  EXPECT_EQ(n, 10);
  char name[64];
  ASSERT_EQ(u->getParameterInfo(0, name, sizeof name, nullptr, 0, nullptr, 0, nullptr, nullptr), Result::Ok);
  EXPECT_STREQ(name, "Delay Time");
  // 0.1 of 2 s: 8820 frames; no feedback; full effect level; filter wide open.
  ASSERT_EQ(u->setParameter(0, 0.1f), Result::Ok);
  ASSERT_EQ(u->setParameter(1, 0.f), Result::Ok);
  ASSERT_EQ(u->setParameter(4, 1.f), Result::Ok);
  ASSERT_EQ(u->setParameter(5, 1.f), Result::Ok);
  Sound* snd = nullptr;
  ASSERT_EQ(s.sys->createSound(dir.file("click.wav").c_str(), kModeLoopOff, &snd), Result::Ok);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(snd, false, &ch), Result::Ok);
  ASSERT_EQ(s.sys->mixFrames(20000), Result::Ok);
  std::vector<float> st(20000 * 2);
  ASSERT_EQ(s.sys->getMixedTail(st.data(), 20000), Result::Ok);
  auto energy = [&](int from, int to) {
    double e = 0;
    for (int i = from; i < to; ++i) e += double(st[std::size_t(2 * i)]) * st[std::size_t(2 * i)] +
                                         double(st[std::size_t(2 * i + 1)]) * st[std::size_t(2 * i + 1)];
    return e;
  };
  EXPECT_GT(energy(0, 200), 0.1);               // the click itself (dry level 1)
  EXPECT_LT(energy(500, 8700), 1e-6);           // nothing in between
  EXPECT_GT(energy(8700, 9500), 1e-3);          // the echo
  // Without the unit the click stays alone.
  ASSERT_EQ(u->setActive(false), Result::Ok);
  ASSERT_EQ(s.sys->playSound(snd, false, &ch), Result::Ok);
  ASSERT_EQ(s.sys->mixFrames(20000), Result::Ok);
  ASSERT_EQ(s.sys->getMixedTail(st.data(), 20000), Result::Ok);
  EXPECT_GT(energy(0, 200), 0.1);
  EXPECT_EQ(energy(1, 20000), 0.0);
}

// A unit whose input is silent and whose echoes have died away rests: the mixer stops
// calling it until sound reaches it again. Its echoes, far apart with silent gaps
// longer than a mixing block, all ring out first; when a sound comes back, the unit
// runs again and the sound and its echo are heard. Both places a unit can sit: the
// whole output, and a made group (as each deck's plug-ins are).
TEST(AudioEffect, UnitWhoseTailHasDiedRestsUntilSoundComesBack) {
  constexpr int kEcho = 66150;   // the test echo's line: 1.5 s
  constexpr int kSecond = 44100;
  for (bool inGroup : {false, true}) {
    SCOPED_TRACE(inGroup ? "unit on a made group" : "unit on the whole output");
    TempDir dir;
    NrtSystem s;
    // one loud frame, then silence
    std::vector<std::int16_t> click(2 * 64, 0);
    click[0] = click[1] = 16384;   // 0.5
    fixtures::writeWav16(dir.file("click.wav"), click, 2, 44100);
    Sound* snd = nullptr;
    ASSERT_EQ(s.sys->createSound(dir.file("click.wav").c_str(), kModeLoopOff, &snd), Result::Ok);
    unsigned h = 0;
    ASSERT_EQ(s.sys->loadPlugin(ECHO_PLUGIN_PATH, &h), Result::Ok);
    EffectUnit* u = nullptr;
    ASSERT_EQ(s.sys->createEffect(h, &u), Result::Ok);
    ChannelGroup* group = nullptr;
    if (inGroup) {
      ASSERT_EQ(s.sys->createChannelGroup(&group), Result::Ok);
      ASSERT_EQ(group->addEffect(u), Result::Ok);
    } else {
      ASSERT_EQ(s.sys->addEffect(u), Result::Ok);
    }
    ASSERT_EQ(u->setActive(true), Result::Ok);
    auto calls = [&] {
      float c = 0.f;
      EXPECT_EQ(u->getParameter(1, &c), Result::Ok);
      return int(c);
    };
    auto play = [&] {
      Channel ch;
      ASSERT_EQ(s.sys->playSound(snd, false, &ch), Result::Ok);
      if (group) {
        ASSERT_EQ(ch.setChannelGroup(group), Result::Ok);
      }
    };
    // Mixes `seconds` and answers the left channel.
    auto mixSeconds = [&](int seconds) {
      std::vector<float> left;
      for (int i = 0; i < seconds; ++i)
        for (float x : s.mixLeft(kSecond)) left.push_back(x);
      return left;
    };

    play();
    std::vector<float> out = mixSeconds(20);
    // The click and five echoes, each a tenth of the one before, down to 5e-6
    // (-106 dBFS), exactly where the line puts them; nothing but them and the quieter
    // echoes after them.
    double level = 0.5;
    for (int k = 0; k <= 5; ++k, level *= 0.1) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(out[std::size_t(k * kEcho)], level, level * 1e-5);
    }
    for (std::size_t i = 0; i < out.size(); ++i)
      if (i % kEcho != 0) {
        ASSERT_EQ(out[i], 0.f) << "at frame " << i;
      }
    // By now the unit rests: further silence does not call it.
    const int resting = calls();
    EXPECT_GT(resting, 5 * kEcho / 512);
    std::vector<float> quiet = mixSeconds(5);
    EXPECT_EQ(calls(), resting) << "a unit with silent input and a dead tail was still run";
    for (float x : quiet) ASSERT_EQ(x, 0.f);

    // Sound comes back: the unit runs again, the click and its echo are heard.
    play();
    std::vector<float> again = mixSeconds(2);
    EXPECT_GT(calls(), resting);
    EXPECT_NEAR(again[0], 0.5, 1e-5);
    EXPECT_NEAR(again[std::size_t(kEcho)], 0.05, 1e-5);
    ASSERT_EQ(u->release(), Result::Ok);
  }
}

// The rig's delay at its longest (2 s): the silent stretch between the click and its
// echo is far longer than a block, and the unit must not rest in it.
TEST(AudioEffect, DelayPluginAtItsLongestStillEchoes) {
  TempDir dir;
  std::vector<std::int16_t> click(2 * 64, 0);
  click[0] = click[1] = 16384;
  fixtures::writeWav16(dir.file("click.wav"), click, 2, 44100);
  NrtSystem s;
  unsigned h = 0;
  ASSERT_EQ(s.sys->loadPlugin(ZELLOTAP_PLUGIN_PATH, &h), Result::Ok);
  EffectUnit* u = nullptr;
  ASSERT_EQ(s.sys->createEffect(h, &u), Result::Ok);
  ASSERT_EQ(s.sys->addEffect(u), Result::Ok);
  ASSERT_EQ(u->setActive(true), Result::Ok);
  // 2 s (88200 frames); no feedback; full effect level; filter wide open.
  ASSERT_EQ(u->setParameter(0, 1.f), Result::Ok);
  ASSERT_EQ(u->setParameter(1, 0.f), Result::Ok);
  ASSERT_EQ(u->setParameter(4, 1.f), Result::Ok);
  ASSERT_EQ(u->setParameter(5, 1.f), Result::Ok);
  // The unit has been idle long enough to rest before the click comes.
  for (int i = 0; i < 5; ++i) s.mixLeft(44100);
  Sound* snd = nullptr;
  ASSERT_EQ(s.sys->createSound(dir.file("click.wav").c_str(), kModeLoopOff, &snd), Result::Ok);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(snd, false, &ch), Result::Ok);
  std::vector<float> out;
  for (int i = 0; i < 3; ++i)
    for (float x : s.mixLeft(44100)) out.push_back(x);
  auto energy = [&](int from, int to) {
    double e = 0;
    for (int i = from; i < to; ++i) e += double(out[std::size_t(i)]) * out[std::size_t(i)];
    return e;
  };
  EXPECT_GT(energy(0, 200), 0.1);           // the click
  EXPECT_LT(energy(500, 88000), 1e-6);      // nothing in between
  EXPECT_GT(energy(88000, 89500), 1e-3);    // the echo, 2 s later
}
