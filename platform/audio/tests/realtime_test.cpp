// Real-time outputs: the discarding output and an SDL2 device (SDL's dummy driver
// stands in for a sound card here). The mixer runs ahead on its own thread, stops at
// sync points with callbacks and waits for the updating thread, within the audio it
// has buffered.

#include "platform/audio/tests/fixtures.h"
#include "platform/audio/src/internal.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace rigaudio;
using fixtures::rampFrame;
using fixtures::TempDir;

namespace {

constexpr unsigned kBpf = 4;

System* realtime(Output out, unsigned bufferSamples, int buffers) {
  System* sys = nullptr;
  EXPECT_EQ(System::create(&sys), Result::Ok);
  EXPECT_EQ(sys->setOutput(out), Result::Ok);
  EXPECT_EQ(sys->setDSPBufferSize(bufferSamples, buffers), Result::Ok);
  EXPECT_EQ(sys->init(2), Result::Ok);
  return sys;
}

// Calls update every 10 ms on a thread of its own, like the looper's audio thread.
struct Updater {
  System* sys;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Updater(System* s) : sys(s) {
    thread = std::thread([this] {
      while (!stop.load()) {
        sys->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Updater() {
    stop.store(true);
    thread.join();
  }
};

struct Switch {
  std::atomic<int> fired{0};
  std::atomic<unsigned> positionAtCallback{0};
  std::thread::id thread;
};

}  // namespace

// The switch from loop point A to loop point D made in the callback lands exactly at
// A's end marker on the real-time output too, and no wait ran late.
TEST(AudioRealtime, LoopChangeInCallbackIsExact) {
  TempDir dir;
  fixtures::writeWav16(dir.file("r.wav"), fixtures::ramp(5000), 2, 44100, {{1000, "B", 1}, {3000, "D", 2}});
  System* sys = realtime(Output::Null, 4096, 4);   // a long buffer: robust on a busy machine
  Sound* snd = nullptr;
  ASSERT_EQ(sys->createSound(dir.file("r.wav").c_str(), kModeLoopNormal, &snd), Result::Ok);
  Switch sw;
  Channel ch;
  {
    Updater up(sys);
    ASSERT_EQ(sys->playSound(snd, true, &ch), Result::Ok);
    ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
    ASSERT_EQ(ch.setSyncCallback(
                  [](Channel c, int index, void* u) {
                    auto* s = static_cast<Switch*>(u);
                    if (index != 0 || s->fired++ > 0) return;
                    unsigned pos = 0;
                    c.getPosition(&pos);
                    s->positionAtCallback = pos;
                    s->thread = std::this_thread::get_id();
                    c.setLoopPoints(3000 * kBpf, 4000 * kBpf);
                    c.setPosition(3000 * kBpf);
                  },
                  &sw),
              Result::Ok);
    ASSERT_EQ(ch.setPaused(false), Result::Ok);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sw.fired.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sw.thread, up.thread.get_id());
  }
  ASSERT_EQ(sw.fired.load(), 1);
  EXPECT_EQ(sw.positionAtCallback.load(), 1000 * kBpf);
  Stats st;
  ASSERT_EQ(sys->getStats(&st), Result::Ok);
  EXPECT_EQ(st.lateSyncs, 0u);
  EXPECT_EQ(st.droppedSyncs, 0u);
  ASSERT_LT(st.mixedFrames + 4096, 65536u);
  // Everything mixed so far: silence, then A once, the crossfade, then D for ever.
  std::vector<float> all(65536 * 2);
  ASSERT_EQ(sys->getMixedTail(all.data(), 65536), Result::Ok);
  std::size_t start = 0;
  while (start < 65536 && all[2 * start] == 0.f) ++start;
  ASSERT_LT(start + 3000, std::size_t(65536));
  std::size_t end = 65536 - 64;   // the mixer may be inside a block at the very end
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(rampFrame(all[2 * (start + i)]), int(i)) << i;
  for (std::size_t i = 1000 + kFadeFrames; start + i < end; ++i)
    ASSERT_EQ(rampFrame(all[2 * (start + i)]), 3000 + int(i - 1000) % 1000) << i;
  sys->release();
}

// An update that does not come in time costs no audio: the mixer waits only as long
// as its buffer lasts, counts the late case and mixes on; the firing is delivered at
// the next update.
TEST(AudioRealtime, LateUpdateIsCountedAndAudioGoesOn) {
  TempDir dir;
  fixtures::writeWav16(dir.file("r.wav"), fixtures::ramp(2000), 2, 44100, {{500, "m", 1}});
  System* sys = realtime(Output::Null, 256, 4);
  Sound* snd = nullptr;
  ASSERT_EQ(sys->createSound(dir.file("r.wav").c_str(), kModeLoopNormal, &snd), Result::Ok);
  std::atomic<int> fired{0};
  Channel ch;
  ASSERT_EQ(sys->playSound(snd, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setSyncCallback([](Channel, int, void* u) { ++*static_cast<std::atomic<int>*>(u); }, &fired),
            Result::Ok);
  Stats before;
  ASSERT_EQ(sys->getStats(&before), Result::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // no update at all
  Stats st;
  ASSERT_EQ(sys->getStats(&st), Result::Ok);
  EXPECT_GE(st.lateSyncs, 1u);
  EXPECT_GT(st.mixedFrames - before.mixedFrames, 44100u / 10u);   // well over 100 ms mixed
  EXPECT_EQ(fired.load(), 0);
  ASSERT_EQ(sys->update(), Result::Ok);
  EXPECT_GE(fired.load(), 1);
  sys->release();
}

// An updating thread that sleeps in waitForSyncs between its updates is woken when the
// mixer reaches a marker: the callback comes long before the sleep's limit, the mixer
// never runs out of its wait, and the switch lands exactly at the marker.
TEST(AudioRealtime, WaitForSyncsWakesTheUpdaterAtAMarker) {
  TempDir dir;
  fixtures::writeWav16(dir.file("r.wav"), fixtures::ramp(5000), 2, 44100, {{1000, "B", 1}, {3000, "D", 2}});
  // 4 x 4096 frames: the mixer may wait at the marker for about 0.27 s.
  System* sys = realtime(Output::Null, 4096, 4);
  Sound* snd = nullptr;
  ASSERT_EQ(sys->createSound(dir.file("r.wav").c_str(), kModeLoopNormal, &snd), Result::Ok);
  Switch sw;
  Channel ch;
  ASSERT_EQ(sys->playSound(snd, true, &ch), Result::Ok);
  ASSERT_EQ(ch.setLoopPoints(0, 1000 * kBpf), Result::Ok);
  ASSERT_EQ(ch.setSyncCallback(
                [](Channel c, int index, void* u) {
                  auto* s = static_cast<Switch*>(u);
                  if (index != 0 || s->fired++ > 0) return;
                  c.setLoopPoints(3000 * kBpf, 4000 * kBpf);
                  c.setPosition(3000 * kBpf);
                },
                &sw),
            Result::Ok);
  std::atomic<bool> stop{false};
  std::atomic<int> updates{0};
  // One update, then sleeps of up to 2 s each: only the wake can bring the callback
  // within the mixer's wait.
  std::thread updater([&] {
    while (!stop.load()) {
      sys->update();
      ++updates;
      System::waitForSyncs(2000);
    }
  });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && updates.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return updates.load() > 0;
  }());
  ASSERT_EQ(ch.setPaused(false), Result::Ok);
  for (int i = 0; i < 200 && sw.fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int firedSoon = sw.fired.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Stats st;
  ASSERT_EQ(sys->getStats(&st), Result::Ok);
  std::vector<float> all(65536 * 2);
  ASSERT_EQ(sys->getMixedTail(all.data(), 65536), Result::Ok);
  stop.store(true);
  // The updater may sleep on for its full limit now that no marker comes.
  updater.join();
  sys->release();
  EXPECT_EQ(firedSoon, 1) << "the callback did not come while the updater slept";
  EXPECT_EQ(st.lateSyncs, 0u);
  // Everything mixed so far: silence, then A once, the crossfade, then D.
  ASSERT_LT(st.mixedFrames + 4096, 65536u);
  std::size_t start = 0;
  while (start < 65536 && all[2 * start] == 0.f) ++start;
  ASSERT_LT(start + 3000, std::size_t(65536));
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(rampFrame(all[2 * (start + i)]), int(i)) << i;
  for (std::size_t i = 1000 + kFadeFrames; i < 3000; ++i)
    ASSERT_EQ(rampFrame(all[2 * (start + i)]), 3000 + int(i - 1000) % 1000) << i;
}

// How long the mixer may wait at a sync point: the output takes whole periods, so the
// ring serves as many of them as it holds in full, less the time kept to mix the next.
// With a ring of two periods that is one or two periods; counting a period less (as if
// the output took its audio at any moment) left a small ring no time to wait at all.
TEST(AudioRealtime, SyncWaitBudgetCountsTheWholePeriodsTheRingServes) {
  const double safety = 44100 * kSyncSafetySeconds;   // 132.3 frames
  struct Case {
    std::size_t buffered;
    unsigned period;
    double budget;
  } cases[] = {
      {512, 256, 512 - safety},     // a full ring of two periods
      {448, 256, 256 - safety},     // the output took a period, the mixer refills
      {256, 256, 256 - safety},     // exactly one period left
      {255, 256, -safety},          // not even one: mix on at once
      {0, 256, -safety},
      {16384, 4096, 16384 - safety},
      {16000, 4096, 12288 - safety},
      {1000, 0, 1000 - safety},     // no period known: frame by frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.buffered) + " frames, period " + std::to_string(c.period));
    EXPECT_NEAR(syncWaitBudgetFrames(c.buffered, c.period, 44100), c.budget, 1e-6);
  }
}

// With nothing to wake it, waitForSyncs ends at its limit.
TEST(AudioRealtime, WaitForSyncsEndsAtItsLimit) {
  const auto t0 = std::chrono::steady_clock::now();
  System::waitForSyncs(20);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));
}

// A period the output could not fill is counted: with the mixer held (the system's
// lock taken) the discarding output runs the small ring dry and counts each period
// it found short; once the mixer runs again the count stands still.
TEST(AudioRealtime, AStarvedPeriodIsCountedAsAnUnderrun) {
  System* sys = realtime(Output::Null, 256, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stats before;
  ASSERT_EQ(sys->getStats(&before), Result::Ok);
  {
    std::lock_guard<StateMutex> hold(SystemImpl::of(sys)->state);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the ring lasts 11.6 ms
  }
  Stats starved;
  ASSERT_EQ(sys->getStats(&starved), Result::Ok);
  EXPECT_GE(starved.underruns - before.underruns, 1u);
  sys->release();
}

// SDL2's dummy driver consumes audio like a sound card: the device path pulls the mix.
TEST(AudioRealtime, DeviceOutputPullsTheMix) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  ASSERT_EQ(sys->setOutput(Output::Device), Result::Ok);
  Result r = sys->init(2);
  if (r == Result::OutputFailed) {
    sys->release();
    GTEST_SKIP() << "SDL2 opens no audio device here";
  }
  ASSERT_EQ(r, Result::Ok);
  Output used;
  ASSERT_EQ(sys->getOutput(&used), Result::Ok);
  EXPECT_EQ(used, Output::Device);
  Stats a, b;
  sys->getStats(&a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sys->getStats(&b);
  EXPECT_GT(b.mixedFrames - a.mixedFrames, 44100u / 20u);
  sys->release();
}

// The device callback takes nothing from the rest of the library but the audio the
// mixer buffered: while another thread holds the system's lock (the mixer in a long
// plug-in call, or a caller in the middle of an operation) the device keeps taking
// audio from the buffer.
TEST(AudioRealtime, DeviceKeepsPlayingWhileTheSystemIsLocked) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  ASSERT_EQ(sys->setOutput(Output::Device), Result::Ok);
  ASSERT_EQ(sys->setDSPBufferSize(1024, 8), Result::Ok);   // 186 ms buffered
  Result r = sys->init(2);
  if (r == Result::OutputFailed) {
    sys->release();
    GTEST_SKIP() << "SDL2 opens no audio device here";
  }
  ASSERT_EQ(r, Result::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SystemImpl* impl = SystemImpl::of(sys);
  std::size_t before = 0, after = 0;
  {
    std::lock_guard<StateMutex> hold(impl->state);
    before = impl->out.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    after = impl->out.size();
  }
  // 80 ms of a 44100 Hz device is 3528 frames; the device takes them in periods.
  EXPECT_GE(before - after, 1024u) << "before " << before << " after " << after;
  sys->release();
}

// Device 0 is the system's default output, whatever SDL lists first; SDL's devices
// follow in SDL's order.
TEST(AudioRealtime, DeviceZeroIsTheDefaultOutput) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  int n = 0;
  ASSERT_EQ(sys->getNumDrivers(&n), Result::Ok);
  ASSERT_EQ(n, SDL_GetNumAudioDevices(0) + 1);
  char name[256];
  ASSERT_EQ(sys->getDriverName(0, name, sizeof name), Result::Ok);
  EXPECT_EQ(std::string(name).rfind(kDefaultOutputName, 0), 0u) << name;
  for (int i = 1; i < n; ++i) {
    ASSERT_EQ(sys->getDriverName(i, name, sizeof name), Result::Ok);
    EXPECT_STREQ(name, SDL_GetAudioDeviceName(i - 1, 0));
  }
  ASSERT_EQ(sys->setDriver(0), Result::Ok);
  ASSERT_EQ(sys->setOutput(Output::Device), Result::Ok);
  ASSERT_EQ(sys->init(2), Result::Ok);
  Output used;
  ASSERT_EQ(sys->getOutput(&used), Result::Ok);
  EXPECT_EQ(used, Output::Device);
  int d = -1;
  EXPECT_EQ(sys->getDriver(&d), Result::Ok);
  EXPECT_EQ(d, 0);
  sys->release();
}

// A listed card that cannot be opened (unplugged since the list was read): the system
// plays on the default output and reports device 0, where the sound really goes.
TEST(AudioRealtime, UnopenableDeviceFallsBackToTheDefaultAndReportsIt) {
  replaceDeviceListForTest({"Unplugged USB card"});
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  ASSERT_EQ(sys->setDriver(1), Result::Ok);
  int d = -1;
  EXPECT_EQ(sys->getDriver(&d), Result::Ok);
  EXPECT_EQ(d, 1);
  ASSERT_EQ(sys->setOutput(Output::Device), Result::Ok);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(sys->init(2), Result::Ok);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("output device 1 'Unplugged USB card' could not be opened"),
            std::string::npos) << err;
  Output used;
  ASSERT_EQ(sys->getOutput(&used), Result::Ok);
  EXPECT_EQ(used, Output::Device);
  EXPECT_EQ(sys->getDriver(&d), Result::Ok);
  EXPECT_EQ(d, 0);
  sys->release();
  restoreDeviceListForTest();
}

// Auto falls back to the discarding output when no device opens; either way init
// succeeds and the system runs. The device list keeps its order and names.
TEST(AudioRealtime, AutoOutputAlwaysRunsAndDevicesListStably) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  int n = 0;
  ASSERT_EQ(sys->getNumDrivers(&n), Result::Ok);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    char name[256];
    ASSERT_EQ(sys->getDriverName(i, name, sizeof name), Result::Ok);
    names.push_back(name);
  }
  char name[256];
  EXPECT_EQ(sys->getDriverName(n, name, sizeof name), Result::InvalidParam);
  ASSERT_EQ(sys->init(2), Result::Ok);
  Output used;
  ASSERT_EQ(sys->getOutput(&used), Result::Ok);
  EXPECT_TRUE(used == Output::Device || used == Output::Null);
  int again = 0;
  ASSERT_EQ(sys->getNumDrivers(&again), Result::Ok);
  EXPECT_EQ(again, n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(sys->getDriverName(i, name, sizeof name), Result::Ok);
    EXPECT_EQ(names[std::size_t(i)], name);
  }
  sys->release();
}

