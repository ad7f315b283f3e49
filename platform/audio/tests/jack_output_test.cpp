// The JACK output, with a private dummy JACK server and a JACK client in this process
// that records what the output plays.
#include "platform/audio/tests/fixtures.h"
#include "platform/audio/src/internal.h"
#include "platform/audio/src/output_jack.h"
#include "platform/jack/testing/jackserver.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace rigaudio;
using fixtures::rampFrame;
using fixtures::TempDir;
using rigjack::testing::PrivateServer;

namespace {

constexpr unsigned kBpf = 4;

// Records the left channel reaching its input port from its first sound on (silence
// before it is skipped, however long the set-up took), into a buffer made beforehand.
class Recorder {
 public:
  explicit Recorder(std::size_t frames) : samples_(frames) {
    client_ = rigjack::openClient("recorder", true);
    if (!client_) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &Recorder::process, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~Recorder() {
    if (client_) jack_client_close(client_);
  }
  // Connects `port` to the recorder and waits until the server runs the connection.
  bool connectFrom(const std::string& port) {
    return jack_connect(client_, port.c_str(), "recorder:in") == 0 &&
           rigjack::awaitConnection(port_, port, rigjack::testing::kPatience);
  }
  // Waits until `frames` frames are recorded; answers what was.
  std::vector<float> await(std::size_t frames) {
    auto until = std::chrono::steady_clock::now() + rigjack::testing::kPatience;
    while (count_.load() < frames && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::vector<float>(samples_.begin(), samples_.begin() + long(count_.load()));
  }
  bool ok() const { return client_ != nullptr; }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* r = static_cast<Recorder*>(self);
    auto* in = static_cast<const float*>(jack_port_get_buffer(r->port_, frames));
    if (r->count_.load() == 0) {
      jack_nframes_t first = 0;
      while (first < frames && in[first] == 0.f) ++first;
      in += first;
      frames -= first;
    }
    std::size_t at = r->count_.load();
    std::size_t n = std::min<std::size_t>(frames, r->samples_.size() - at);
    std::memcpy(r->samples_.data() + at, in, n * sizeof(float));
    r->count_.store(at + n);
    return 0;
  }
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::atomic<std::size_t> count_{0};
};

int jackDeviceIndex(System* sys) {
  int count = 0;
  sys->getNumDrivers(&count);
  for (int i = 0; i < count; ++i) {
    char name[256] = {};
    sys->getDriverName(i, name, sizeof name);
    if (std::string(name) == kJackDeviceName) return i;
  }
  return -1;
}

// A system that plays on the JACK output (the device list's JACK entry, and no
// fallback), with a long buffer of 3 s: the output and the switch stay exact while a
// loaded machine holds the mixer or the updating thread up for less than that.
void openOnJack(System*& sys) {
  ASSERT_EQ(System::create(&sys), Result::Ok);
  int jack = jackDeviceIndex(sys);
  ASSERT_GE(jack, 0) << "no JACK entry in the device list";
  ASSERT_EQ(sys->setDriver(jack), Result::Ok);
  ASSERT_EQ(sys->setOutput(Output::Device), Result::Ok);
  ASSERT_EQ(sys->setDSPBufferSize(16384, 8), Result::Ok);
  ASSERT_EQ(sys->init(2), Result::Ok);
}

struct Switch {
  std::atomic<int> fired{0};
};

// What the real-time path went through, for a failure message: a late delivery or an
// underrun means the machine held the test's threads up longer than the buffer lasts.
std::string realtimeReport(System* sys) {
  Stats st;
  sys->getStats(&st);
  return "late syncs " + std::to_string(st.lateSyncs) + ", underruns " + std::to_string(st.underruns) +
         ", longest sync wait " + std::to_string(st.syncWaitMaxMicros / 1000) + " ms";
}

// Plays a ramp looping in [0, 1000) that is switched to [3000, 4000) at the first
// marker; answers the JACK client's name.
void playSwitchingRamp(System* sys, const std::string& wav, Sound*& snd, Channel& ch, Switch& sw) {
  ASSERT_EQ(sys->createSound(wav.c_str(), kModeLoopNormal, &snd), Result::Ok);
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
}

class JackOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << "jackd did not start"; }
  PrivateServer server{44100, 256};
};

}  // namespace

