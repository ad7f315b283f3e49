// Playback on the non-real-time output: loops, loop changes, sync points and their
// exact timing, pitch, pauses, channels and systems, checked sample by sample.

#include "platform/audio/tests/fixtures.h"

#include <thread>

using namespace rigaudio;
using fixtures::NrtSystem;
using fixtures::rampFrame;
using fixtures::TempDir;

namespace {

constexpr unsigned kBpf = 4;   // 16-bit stereo: bytes per frame

struct RampSound {
  TempDir dir;
  std::string path;
  RampSound(int frames, const std::vector<fixtures::Cue>& cues = {}, int rate = 44100) {
    path = dir.file("ramp.wav");
    fixtures::writeWav16(path, fixtures::ramp(frames), 2, rate, cues);
  }
};

Sound* load(System* sys, const std::string& path, unsigned mode = kModeLoopNormal) {
  Sound* s = nullptr;
  EXPECT_EQ(sys->createSound(path.c_str(), mode, &s), Result::Ok);
  return s;
}

std::vector<int> frames(const std::vector<float>& left) {
  std::vector<int> f;
  for (float x : left) f.push_back(rampFrame(x));
  return f;
}

// Sync-point firings as the callback saw them.
struct Firing {
  int index;
  unsigned position;
  std::thread::id thread;
};

struct Recorder {
  std::vector<Firing> firings;
  // what to do inside the callback, given the firing
  std::function<void(Channel, int)> action;
  static void callback(Channel ch, int index, void* user) {
    auto* r = static_cast<Recorder*>(user);
    unsigned pos = 0;
    ch.getPosition(&pos);
    r->firings.push_back({index, pos, std::this_thread::get_id()});
    if (r->action) r->action(ch, index);
  }
};

}  // namespace

TEST(AudioLibrary, VersionIsAtLeastTheLoopersMinimum) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  unsigned v = 0;
  EXPECT_EQ(sys->getVersion(&v), Result::Ok);
  EXPECT_GE(v, 0x00040724u);
  sys->release();
}

// Playback from the start of a loop wraps from the last frame before the loop end to
// the loop start with nothing in between, pass after pass.
TEST(AudioLoop, WrapIsSampleExact) {
  RampSound snd(8000);
  struct Case {
    unsigned start, end;
  } cases[] = {{0, 1000}, {1000, 1500}, {2500, 2501 + 300}, {7000, 8000}};
  for (const Case& c : cases) {
    NrtSystem s;
    Sound* sound = load(s.sys, snd.path);
    Channel ch;
    ASSERT_EQ(s.sys->playSound(sound, true, &ch), Result::Ok);
    ASSERT_EQ(ch.setPosition(c.start * kBpf), Result::Ok);
    ASSERT_EQ(ch.setLoopPoints(c.start * kBpf, c.end * kBpf), Result::Ok);
    ASSERT_EQ(ch.setPaused(false), Result::Ok);
    const int n = 4000;
    std::vector<int> got = frames(s.mixLeft(n));
    int len = int(c.end - c.start);
    // The first samples fade in (the play starts away from the sound's start).
    for (int i = c.start == 0 ? 0 : kFadeFrames; i < n; ++i)
      ASSERT_EQ(got[std::size_t(i)], int(c.start) + i % len) << "loop " << c.start << "-" << c.end << " frame " << i;
  }
}

