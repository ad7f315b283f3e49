// The looper played over MIDI with real parts in real processes: the rig's virtual
// cable installed in a private registry, a writer process (miditool) sending to the
// cable's port 1, and the engine, started from its settings file, reading that port on
// the MIDI thread's poll. Its decks run on the audio library's non-real-time output,
// so each change is checked in what was mixed, sample by sample.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "looper/engine/tests/deckfixture.h"
#include "looper/engine/vtmidiin.h"
#include "platform/midi/mmsystem.h"
#include "platform/midi/tests/support.h"

namespace {

using Polled = vtmidiin::Polled;

const char* const kCablePort = "Tandix NT:  1";

// Loop points A 0-3000, B 3000-6000, C 6000-9000, D 9000-11999 (frames).
const std::vector<trackfiles::Marker> kFour = {{3000, "B"}, {6000, "C"}, {9000, "D"}};
// Eleven loop points: k from 1000 k to 1000 (k + 1), the last up to the end.
std::vector<trackfiles::Marker> eleven() {
  std::vector<trackfiles::Marker> m;
  for (int k = 1; k <= 10; ++k) m.push_back({1000 * k, "m" + std::to_string(k)});
  return m;
}

// A registry and a runtime folder of this test program's own, with the cable installed
// as a user installs it. Set up once before the first test: the MIDI services read the
// driver list at their first use in a process.
class CableEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::mkdir((root_ / "run").c_str(), 0700);
    ::setenv("RIG_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    ::setenv("RIG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    miditest::Child install({MIDITOOL, "install", CABLE_LIBRARY}, {}, true);
    const auto output = install.readAll();
    ASSERT_EQ(install.wait(), 0) << (output.empty() ? "" : output.front());
  }

 private:
  miditest::TempDir root_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CableEnvironment);