// A plug-in that takes 57 % of real time, loaded twice into one output (as both decks
// of the looper load it into a shared system), makes the mixer fall behind and mix
// without pause. Loading more plug-ins, which needs the system's state for a moment
// some thirty times, still gets it within a block or so each time (well under a
// second in all); a mixer that never lets go makes each wait last up to seconds.
TEST(AudioRealtime, LoadingAPluginGetsInWhileHeavyPluginsKeepTheMixerBusy) {
  ::setenv("RIG_HEAVY_LOAD", "0.57", 1);
  System* sys = realtime(Output::Null, 1024, 4);
  unsigned heavy = 0;
  ASSERT_EQ(sys->loadPlugin(HEAVY_PLUGIN_PATH, &heavy), Result::Ok);
  std::vector<EffectUnit*> units;
  for (int i = 0; i < 2; ++i) {
    EffectUnit* u = nullptr;
    ASSERT_EQ(sys->createEffect(heavy, &u), Result::Ok);
    ASSERT_EQ(sys->addEffect(u), Result::Ok);
    ASSERT_EQ(u->setActive(true), Result::Ok);
    units.push_back(u);
  }
  // Let the mixer run behind for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    for (int i = 0; i < 10; ++i) {
      unsigned another = 0;
      EffectUnit* u = nullptr;
      if (!ok(sys->loadPlugin(HEAVY_PLUGIN_PATH, &another)) || !ok(sys->createEffect(another, &u))) return;
      u->setParameter(0, 0.f);
      sys->addEffect(u);
    }
    loaded.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loaded.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(loaded.load()) << "loading waited 10 s for the mixer's lock";
  // Lighten the heavy units (a parameter change needs no lock), so that a loader
  // still waiting gets in and the test can end either way.
  for (EffectUnit* u : units) u->setParameter(0, 0.f);
  loader.join();
  ::unsetenv("RIG_HEAVY_LOAD");
  sys->release();
}