TEST(AudioLoop, PlaysFromTheSoundsStartUntouched) {
  RampSound snd(3000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  std::vector<int> got = frames(s.mixLeft(6500));
  for (int i = 0; i < 6500; ++i) ASSERT_EQ(got[std::size_t(i)], i % 3000) << i;
}

// Loop points given while playing act from the next mixed sample.
TEST(AudioLoop, NewPointsWhilePlaying) {
  RampSound snd(8000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
  s.mixLeft(700);
  // The position (700) lies before the new loop: it plays on into it.
  ASSERT_EQ(ch.setLoopPoints(2000 * kBpf, 2500 * kBpf), Result::Ok);
  std::vector<int> got = frames(s.mixLeft(3000));
  for (int i = 0; i < 3000; ++i) {
    int want = 700 + i < 2500 ? 700 + i : 2000 + (700 + i - 2500) % 500;
    ASSERT_EQ(got[std::size_t(i)], want) << i;
  }
  // Now at 2000 + 200: a loop that ends before the position wraps to its start at
  // once, crossfading; after the fade it plays the new loop exactly.
  unsigned pos = 0;
  ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
  EXPECT_EQ(pos, (2000 + (3700 - 2500) % 500) * kBpf);
  ASSERT_EQ(ch.setLoopPoints(100 * kBpf, 600 * kBpf), Result::Ok);
  ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
  EXPECT_EQ(pos, 100 * kBpf);
  got = frames(s.mixLeft(2000));
  for (int i = kFadeFrames; i < 2000; ++i) ASSERT_EQ(got[std::size_t(i)], 100 + i % 500) << i;
}

// What the header promises for the other cases.
TEST(AudioLoop, EdgeCasesNeverReadOutsideOrStall) {
  RampSound snd(4000);
  struct Case {
    const char* what;
    unsigned start, end, position;   // frames
    int check;                       // frames to mix
    std::function<int(int)> want;    // ramp frame expected at output frame i
  } cases[] = {
      {"end before start loops the whole sound", 3000, 1000, 3500, 2000,
       [](int i) { return (3500 + i) % 4000; }},
      {"end beyond the sound means its end", 3000, 100000, 3500, 2000,
       [](int i) { return 3500 + i < 4000 ? 3500 + i : 3000 + (3500 + i - 4000) % 1000; }},
      {"position after the loop end plays on to the end, then loops", 500, 1000, 3900, 1000,
       [](int i) { return 3900 + i < 4000 ? 3900 + i : 500 + (3900 + i - 4000) % 500; }},
      {"start beyond the sound: clamped, end before it: whole sound", 9000, 9500, 100, 5000,
       [](int i) { return (100 + i) % 4000; }},
  };
  for (const Case& c : cases) {
    NrtSystem s;
    Sound* sound = load(s.sys, snd.path);
    Channel ch;
    ASSERT_EQ(s.sys->playSound(sound, true, &ch), Result::Ok);
    ASSERT_EQ(ch.setLoopPoints(c.start * kBpf, c.end * kBpf), Result::Ok);
    ASSERT_EQ(ch.setPosition(c.position * kBpf), Result::Ok);
    ASSERT_EQ(ch.setPaused(false), Result::Ok);
    std::vector<int> got = frames(s.mixLeft(c.check));
    for (int i = kFadeFrames; i < c.check; ++i) ASSERT_EQ(got[std::size_t(i)], c.want(i)) << c.what << " at " << i;
    unsigned a = 0, b = 0;
    ASSERT_EQ(ch.getLoopPoints(&a, &b), Result::Ok);
    EXPECT_EQ(a, c.start * kBpf) << c.what;
    EXPECT_EQ(b, c.end * kBpf) << c.what;
  }
}

// A loop count of n plays the loop n more times, then plays on to the sound's end.
TEST(AudioLoop, LoopCountLimitsThePasses) {
  RampSound snd(3000);
  for (int count : {0, 1, 3}) {
    NrtSystem s;
    Sound* sound = load(s.sys, snd.path);
    ASSERT_EQ(sound->setLoopCount(count), Result::Ok);
    Channel ch;
    ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
    ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
    const int heard = 1000 * (count + 1) + 2000;
    std::vector<float> out = s.mixLeft(heard + 100);
    for (int i = 0; i < heard; ++i) {
      int want = i < 1000 * (count + 1) ? i % 1000 : i - 1000 * count;
      ASSERT_EQ(rampFrame(out[std::size_t(i)]), want) << "count " << count << " frame " << i;
    }
    for (int i = heard; i < heard + 100; ++i) ASSERT_EQ(out[std::size_t(i)], 0.f);
  }
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  EXPECT_EQ(sound->setLoopCount(-2), Result::InvalidParam);
}

TEST(AudioLoop, LoopOffSoundEndsAndFreesItsChannel) {
  RampSound snd(1000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path, kModeLoopOff);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  std::vector<float> out = s.mixLeft(1500);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), i);
  for (int i = 1000; i < 1500; ++i) ASSERT_EQ(out[std::size_t(i)], 0.f);
  bool playing = true;
  EXPECT_EQ(ch.isPlaying(&playing), Result::InvalidHandle);
  EXPECT_FALSE(playing);
}