class MidiPlay : public DeckFixture {
 protected:
  void SetUp() override {
    DeckFixture::SetUp();
    midiin::setFactory(nullptr);  // the real MIDI services, not a script
    // The rate gate the pitch bend steps by: 30 ms pass at each look, so a bend runs
    // its course within ten deck updates.
    setRateGateClock([this] { return clockMs_ += 30; });
  }
  // The engine on deck A's ramp track, listening to the cable's first port.
  void startOn(const std::vector<trackfiles::Marker>& markers, int frames) {
    start("t.wav", frames, markers);
    ASSERT_FALSE(engine->midiin->portNames.empty());
    ASSERT_EQ(engine->midiin->portNames[0], kCablePort);
    ASSERT_TRUE(engine->midiin->isOpen());
  }
  // Another process sends the messages (hex bytes, e.g. "90 50 7F") to the cable's
  // port; the MIDI thread's polls take them, one per poll. What each poll did.
  std::vector<Polled> send(const std::vector<std::string>& messages) {
    std::vector<std::string> argv = {MIDITOOL, "send", kCablePort};
    for (std::string m : messages) {  // one argument per message: "903C7F"
      std::erase(m, ' ');
      argv.push_back(m);
    }
    miditest::Child writer(argv, {}, true);
    const auto output = writer.readAll();
    EXPECT_EQ(writer.wait(), 0) << (output.empty() ? "" : output.front());
    std::vector<Polled> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken.size() < messages.size() && std::chrono::steady_clock::now() < deadline) {
      if (Polled p = engine->midiin->poll(); p != Polled::Nothing)
        taken.push_back(p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(taken.size(), messages.size()) << "messages lost on the way";
    return taken;
  }
  // Mixes one update of the shared system without any deck update (no deck plays).
  std::vector<float> mixSystem() {
    EXPECT_TRUE(rigaudio::ok(system()->update()));
    std::vector<float> st(2 * kUpdateFrames), left;
    EXPECT_TRUE(rigaudio::ok(system()->getMixedTail(st.data(), kUpdateFrames)));
    for (int i = 0; i < kUpdateFrames; ++i) left.push_back(st[2 * static_cast<size_t>(i)]);
    return left;
  }
  std::atomic<std::int64_t> clockMs_{0};
};

// The looper's two worker threads as the program runs them: the MIDI thread runs
// engine command 1 every 5 ms, the audio thread command 0 every 10 ms.
class WorkerThreads {
 public:
  explicit WorkerThreads(vtengine* e)
      : midi_([this, e] {
          while (!stop_) {
            e->command(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }),
        audio_([this, e] {
          while (!stop_) {
            e->command(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~WorkerThreads() {
    stop_ = true;
    midi_.join();
    audio_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread midi_, audio_;
};

// The bridge's continuous controls, played from another process: this test program
// started again with RIG_TEST_BRIDGE_PASSES=N sends, before any test runs, the nine
// knob and jog controllers on each of N passes 2 ms apart to the cable's port, as the
// bridge does with every control moving, prints "sent" and ends.
const int kBridgeControllers[] = {1, 2, 3, 7, 8, 9, 10, 12, 13};
int bridgeValue(int pass, int controller) { return (pass + controller) % 128; }

const bool kRunAsBridge = [] {
  const char* passesText = std::getenv("RIG_TEST_BRIDGE_PASSES");
  if (!passesText) return false;
  const int passes = std::atoi(passesText);
  HMIDIOUT out = nullptr;
  for (UINT i = 0; i < midiOutGetNumDevs() && !out; ++i) {
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && std::strcmp(caps.szPname, kCablePort) == 0 &&
        midiOutOpen(&out, i, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
      out = nullptr;
  }
  if (!out) {
    std::printf("no cable\n");
    std::exit(1);
  }
  auto next = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (int c : kBridgeControllers)
      midiOutShortMsg(out, 0xB0u | DWORD(c) << 8 | DWORD(bridgeValue(pass, c)) << 16);
    next += std::chrono::milliseconds(2);
    std::this_thread::sleep_until(next);
  }
  midiOutClose(out);
  std::printf("sent\n");
  std::fflush(stdout);
  std::exit(0);
}();

// The speed a shifted jog wheel reaches from `start` through `values`, each compared
// with the one before it (the first with `last`).
float jogSpeed(float start, int last, const std::vector<int>& values) {
  const float step = (1.0f / 254.0f) / 1.5f;
  for (int v : values) {
    if (v > last) start += step;
    else if (v < last) start -= step;
    last = v;
  }
  return start;
}

// The frame a crossfade from `from` to `to` gives at its k-th sample.
double crossfade(int from, int to, int k) {
  const double g = double(k + 1) / rigaudio::kFadeFrames;
  return (from + k - 32768) / 32768.0 * (1 - g) + (to + k - 32768) / 32768.0 * g;
}

// Shift held and the pad of note 62 chooses loop point 10 of deck A (clamped to the
// last loop point of a shorter track); the deck takes it at the next marker it passes,
// exactly there.
TEST_F(MidiPlay, ShiftedLoopPadIsHeardAtTheNextMarker) {
  struct Case { std::vector<trackfiles::Marker> markers; int frames; int firstEnd; int chosen; int chosenStart; };
  const Case cases[] = {{eleven(), 11000, 1000, 10, 10000}, {kFour, 12000, 3000, 3, 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.markers.size() + 1 << " loop points");
    startOn(c.markers, c.frames);
    send({"90 01 7F", "90 01 00"});  // play
    ASSERT_TRUE(deck().isPlaying());
    run(1);  // 441 frames into loop point 0
    EXPECT_EQ(send({"90 50 7F", "90 3E 7F", "90 3E 00", "90 50 00"}), std::vector<Polled>(4, Polled::Note));
    EXPECT_EQ(snap().next[0], c.chosen);
    EXPECT_EQ(snap().current[0], 0);
    const std::vector<float> out = run(30);
    const std::vector<int> got = trackfiles::rampFrames(out);
    const int at = c.firstEnd - 441;  // the marker, in this run's samples
    for (int i = 0; i < at; ++i) ASSERT_EQ(got[i], 441 + i) << i;
    for (int k = 0; k < rigaudio::kFadeFrames; ++k)
      ASSERT_NEAR(out[at + k], crossfade(c.firstEnd, c.chosenStart, k), 1e-4) << k;
    ASSERT_EQ(got[at + rigaudio::kFadeFrames + 10], c.chosenStart + rigaudio::kFadeFrames + 10);
    EXPECT_EQ(snap().current[0], c.chosen);
    engine.reset();
  }
}

// The play pad restarts the deck at its current loop point on the press; its release
// only clears the play-held flag.
TEST_F(MidiPlay, PlayPadRestartsAtTheCurrentLoopPoint) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00"});
  run(1);
  engine->setMarker(0, 1);  // the deck moves on to loop point B at A's end
  run(6);                   // 3087 frames: into B
  ASSERT_EQ(snap().current[0], 1);
  send({"90 01 7F"});
  EXPECT_EQ(deck().playHeld, 1);
  std::vector<int> got = runFrames(1);
  // The old place fades out while B's start fades in; then B's start plays on.
  for (int i = rigaudio::kFadeFrames; i < kUpdateFrames; ++i) ASSERT_EQ(got[i], 3000 + i) << i;
  send({"90 01 00"});
  EXPECT_EQ(deck().playHeld, 0);
  got = runFrames(1);
  for (int i = 0; i < kUpdateFrames; ++i) ASSERT_EQ(got[i], 3000 + kUpdateFrames + i) << i;
}

// The track pad only complains while the deck plays; stopped, it steps to the next
// track, and with shift to the one before. The stop pad stops and marks itself held.
TEST_F(MidiPlay, TrackPadStepsOnlyWhileStopped) {
  std::filesystem::create_directories(dir_ / "a");
  trackfiles::writeRampWav((dir_ / "a" / "u.wav").string(), 8000, {});
  startOn(kFour, 12000);
  const std::vector<std::string> list = engine->trackList[0];
  ASSERT_EQ(list.size(), 2u);
  send({"90 01 7F", "90 01 00"});
  ::testing::internal::CaptureStdout();
  send({"90 02 7F"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CHANNEL IS PLAYING!!! WAKEY WAKEEEEEY :)\n");
  EXPECT_EQ(engine->trackIndex[0], 0);
  EXPECT_TRUE(deck().isPlaying());

  send({"90 00 7F"});
  EXPECT_FALSE(deck().isPlaying());
  EXPECT_EQ(deck().stopHeld, 1);
  send({"90 00 00", "90 02 7F", "90 02 00"});
  EXPECT_EQ(deck().stopHeld, 0);
  EXPECT_EQ(engine->trackIndex[0], 1);
  EXPECT_EQ(snap().name[0], list[1]);
  send({"90 50 7F", "90 02 7F", "90 50 00"});
  EXPECT_EQ(engine->trackIndex[0], 0);
  EXPECT_EQ(snap().name[0], list[0]);
  // What plays now is the first track's loop point A.
  send({"90 01 7F", "90 01 00"});
  const std::vector<int> got = runFrames(2);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i)) << i;
}

// FX pads: without shift they fire a sample of the current bank on the selected deck;
// with shift they choose the bank and show it until the next note message.
TEST_F(MidiPlay, FxPadsFireSamplesAndChooseTheBank) {
  std::filesystem::create_directories(dir_ / "FX");
  for (int i = 0; i < 8; ++i)
    fixtures::writeWav16((dir_ / "FX" / ("fx" + std::to_string(i) + ".wav")).string(),
                         std::vector<std::int16_t>(2 * 20000, static_cast<std::int16_t>(1000 * (i + 1))), 2,
                         44100);
  startOn(kFour, 12000);
  // The level each FX sample plays at, by its place in the FX list.
  auto level = [this](int place) {
    const std::string& name = engine->fxList.at(static_cast<size_t>(place));
    return 1000.0 * (std::stoi(name.substr(2)) + 1) / 32768.0;
  };
  ASSERT_EQ(engine->fxList.size(), 8u);
  send({"90 29 7F"});  // pad 41: sample 1 of bank 0
  EXPECT_NEAR(mixSystem().back(), level(1), 1e-6);
  EXPECT_EQ(engine->fmod->fxDeck, 0);

  send({"90 50 7F", "90 29 7F"});  // shift and pad 41: bank 1
  EXPECT_EQ(engine->midiin->fxBank, 1);
  EXPECT_EQ(bankIndicator(), 1);
  EXPECT_NEAR(mixSystem().back(), level(1), 1e-6) << "choosing a bank fires nothing";
  send({"90 50 00"});
  EXPECT_EQ(bankIndicator(), -1);
  engine->selected = 1;
  send({"90 28 7F"});  // pad 40: sample 4, on deck B
  EXPECT_NEAR(mixSystem().back(), level(4), 1e-6);
  EXPECT_EQ(engine->fmod->fxDeck, 1);
}

// The deck pads select their deck and cut the FX sample to three quarters; with shift
// they switch that deck's loop mode instead.
TEST_F(MidiPlay, DeckPadsSelectCutAndToggleTheLoop) {
  std::filesystem::create_directories(dir_ / "FX");
  trackfiles::writeRampWav((dir_ / "FX" / "zap.wav").string(), 8000, {});
  startOn(kFour, 12000);
  send({"90 28 7F"});  // the FX sample plays on deck A
  std::vector<int> got = trackfiles::rampFrames(mixSystem());
  ASSERT_EQ(got.back(), kUpdateFrames - 1);
  send({"90 27 7F"});  // deck B's pad: B selected, the sample jumps to 6000
  EXPECT_EQ(engine->selected, 1);
  got = trackfiles::rampFrames(mixSystem());
  for (int i = rigaudio::kFadeFrames; i < kUpdateFrames; ++i) ASSERT_EQ(got[i], 6000 + i) << i;

  send({"90 01 7F", "90 01 00"});  // deck B has no track: it only shows as playing
  engine->selected = 0;
  send({"90 01 7F", "90 01 00"});
  ASSERT_EQ(deck().loopMode, 1);
  unsigned before = 0;
  deck(1).fxChannel.getPosition(&before);
  send({"90 50 7F", "90 26 7F", "90 50 00"});  // shift and deck A's pad
  EXPECT_EQ(engine->selected, 0);
  EXPECT_EQ(deck().loopMode, 2);
  unsigned after = 0;
  deck(1).fxChannel.getPosition(&after);
  EXPECT_EQ(after, before) << "with shift the FX sample is not cut";
}

// The jog wheel bends the deck once for a run of rising values, and with shift each
// message also moves the speed a step; a held play or stop pad keeps it still.
TEST_F(MidiPlay, JogWheelBendsAndWithShiftStepsTheSpeed) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00"});
  run(1);
  send({"B0 0C 40", "B0 0C 41", "B0 0C 42"});
  EXPECT_EQ(deck().bendStep, 1) << "one bend, the later values ignored while it runs";
  EXPECT_EQ(deck().bendUp, 1);
  EXPECT_EQ(deck().speed, 0.0f);
  EXPECT_EQ(engine->midiin->lastValues[12], 0x42);
  // Heard: the update after the bend started (its pitch is set after the mixing of
  // the first) plays faster than at rate 1.
  run(1);
  std::vector<int> got = runFrames(1);
  EXPECT_GT(got.back() - got.front(), kUpdateFrames + 10);
  run(12);
  ASSERT_EQ(deck().bendStep, 0);

  const float step = (1.0f / 254.0f) / 1.5f;
  send({"90 50 7F", "B0 0C 43", "B0 0C 44", "B0 0C 44", "B0 0C 43", "90 50 00"});
  float expected = 0.0f;
  expected += step;
  expected += step;
  expected -= step;
  EXPECT_EQ(deck().speed, expected);
  EXPECT_NEAR(deck().speed, 0.0026247, 1e-6);
  // A held play pad (which restarted the deck): no bend and no speed step, but the
  // value is kept.
  run(12);
  ASSERT_EQ(deck().bendStep, 0);
  send({"90 01 7F", "B0 0C 50"});
  EXPECT_EQ(deck().playHeld, 1);
  EXPECT_EQ(deck().bendStep, 0);
  EXPECT_EQ(deck().speed, expected);
  EXPECT_EQ(engine->midiin->lastValues[12], 0x50);
  // With shift held, the play pad resets the speed instead, on press and release.
  send({"90 01 00", "90 50 7F", "90 01 7F"});
  EXPECT_EQ(deck().speed, 0.0f);
  EXPECT_EQ(deck().playHeld, 0);
  EXPECT_TRUE(deck().isPlaying());
}

// A stopped deck drops its jog wheel and keeps the last value it saw, which the next
// message after play is compared with.
TEST_F(MidiPlay, StoppedDeckDropsTheJogWheelAndKeepsItsLastValue) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00", "B0 0C 40"});
  run(12);
  ASSERT_EQ(deck().bendStep, 0);
  send({"90 00 7F", "90 00 00", "B0 0C 64"});
  EXPECT_EQ(engine->midiin->lastValues[12], 0x40);
  EXPECT_EQ(deck().bendStep, 0);
  send({"90 01 7F", "90 01 00", "B0 0C 3F"});
  EXPECT_EQ(deck().bendStep, 1);
  EXPECT_EQ(deck().bendUp, 0) << "63 is below the 64 kept from before the stop";
  const std::vector<int> got = runFrames(1);
  EXPECT_LT(got.back() - got.front(), kUpdateFrames - 10) << "bent down";
}

// Messages on MIDI channel 2 and note-off messages reach the poll and do nothing.
TEST_F(MidiPlay, OtherChannelsAndNoteOffsDoNothing) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00"});
  run(1);
  EXPECT_EQ(send({"91 01 7F", "80 01 40", "81 50 7F", "B1 0C 40", "91 3E 7F"}),
            std::vector<Polled>(5, Polled::Dropped));
  EXPECT_EQ(deck().shift, 0);
  EXPECT_EQ(deck().bendStep, 0);
  EXPECT_EQ(snap().next[0], 0);
  const std::vector<int> got = runFrames(2);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], kUpdateFrames + static_cast<int>(i)) << i;
}

// A jogging DJ: the bridge sends the ring's controller on every 2 ms pass in which it
// moves. A thousand such messages from another process through the cable, with shift
// held: the looper's MIDI thread, polling every 5 ms, has taken every one of them
// within 100 ms of the last, and in the order sent (each speed step compares a value
// with the one before it, so the speed reached depends on the order).
TEST_F(MidiPlay, JogAtTheBridgesRateIsTakenInTimeWholeAndInOrder) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00", "90 50 7F"});  // play, then hold shift
  ASSERT_TRUE(deck().isPlaying());
  ASSERT_EQ(deck().shift, 1);
  std::mt19937 gen(12);
  std::uniform_int_distribution<int> value(0, 127);
  std::vector<int> values(1000);
  for (int& v : values) v = value(gen);
  std::vector<std::string> argv = {MIDITOOL, "send", kCablePort};
  for (int v : values) {
    char message[8];
    std::snprintf(message, sizeof message, "B00C%02X", v);
    argv.push_back(message);
  }
  argv.insert(argv.end(), {"--interval", "2"});
  const std::uint64_t before = engine->midiin->taken;
  std::uint64_t takenAfterLast = 0;
  {
    WorkerThreads threads(engine.get());
    miditest::Child writer(argv, {}, true);
    const auto output = writer.readAll();
    ASSERT_EQ(writer.wait(), 0) << (output.empty() ? "" : output.front());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    takenAfterLast = engine->midiin->taken - before;
  }
  EXPECT_EQ(takenAfterLast, values.size()) << "taken within 100 ms of the last message";
  EXPECT_EQ(engine->midiin->taken - before, values.size()) << "none lost";
  EXPECT_EQ(engine->midiin->lastValues[12], values.back());
  EXPECT_EQ(deck().speed, jogSpeed(0.0f, 0, values)) << "taken out of order";
}