// The device list names the server; the mix reaches a JACK client sample for sample,
// with the loop switched exactly at the marker, as the non-real-time output has it.
TEST_F(JackOutputTest, PlaysTheMixWithTheSwitchAtTheMarker) {
  TempDir dir;
  fixtures::writeWav16(dir.file("r.wav"), fixtures::ramp(5000), 2, 44100, {{1000, "B", 1}, {3000, "D", 2}});
  Recorder rec(44100);
  ASSERT_TRUE(rec.ok());
  System* sys = nullptr;
  ASSERT_NO_FATAL_FAILURE(openOnJack(sys));
  Output used{};
  sys->getOutput(&used);
  EXPECT_EQ(Output::Device, used);
  std::string client = program_invocation_short_name;
  ASSERT_TRUE(rec.connectFrom(client + ":out_1"));
  Sound* snd = nullptr;
  Channel ch;
  Switch sw;
  playSwitchingRamp(sys, dir.file("r.wav"), snd, ch, sw);
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    while (!stop) {
      sys->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_EQ(ch.setPaused(false), Result::Ok);
  std::vector<float> got = rec.await(44100);
  stop = true;
  updater.join();
  const std::string report = realtimeReport(sys);
  sys->release();
  ASSERT_EQ(got.size(), 44100u);
  std::size_t start = 0;
  while (start < got.size() && got[start] == 0.f) ++start;
  ASSERT_LT(start + 20000, got.size()) << "the ramp did not arrive";
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(rampFrame(got[start + i]), int(i)) << i << "; " << report;
  for (std::size_t i = 1000 + kFadeFrames; i < 20000; ++i)
    ASSERT_EQ(rampFrame(got[start + i]), 3000 + int(i - 1000) % 1000) << i << "; " << report;
}

// A server at another rate gets the mix resampled: a ramp stays a ramp, played at the
// mix's speed (44100 mix frames a second of server time).
TEST(JackOutputResampled, ARampArrivesAtTheMixSpeed) {
  PrivateServer server{48000, 256};
  ASSERT_TRUE(server.ok());
  TempDir dir;
  fixtures::writeWav16(dir.file("r.wav"), fixtures::ramp(30000), 2, 44100, {});
  Recorder rec(48000);
  ASSERT_TRUE(rec.ok());
  System* sys = nullptr;
  ASSERT_NO_FATAL_FAILURE(openOnJack(sys));
  ASSERT_TRUE(rec.connectFrom(std::string(program_invocation_short_name) + ":out_1"));
  Sound* snd = nullptr;
  ASSERT_EQ(sys->createSound(dir.file("r.wav").c_str(), kModeLoopOff, &snd), Result::Ok);
  Channel ch;
  ASSERT_EQ(sys->playSound(snd, false, &ch), Result::Ok);
  std::vector<float> got = rec.await(48000);
  sys->release();
  std::size_t start = 0;
  while (start < got.size() && got[start] == 0.f) ++start;
  start += 2;  // past the step from silence into the ramp
  ASSERT_LT(start + 20000, got.size());
  // Each output frame moves 44100 / 48000 of a mix frame on: linear interpolation of a
  // ramp is exact, so the step is the same everywhere (to float precision).
  for (std::size_t k = start; k < start + 20000; ++k) {
    double step = (double(got[k + 1]) - double(got[k])) * 32768.0;
    ASSERT_NEAR(step, 44100.0 / 48000.0, 0.01) << k - start;
  }
}

// The server going away leaves the system playing (into the discarding output).
// A JACK cycle the ring could not fill is counted: with the mixer held (the system's
// lock taken) a small ring runs dry within a few cycles, and every short cycle counts.
TEST_F(JackOutputTest, ACycleTheRingCouldNotFillCountsAsAnUnderrun) {
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  int jack = jackDeviceIndex(sys);
  ASSERT_GE(jack, 0);
  ASSERT_EQ(sys->setDriver(jack), Result::Ok);
  ASSERT_EQ(sys->setOutput(Output::Device), Result::Ok);
  ASSERT_EQ(sys->setDSPBufferSize(256, 2), Result::Ok);   // 11.6 ms
  ASSERT_EQ(sys->init(2), Result::Ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stats before;
  ASSERT_EQ(sys->getStats(&before), Result::Ok);
  {
    std::lock_guard<StateMutex> hold(SystemImpl::of(sys)->state);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // about 34 cycles of 256 frames
  }
  Stats starved;
  ASSERT_EQ(sys->getStats(&starved), Result::Ok);
  EXPECT_GE(starved.underruns - before.underruns, 1u);
  EXPECT_EQ(Result::Ok, sys->release());
}

TEST_F(JackOutputTest, TheServerGoingAwayLeavesTheSystemRunning) {
  TempDir dir;
  fixtures::writeWav16(dir.file("r.wav"), fixtures::ramp(5000), 2, 44100, {{1000, "B", 1}});
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  int jack = jackDeviceIndex(sys);
  ASSERT_GE(jack, 0);
  ASSERT_EQ(sys->setDriver(jack), Result::Ok);
  ASSERT_EQ(sys->setDSPBufferSize(256, 4), Result::Ok);
  ASSERT_EQ(sys->init(2), Result::Ok);
  Sound* snd = nullptr;
  ASSERT_EQ(sys->createSound(dir.file("r.wav").c_str(), kModeLoopNormal, &snd), Result::Ok);
  Channel ch;
  ASSERT_EQ(sys->playSound(snd, false, &ch), Result::Ok);
  std::atomic<int> fired{0};
  ASSERT_EQ(ch.setSyncCallback([](Channel, int, void* u) { ++*static_cast<std::atomic<int>*>(u); }, &fired),
            Result::Ok);
  server.stop();
  Stats before;
  ASSERT_EQ(sys->getStats(&before), Result::Ok);
  // Sync points keep firing at the pace of real time: the mix goes on.
  auto until = std::chrono::steady_clock::now() + rigjack::testing::kPatience;
  int seen = fired.load();
  while (fired.load() < seen + 5 && std::chrono::steady_clock::now() < until) {
    sys->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fired.load(), seen + 5);
  Stats after;
  ASSERT_EQ(sys->getStats(&after), Result::Ok);
  EXPECT_GT(after.mixedFrames, before.mixedFrames + 4000);
  EXPECT_EQ(Result::Ok, sys->release());
}