// Each sync point fires once per pass, inside update, on the updating thread, with
// playback standing exactly at the point; also the one on the loop end.
TEST(AudioSync, FiresOncePerPassInsideUpdateOnItsThread) {
  RampSound snd(6000, {{500, "a", 1}, {1200, "b", 2}, {2000, "c", 3}, {4000, "outside", 4}});
  NrtSystem s(441);
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setLoopPoints(0, 2000 * kBpf), Result::Ok);
  Recorder rec;
  bool inUpdate = false;
  rec.action = [&](Channel, int) { EXPECT_TRUE(inUpdate); };
  ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
  std::thread([&] {
    for (int u = 0; u < 30; ++u) {   // 30 x 441 frames: 6 passes and a bit
      inUpdate = true;
      s.sys->update();
      inUpdate = false;
    }
    for (const Firing& f : rec.firings) EXPECT_EQ(f.thread, std::this_thread::get_id());
  }).join();
  const unsigned at[] = {500 * kBpf, 1200 * kBpf, 2000 * kBpf};
  ASSERT_EQ(rec.firings.size(), 6u * 3u + 2u);   // 13230 frames: 6 passes, then 1230
  for (std::size_t i = 0; i < rec.firings.size(); ++i) {
    EXPECT_EQ(rec.firings[i].index, int(i % 3));
    EXPECT_EQ(rec.firings[i].position, at[i % 3]) << i;
  }
}

// A position set by the caller fires none of the points it skips; the point it lands
// on does not fire either; playing on from there fires the next ones.
TEST(AudioSync, SeekFiresNothingItSkips) {
  RampSound snd(6000, {{500, "a", 1}, {1500, "b", 2}, {2500, "c", 3}});
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  Recorder rec;
  ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
  s.sys->mixFrames(100);
  ASSERT_EQ(ch.setPosition(1500 * kBpf), Result::Ok);
  s.sys->mixFrames(900);
  ASSERT_EQ(rec.firings.size(), 0u);
  s.sys->mixFrames(200);
  ASSERT_EQ(rec.firings.size(), 1u);
  EXPECT_EQ(rec.firings[0].index, 2);
  EXPECT_EQ(rec.firings[0].position, 2500 * kBpf);
}

// The point of the whole library: loop changes made inside a sync-point callback act
// exactly at the sync point, whatever the update period.
TEST(AudioSync, LoopChangeInCallbackActsExactlyAtThePoint) {
  // Loop points of a track: A 0-1000, B 1000-2000, C 2000-3000, D 3000-4000.
  RampSound snd(5000, {{1000, "B", 1}, {2000, "C", 2}, {3000, "D", 3}});
  for (unsigned period : {441u, 128u, 1000u, 4410u}) {
    // Next loop point B (the neighbour): new points, no jump.
    {
      NrtSystem s(period);
      Sound* sound = load(s.sys, snd.path);
      Channel ch;
      ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
      ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
      Recorder rec;
      rec.action = [&](Channel c, int index) {
        if (index == 0) c.setLoopPoints(1000 * kBpf, 2000 * kBpf);
      };
      ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
      std::vector<int> got;
      for (int u = 0; u * int(period) < 3500; ++u) {
        s.sys->update();
        for (int f : frames(s.lastLeft(int(period)))) got.push_back(f);
      }
      for (int i = 0; i < 3500; ++i) {
        int want = i < 2000 ? i : 1000 + (i - 2000) % 1000;
        ASSERT_EQ(got[std::size_t(i)], want) << "period " << period << " frame " << i;
      }
    }
    // Next loop point D (two ahead): new points and a jump to its start.
    {
      NrtSystem s(period);
      Sound* sound = load(s.sys, snd.path);
      Channel ch;
      ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
      ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
      Recorder rec;
      rec.action = [&](Channel c, int index) {
        if (index == 0) {
          c.setLoopPoints(3000 * kBpf, 4000 * kBpf);
          c.setPosition(3000 * kBpf);
        }
      };
      ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
      std::vector<float> got;
      for (int u = 0; u * int(period) < 3500; ++u) {
        s.sys->update();
        for (float f : s.lastLeft(int(period))) got.push_back(f);
      }
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(rampFrame(got[std::size_t(i)]), i) << "period " << period;
      // At the point the old place fades out while D's start fades in, from its first
      // sample on: the crossfade of the two ramps is exact to compute.
      for (int k = 0; k < kFadeFrames; ++k) {
        float gIn = float(k + 1) / float(kFadeFrames);
        double want = ((1000 + k) - 32768) / 32768.0 * (1.0 - gIn) + ((3000 + k) - 32768) / 32768.0 * gIn;
        ASSERT_NEAR(got[std::size_t(1000 + k)], want, 1e-4) << "period " << period << " fade " << k;
      }
      for (int i = 1000 + kFadeFrames; i < 3500; ++i)
        ASSERT_EQ(rampFrame(got[std::size_t(i)]), 3000 + (i - 1000) % 1000) << "period " << period << " frame " << i;
    }
  }
}