// Every continuous control of the bridge moving at once: nine controllers on each
// 2 ms pass for a second, 4500 messages from another process. Above the cable's rate
// limit the cable adds its own probe messages (controller 103) in between, so the
// count taken is at least what was sent; none is lost (the input's queue never
// overflows), and 100 ms after the last pass nothing waits and the jog wheel stands
// at the last value sent.
TEST_F(MidiPlay, EveryControlMovingAtTheBridgesRateIsTakenInTime) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00"});
  ASSERT_TRUE(deck().isPlaying());
  const int passes = 500;
  const std::uint64_t before = engine->midiin->taken;
  std::uint64_t takenAfterLast = 0;
  ::testing::internal::CaptureStderr();
  {
    WorkerThreads threads(engine.get());
    miditest::Child bridge({"/proc/self/exe"}, {"RIG_TEST_BRIDGE_PASSES=" + std::to_string(passes)});
    EXPECT_EQ(bridge.readLine(20000).value_or(""), "sent");
    EXPECT_EQ(bridge.wait(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    takenAfterLast = engine->midiin->taken - before;
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(takenAfterLast, std::uint64_t(passes) * std::size(kBridgeControllers));
  EXPECT_EQ(engine->midiin->lastValues[12], bridgeValue(passes - 1, 12));
  EXPECT_EQ(engine->midiin->poll(), Polled::Nothing) << "messages still waiting";
  EXPECT_EQ(errors.find("queue full"), std::string::npos) << errors;
}

// Data bytes are 7 bits. A short message whose data bytes are not (a broken sender,
// a corrupted stream) is dropped where the looper's input takes it: it neither holds
// shift (velocity FF) nor moves the jog wheel (value FF, controller 8C).
TEST_F(MidiPlay, MessagesWithDataBytesAbove127AreDropped) {
  startOn(kFour, 12000);
  send({"90 01 7F", "90 01 00", "B0 0C 20"});
  ASSERT_TRUE(deck().isPlaying());
  run(12);
  ASSERT_EQ(deck().bendStep, 0);
  miditest::Child sender({MIDI_PEER, "send", kCablePort, "00FF5090", "00FF0CB0", "00408CB0", "007FBC90", "00FF07B0"});
  ASSERT_EQ(sender.readLine().value_or(""), "sent");
  ASSERT_EQ(sender.wait(), 0);
  std::vector<Polled> taken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    if (Polled p = engine->midiin->poll(); p != Polled::Nothing)
      taken.push_back(p);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(taken, std::vector<Polled>(5, Polled::Dropped));
  EXPECT_EQ(deck().shift, 0);
  EXPECT_EQ(engine->midiin->lastValues[12], 0x20);
  EXPECT_EQ(deck().bendStep, 0);
  EXPECT_EQ(snap().next[0], 0);
}

}  // namespace