TEST(AudioSync, LoopEndOnAPointFiresAtEveryWrapAndNewLoopWrapsAtOnce) {
  // A loop B 1000-2000 whose end carries a point; going back to A 0-1000 from the
  // callback (the position is then at A's end) wraps to A's start at once.
  RampSound snd(3000, {{1000, "B", 1}, {2000, "C", 2}});
  NrtSystem s(300);
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, true, &ch), Result::Ok);
  ASSERT_EQ(ch.setPosition(1000 * kBpf + 1), Result::Ok);
  ASSERT_EQ(ch.setLoopPoints(1000 * kBpf, 2000 * kBpf), Result::Ok);
  ASSERT_EQ(ch.setPaused(false), Result::Ok);
  Recorder rec;
  int passes = 0;
  rec.action = [&](Channel c, int index) {
    if (index == 1 && ++passes == 2) c.setLoopPoints(0, 1000 * kBpf);
  };
  ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
  std::vector<int> got;
  for (int u = 0; u < 12; ++u) {
    s.sys->update();
    for (int f : frames(s.lastLeft(300))) got.push_back(f);
  }
  // Landing on point 0 (the play position) fired nothing; the loop end fired twice.
  ASSERT_GE(rec.firings.size(), 2u);
  EXPECT_EQ(rec.firings[0].index, 1);
  EXPECT_EQ(rec.firings[1].index, 1);
  EXPECT_EQ(rec.firings[1].position, 2000 * kBpf);
  for (int i = kFadeFrames; i < 2000; ++i) ASSERT_EQ(got[std::size_t(i)], 1000 + i % 1000) << i;
  for (int i = 2000 + kFadeFrames; i < 3600; ++i) ASSERT_EQ(got[std::size_t(i)], (i - 2000) % 1000) << i;
}

// A deck with no new loop point chosen gives its loop again at every end marker: the
// wrap stays the loop's own, sample-exact, pass after pass.
TEST(AudioSync, LoopGivenAgainAtItsEndWrapsSampleExact) {
  RampSound snd(3000, {{1000, "B", 1}, {2000, "C", 2}});
  NrtSystem s(441);
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
  Recorder rec;
  rec.action = [&](Channel c, int) {
    unsigned a = 0, b = 0;
    c.getLoopPoints(&a, &b);
    c.setLoopPoints(a, b);
  };
  ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
  std::vector<int> got;
  for (int u = 0; u < 12; ++u) {
    s.sys->update();
    for (int f : frames(s.lastLeft(441))) got.push_back(f);
  }
  EXPECT_EQ(rec.firings.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i % 1000)) << i;
}

// The same at other rates: the read head steps over the loop end by a fraction of a
// frame or by whole frames, and giving the loop again must still wrap it the way the
// loop itself does, keeping the overshoot. The output equals that of the same loop
// played without any callback, sample for sample.
TEST(AudioSync, LoopGivenAgainAtItsEndWrapsLikeTheLoopAtAnyPitch) {
  RampSound snd(3000, {{1000, "B", 1}, {2000, "C", 2}});
  for (float pitch : {1.5f, 3.f, 1.05f, 0.9875f}) {
    auto run = [&](bool giveAgain, int* firings) {
      NrtSystem s(441);
      EXPECT_EQ(s.master->setPitch(pitch), Result::Ok);
      Sound* sound = load(s.sys, snd.path);
      Channel ch;
      EXPECT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
      EXPECT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
      Recorder rec;
      rec.action = [&](Channel c, int) {
        unsigned a = 0, b = 0;
        c.getLoopPoints(&a, &b);
        c.setLoopPoints(a, b);
      };
      if (giveAgain) {
        EXPECT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
      }
      std::vector<float> out;
      for (int u = 0; u < 40; ++u) {
        s.sys->update();
        for (float x : s.lastLeft(441)) out.push_back(x);
      }
      *firings = int(rec.firings.size());
      return out;
    };
    int none = 0, fired = 0;
    std::vector<float> plain = run(false, &none);
    std::vector<float> again = run(true, &fired);
    EXPECT_GE(fired, 10) << "pitch " << pitch;
    ASSERT_EQ(plain.size(), again.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
      ASSERT_EQ(again[i], plain[i]) << "pitch " << pitch << " frame " << i;
  }
}

// A deck as the looper drives it: loop points between the file's markers and an "end"
// sync point 2000 bytes before the end; at each marker the callback applies the
// chosen next loop point (new points, and a jump when loop points are skipped).
TEST(AudioSync, DeckSwitchesLoopPointsAtMarkers) {
  RampSound snd(8000, {{2000, "B", 1}, {4000, "C", 2}, {6000, "D", 3}});
  NrtSystem s(441);
  Sound* sound = load(s.sys, snd.path);
  unsigned len = 0;
  ASSERT_EQ(sound->getLength(&len), Result::Ok);
  int endIndex = -1;
  ASSERT_EQ(sound->addSyncPoint(len - 2000, "end", &endIndex), Result::Ok);
  ASSERT_EQ(endIndex, 3);
  const unsigned starts[] = {0, 2000 * kBpf, 4000 * kBpf, 6000 * kBpf};
  const unsigned ends[] = {2000 * kBpf, 4000 * kBpf, 6000 * kBpf, len - 2};
  struct Deck {
    int current = 0, next = 3;   // A now, D chosen
    std::vector<int> nextAfter;  // what the user chooses after each switch
    const unsigned* starts;
    const unsigned* ends;
  } deck{0, 3, {0}, starts, ends};
  auto onSync = [](Channel ch, int, void* user) {
    auto* d = static_cast<Deck*>(user);
    int diff = d->next - d->current;
    if (diff == 0) {
      ch.setLoopPoints(d->starts[d->current], d->ends[d->current]);
      return;
    }
    ch.setLoopPoints(d->starts[d->next], d->ends[d->next]);
    if (diff < -1 || diff > 1) ch.setPosition(d->starts[d->next]);
    d->current = d->next;
    if (!d->nextAfter.empty()) {
      d->next = d->nextAfter.front();
      d->nextAfter.erase(d->nextAfter.begin());
    }
  };
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setPosition(starts[0] + 1), Result::Ok);
  ASSERT_EQ(ch.setLoopPoints(starts[0], ends[0]), Result::Ok);
  ASSERT_EQ(ch.setSyncCallback(onSync, &deck), Result::Ok);
  std::vector<float> out;
  for (int u = 0; u < 20; ++u) {
    s.sys->update();
    for (float x : s.lastLeft(441)) out.push_back(x);
  }
  // A (0..1999), then D from its first frame (6000..7499, crossfaded in), then at the
  // "end" sync point (7500) back to A at once, crossfaded, and A loops from there.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), i) << i;
  for (int k = 0; k < kFadeFrames; ++k) {
    double g = double(k + 1) / kFadeFrames;
    ASSERT_NEAR(out[std::size_t(2000 + k)], ((2000 + k) - 32768) / 32768.0 * (1 - g) + ((6000 + k) - 32768) / 32768.0 * g, 1e-4);
  }
  for (int i = 2000 + kFadeFrames; i < 3500; ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), 4000 + i) << i;
  for (int k = 0; k < kFadeFrames; ++k) {
    double g = double(k + 1) / kFadeFrames;
    ASSERT_NEAR(out[std::size_t(3500 + k)], ((7500 + k) - 32768) / 32768.0 * (1 - g) + (k - 32768) / 32768.0 * g, 1e-4) << k;
  }
  for (int i = 3500 + kFadeFrames; i < int(out.size()); ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), (i - 3500) % 2000) << i;
}

TEST(AudioPitch, OneIsBitExactForA16Bit44100File) {
  TempDir dir;
  std::vector<std::int16_t> noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525u + 1013904223u;
    noise.push_back(std::int16_t(x >> 16));
  }
  fixtures::writeWav16(dir.file("noise.wav"), noise, 2, 44100);
  std::string out = dir.file("out.wav");
  {
    NrtSystem s(441, out);
    Sound* sound = load(s.sys, dir.file("noise.wav"), kModeLoopOff);
    Channel ch;
    ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
    ASSERT_EQ(s.master->setPitch(1.f), Result::Ok);
    for (int u = 0; u < 23; ++u) s.sys->update();
    s.sys->close();
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 23 * 441);
  std::vector<short> back(std::size_t(info.frames) * 2);
  sf_readf_short(f, back.data(), info.frames);
  sf_close(f);
  for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_EQ(back[i], noise[i]) << i;
  for (std::size_t i = noise.size(); i < back.size(); ++i) ASSERT_EQ(back[i], 0) << i;
}

TEST(AudioPitch, TwoPlaysInHalfTheTime) {
  RampSound snd(4410);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path, kModeLoopOff);
  ASSERT_EQ(s.master->setPitch(2.f), Result::Ok);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  std::vector<float> out = s.mixLeft(2200);
  for (int i = 0; i < 2200; ++i) ASSERT_EQ(rampFrame(out[std::size_t(i)]), 2 * i);
  bool playing = false;
  EXPECT_EQ(ch.isPlaying(&playing), Result::Ok);
  EXPECT_TRUE(playing);
  s.mixLeft(6);
  EXPECT_EQ(ch.isPlaying(&playing), Result::InvalidHandle);   // ended after 2205 frames
}

TEST(AudioPitch, ScalesEveryChannelAndConvertsOtherRatesLinearly) {
  // A 22050 Hz ramp at pitch 1 plays at half speed: every second output sample lies
  // halfway between two of its frames. At pitch 1.5 the steps are 0.75 frames.
  RampSound snd(4000, {}, 22050);
  for (float pitch : {1.f, 1.5f}) {
    NrtSystem s;
    Sound* sound = load(s.sys, snd.path, kModeLoopOff);
    ASSERT_EQ(s.master->setPitch(pitch), Result::Ok);
    Channel ch;
    ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
    std::vector<float> out = s.mixLeft(1000);
    double step = 0.5 * pitch;
    for (int i = 0; i < 1000; ++i) {
      double want = (i * step - 32768.0) / 32768.0;
      ASSERT_NEAR(out[std::size_t(i)], want, 1e-6) << "pitch " << pitch << " frame " << i;
    }
  }
}

TEST(AudioChannel, PauseFadesOutHoldsAndResumes) {
  RampSound snd(8000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  s.mixLeft(1000);
  ASSERT_EQ(ch.setPaused(true), Result::Ok);
  std::vector<float> out = s.mixLeft(500);
  // Fading out: each sample is the ramp times a falling gain, reaching 0.
  for (int k = 0; k < kFadeFrames; ++k) {
    double g = 1.0 - double(k + 1) / kFadeFrames;
    ASSERT_NEAR(out[std::size_t(k)], (1000 + k - 32768) / 32768.0 * g, 1e-4) << k;
  }
  for (int k = kFadeFrames; k < 500; ++k) ASSERT_EQ(out[std::size_t(k)], 0.f);
  unsigned pos = 0;
  ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
  EXPECT_EQ(pos, (1000 + kFadeFrames) * kBpf);
  bool paused = false;
  ASSERT_EQ(ch.getPaused(&paused), Result::Ok);
  EXPECT_TRUE(paused);
  ASSERT_EQ(ch.setPaused(false), Result::Ok);
  out = s.mixLeft(200);
  for (int k = kFadeFrames; k < 200; ++k) ASSERT_EQ(rampFrame(out[std::size_t(k)]), 1000 + kFadeFrames + k);
}

// A deck stops by pausing and going back to the start: the old place fades out, the
// channel then waits silent at the start, and plays from there when unpaused.
TEST(AudioChannel, PauseThenPositionWaitsSilentAtTheNewPlace) {
  RampSound snd(8000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  s.mixLeft(1000);
  ASSERT_EQ(ch.setPaused(true), Result::Ok);
  ASSERT_EQ(ch.setPosition(0), Result::Ok);
  std::vector<float> out = s.mixLeft(1000);
  for (int k = 0; k < kFadeFrames; ++k) {
    double g = 1.0 - double(k + 1) / kFadeFrames;
    ASSERT_NEAR(out[std::size_t(k)], (1000 + k - 32768) / 32768.0 * g, 1e-4) << k;
  }
  for (int k = kFadeFrames; k < 1000; ++k) ASSERT_EQ(out[std::size_t(k)], 0.f) << k;
  unsigned pos = 1;
  ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(ch.setPaused(false), Result::Ok);
  out = s.mixLeft(500);
  for (int k = 0; k < kFadeFrames; ++k)
    ASSERT_NEAR(out[std::size_t(k)], (k - 32768) / 32768.0 * double(k + 1) / kFadeFrames, 1e-4) << k;
  for (int k = kFadeFrames; k < 500; ++k) ASSERT_EQ(rampFrame(out[std::size_t(k)]), k);
}

TEST(AudioChannel, StopFadesOutAndInvalidatesTheHandle) {
  RampSound snd(8000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  s.mixLeft(300);
  ASSERT_EQ(ch.stop(), Result::Ok);
  unsigned pos;
  EXPECT_EQ(ch.getPosition(&pos), Result::InvalidHandle);
  std::vector<float> out = s.mixLeft(200);
  EXPECT_NE(out[0], 0.f);
  EXPECT_LT(std::fabs(out[kFadeFrames / 2]), std::fabs(out[0]));
  for (int k = kFadeFrames; k < 200; ++k) ASSERT_EQ(out[std::size_t(k)], 0.f);
}

// Releasing the sound of a playing channel (the looper does it when a deck changes
// track or a new FX sample replaces the old) fades the channel out like a stop
// instead of cutting it off mid-wave; a paused one ends at once.
TEST(AudioChannel, ReleasingAPlayingSoundFadesItOut) {
  RampSound snd(8000, {{350, "a", 1}});
  for (unsigned mode : {unsigned(kModeLoopNormal), unsigned(kModeLoopNormal | kModeStream)}) {
    SCOPED_TRACE(mode & kModeStream ? "stream" : "in memory");
    NrtSystem s;
    Sound* sound = load(s.sys, snd.path, mode);
    Sound* quiet = load(s.sys, snd.path, mode);
    Channel ch, paused;
    ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
    ASSERT_EQ(s.sys->playSound(quiet, true, &paused), Result::Ok);
    Recorder rec;
    ASSERT_EQ(ch.setSyncCallback(&Recorder::callback, &rec), Result::Ok);
    s.mixLeft(300);
    ASSERT_EQ(sound->release(), Result::Ok);
    ASSERT_EQ(quiet->release(), Result::Ok);
    unsigned pos;
    EXPECT_EQ(ch.getPosition(&pos), Result::InvalidHandle);
    EXPECT_EQ(paused.getPosition(&pos), Result::InvalidHandle);
    std::vector<float> out = s.mixLeft(200);
    // The ramp goes on where it was, fading: frame 300 + k at gain 1 - (k + 1) / fade.
    for (int k = 0; k < kFadeFrames; ++k) {
      double want = ((300 + k) - 32768) / 32768.0 * (1.0 - double(k + 1) / kFadeFrames);
      ASSERT_NEAR(out[std::size_t(k)], want, 1e-4) << k;
    }
    for (int k = kFadeFrames; k < 200; ++k) ASSERT_EQ(out[std::size_t(k)], 0.f);
    // The point at 350, passed while fading out, fired nothing for the released sound.
    EXPECT_TRUE(rec.firings.empty());
    // The channel is free again.
    Sound* again = load(s.sys, snd.path);
    for (int i = 0; i < kMinChannels; ++i) {
      Channel c;
      ASSERT_EQ(s.sys->playSound(again, true, &c), Result::Ok) << i;
    }
  }
}

// The channel count of init is a minimum; a playing channel is never stolen.
TEST(AudioChannel, NeverStolen) {
  RampSound snd(1000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  std::vector<Channel> chans;
  for (int i = 0; i < kMinChannels; ++i) {
    Channel c;
    ASSERT_EQ(s.sys->playSound(sound, false, &c), Result::Ok) << i;
    chans.push_back(c);
  }
  Channel extra;
  EXPECT_EQ(s.sys->playSound(sound, false, &extra), Result::NoFreeChannel);
  for (Channel& c : chans) {
    bool playing = false;
    EXPECT_EQ(c.isPlaying(&playing), Result::Ok);
    EXPECT_TRUE(playing);
  }
  ASSERT_EQ(chans[3].stop(), Result::Ok);
  s.sys->mixFrames(kFadeFrames + 1);
  EXPECT_EQ(s.sys->playSound(sound, false, &extra), Result::Ok);
  EXPECT_FALSE(extra == chans[3]);   // the old handle stays stale
  unsigned pos;
  EXPECT_EQ(chans[3].getPosition(&pos), Result::InvalidHandle);
}

TEST(AudioChannel, WaveDataEqualsWhatWasMixed) {
  RampSound snd(3000);
  NrtSystem s;
  Sound* sound = load(s.sys, snd.path);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(sound, false, &ch), Result::Ok);
  s.master->setPitch(1.3f);
  s.sys->mixFrames(2000);
  std::vector<float> tail(1024 * 2);
  ASSERT_EQ(s.sys->getMixedTail(tail.data(), 1024), Result::Ok);
  for (int c = 0; c < 2; ++c) {
    std::vector<float> wave(1024);
    ASSERT_EQ(ch.getWaveData(wave.data(), 1024, c), Result::Ok);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(wave[std::size_t(i)], tail[std::size_t(2 * i + c)]) << c << " " << i;
  }
  // Before anything was produced the values are 0.
  Channel fresh;
  ASSERT_EQ(s.sys->playSound(sound, true, &fresh), Result::Ok);
  std::vector<float> wave(365, 1.f);
  ASSERT_EQ(fresh.getWaveData(wave.data(), 365, 0), Result::Ok);
  for (float v : wave) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(fresh.getWaveData(wave.data(), 365, 2), Result::InvalidParam);
}

TEST(AudioSystem, TwoSystemsRunIndependently) {
  RampSound snd(5000);
  NrtSystem a, b;
  Sound* sa = load(a.sys, snd.path);
  Sound* sb = load(b.sys, snd.path);
  Channel ca, cb;
  ASSERT_EQ(a.sys->playSound(sa, false, &ca), Result::Ok);
  ASSERT_EQ(b.sys->playSound(sb, false, &cb), Result::Ok);
  ASSERT_EQ(b.master->setPitch(2.f), Result::Ok);
  std::vector<float> outA = a.mixLeft(1000);
  unsigned pb = 0;
  ASSERT_EQ(cb.getPosition(&pb), Result::Ok);
  EXPECT_EQ(pb, 0u);   // mixing one system does not move the other
  std::vector<float> outB = b.mixLeft(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(rampFrame(outA[std::size_t(i)]), i);
    ASSERT_EQ(rampFrame(outB[std::size_t(i)]), 2 * i);
  }
  float pa = 0;
  ASSERT_EQ(a.master->getPitch(&pa), Result::Ok);
  EXPECT_EQ(pa, 1.f);
  // A sound of one system cannot play on the other.
  Channel wrong;
  EXPECT_EQ(a.sys->playSound(sb, false, &wrong), Result::InvalidParam);
}

TEST(AudioSystem, ConfigurationCallsAnswerAsDocumented) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  EXPECT_EQ(sys->setDSPBufferSize(0, 0), Result::InvalidParam);
  unsigned len = 0;
  int num = 0;
  sys->getDSPBufferSize(&len, &num);
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(num, 4);
  EXPECT_EQ(sys->setDSPBufferSize(512, 3), Result::Ok);
  EXPECT_EQ(sys->setSoftwareFormat(44100, SampleFormat::Pcm16, 2, 0, Resampler::Linear), Result::Ok);
  EXPECT_EQ(sys->setSoftwareFormat(44100, SampleFormat::Pcm16, 6, 0, Resampler::Linear), Result::Unsupported);
  int drivers = -1;
  EXPECT_EQ(sys->getNumDrivers(&drivers), Result::Ok);
  EXPECT_EQ(sys->setDriver(drivers), Result::InvalidParam);   // one past the list
  int d = 7;
  EXPECT_EQ(sys->getDriver(&d), Result::Ok);
  EXPECT_EQ(d, 0);   // still the default device
  ChannelGroup* g = nullptr;
  ASSERT_EQ(sys->getMasterChannelGroup(&g), Result::Ok);
  EXPECT_EQ(g->setPitch(0.f), Result::InvalidParam);
  EXPECT_EQ(sys->update(), Result::NotInitialized);
  ASSERT_EQ(sys->setOutput(Output::NonRealtime), Result::Ok);
  ASSERT_EQ(sys->init(2), Result::Ok);
  EXPECT_EQ(sys->init(2), Result::AlreadyInitialized);
  EXPECT_EQ(sys->update(), Result::Ok);
  EXPECT_EQ(sys->close(), Result::Ok);
  EXPECT_EQ(sys->update(), Result::NotInitialized);
  EXPECT_EQ(sys->release(), Result::Ok);
}
