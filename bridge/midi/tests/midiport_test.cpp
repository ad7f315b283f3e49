#include "bridge/midi/midiport.h"

#include "bridge/midi/clockthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/midi/tests/test_ports.h"

using namespace korvex;
using namespace bridgetest;

namespace {

// The drivers go into the registry before any test touches MIDI.
bool installed = false;
struct Drivers : testing::Environment {
  void SetUp() override {
    installTestDrivers({TEST_DRIVER_A, TEST_DRIVER_B, TEST_DRIVER_THRU, TEST_DRIVER_BUSY});
    installed = true;
  }
};
const auto* const drivers = testing::AddGlobalTestEnvironment(new Drivers);

// A port object with its output on B (recorded) and its input on the thru port
// (injected into).
struct Wired {
  Recorder out{kIndexB};
  Injector in{kIndexThru};
  MidiPort port;
  bool opened = port.open(kPortB, kPortThru);
};

// A clock the test moves: sleeping advances it.
struct FakeTime : TimeSource {
  long long t = 1000;
  std::vector<int> sleeps;
  long long nowMs() override { return t; }
  void sleepMs(int ms) override {
    sleeps.push_back(ms);
    t += ms;
  }
};

}  // namespace

TEST(MidiPortOpen, TheDevicesAreThere) {
  ASSERT_TRUE(installed);
  ASSERT_GE(MidiPort::outputDeviceCount(), 4);
  EXPECT_EQ(MidiPort::outputDeviceNameAt(kIndexA), kPortA);
  EXPECT_EQ(MidiPort::outputDeviceNameAt(kIndexB), kPortB);
  EXPECT_EQ(MidiPort::inputDeviceNameAt(kIndexThru), kPortThru);
  EXPECT_EQ(MidiPort::outputDeviceNameAt(-1), "");
  EXPECT_EQ(MidiPort::outputDeviceNameAt(MidiPort::outputDeviceCount()), "");
  EXPECT_EQ(MidiPort::inputDeviceNameAt(1000), "");
}

TEST(MidiPortOpen, CaseInsensitiveAndTheLastMatchWins) {
  Recorder a(kIndexA), b(kIndexB);
  MidiPort port;
  ASSERT_TRUE(port.open("bridge TEST port", "BRIDGE THRU PORT"));
  EXPECT_EQ(port.outputDeviceIndex(), kIndexB);
  EXPECT_EQ(port.inputDeviceIndex(), kIndexThru);
  EXPECT_STREQ(port.outputName(), "bridge TEST port");  // the name asked for is kept
  ASSERT_TRUE(port.sendNoteOn(60, 100, 0));
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(b.take(), std::vector<DWORD>{msg(0x90, 60, 100)});
}

TEST(MidiPortOpen, MissingDevicesClearTheirNames) {
  MidiPort port;
  // no such output: nothing opens, the output name is cleared
  EXPECT_FALSE(port.open("No Such Port", kPortThru));
  EXPECT_STREQ(port.outputName(), "");
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(port.sendController(1, 2, 0));
  EXPECT_EQ(port.sent(), 0);

  // no such input: the output stays open and usable
  Recorder b(kIndexB);
  EXPECT_FALSE(port.open(kPortB, "Nowhere"));
  EXPECT_STREQ(port.outputName(), kPortB);
  EXPECT_STREQ(port.inputName(), "");
  EXPECT_EQ(port.inputDeviceIndex(), -1);
  EXPECT_TRUE(port.isOpen());
  EXPECT_TRUE(port.sendProgram(5, 2));
  EXPECT_EQ(b.take(), std::vector<DWORD>{msg(0xC2, 5)});

  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(port.sendProgram(5, 2));
}

TEST(MidiPortOpen, AFailedInputQueryFailsTheInputAsForTheOutput) {
  Recorder b(kIndexB);
  MidiPort port;
  // The busy driver's input (after the thru port in index order) cannot be queried:
  // the search stops there, even though an earlier device matched.
  ::setenv("BRIDGE_TEST_INCAPS_FAIL", "1", 1);
  bool opened = port.open(kPortB, kPortThru);
  ::unsetenv("BRIDGE_TEST_INCAPS_FAIL");
  EXPECT_FALSE(opened);
  EXPECT_STREQ(port.inputName(), "");
  EXPECT_EQ(port.inputDeviceIndex(), -1);
  EXPECT_STREQ(port.outputName(), kPortB);
  EXPECT_TRUE(port.sendNoteOn(1, 1, 0));  // the output stays usable
  EXPECT_EQ(b.take(), std::vector<DWORD>{msg(0x90, 1, 1)});
}

TEST(MidiPortOpen, DeviceIndexesFollowTheLastOpen) {
  MidiPort port;
  ASSERT_TRUE(port.open(kPortB, kPortThru));
  EXPECT_EQ(port.inputDeviceIndex(), kIndexThru);
  // the output is gone: the input is not searched, so no index is left from before
  EXPECT_FALSE(port.open("No Such Port", kPortThru));
  EXPECT_EQ(port.outputDeviceIndex(), -1);
  EXPECT_EQ(port.inputDeviceIndex(), -1);
}

TEST(MidiPortSend, BytesAndMonitorLines) {
  Wired w;
  ASSERT_TRUE(w.opened);
  w.port.setMonitor(true);
  struct Case {
    const char* what;
    bool (*send)(MidiPort&);
    DWORD bytes;
    const char* line;
  } cases[] = {
      {"controller", [](MidiPort& p) { return p.sendController(7, 100, 3); }, msg(0xB3, 7, 100),
       "Ch  4:    Controller 7 = 100"},
      {"controller masks", [](MidiPort& p) { return p.sendController(130, 200, 0); }, msg(0xB0, 2, 72),
       "Ch  1:    Controller 130 = 200"},
      {"default channel", [](MidiPort& p) { return p.sendController(1, 2, -1); }, msg(0xB0, 1, 2),
       "Ch  1:    Controller 1 = 2"},
      {"note on", [](MidiPort& p) { return p.sendNoteOn(60, 127, 15); }, msg(0x9F, 60, 127), "Ch 16:    Note 60 on"},
      {"note on velocity 0", [](MidiPort& p) { return p.sendNoteOn(61, 0, 0); }, msg(0x90, 61, 0),
       "Ch  1:    Note 61 off"},
      {"note off", [](MidiPort& p) { return p.sendNoteOff(62, 0, 9); }, msg(0x89, 62, 0), "Ch 10:    Note 62 off"},
      {"program", [](MidiPort& p) { return p.sendProgram(42, 1); }, msg(0xC1, 42), "Ch  2:    Program change to 42"},
      {"pitch bend", [](MidiPort& p) { return p.sendPitchBend(8192, 0); }, msg(0xE0, 0, 64), "Ch  1:    Pitch-bend 8192"},
      {"pitch bend low", [](MidiPort& p) { return p.sendPitchBend(0x3FFF, 5); }, msg(0xE5, 0x7F, 0x7F),
       "Ch  6:    Pitch-bend 16383"},
      {"clock", [](MidiPort& p) { return p.sendRealtime(0xF8); }, msg(0xF8), "Real-time message: F8"},
      {"start", [](MidiPort& p) { return p.sendRealtime(0xFA); }, msg(0xFA), "Real-time message: FA"},
      {"continue", [](MidiPort& p) { return p.sendRealtime(0xFB); }, msg(0xFB), "Real-time message: FB"},
      {"stop", [](MidiPort& p) { return p.sendRealtime(0xFC); }, msg(0xFC), "Real-time message: FC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.send(w.port));
    EXPECT_EQ(w.out.take(), std::vector<DWORD>{c.bytes});
    std::string text;
    EXPECT_TRUE(w.port.takeMonitorText(text));
    EXPECT_EQ(text, std::string(c.line) + "\r\n");
  }
  EXPECT_EQ(w.port.sent(), static_cast<long>(std::size(cases)));
  EXPECT_EQ(w.port.failed(), 0);
}

TEST(MidiPortSend, ControllerLevelRoundsAndSendsOnlyChanges) {
  Wired w;
  ASSERT_TRUE(w.opened);
  struct Case {
    float level;
    int value;     // value that results
    bool sent;     // whether it goes out
    float stored;  // remembered level
  } cases[] = {
      {0.5f, 63, true, 0.5f},      // trunc(63.5 + 0.3)
      {0.501f, 63, false, 0.501f}, // same value: not sent, level still remembered
      {0.998f, 127, true, 0.998f},
      {1.5f, 127, false, 1.0f},    // clamped
      {-0.2f, 0, true, 0.0f},
      {0.0f, 0, false, 0.0f},
      {0.0055f, 0, false, 0.0055f}, // 0.6985 + 0.3 stays below 1
      {0.0056f, 1, true, 0.0056f},  // 0.7112 + 0.3 reaches 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_TRUE(w.port.sendControllerLevel(20, c.level, 4));
    std::vector<DWORD> got = w.out.take();
    if (c.sent)
      EXPECT_EQ(got, std::vector<DWORD>{msg(0xB4, 20, c.value)});
    else
      EXPECT_TRUE(got.empty());
    EXPECT_EQ(w.port.lastControllerValue(20, 4), c.value);
    EXPECT_FLOAT_EQ(w.port.lastControllerLevel(20, 4), c.stored);
  }
  // a plain controller send is remembered as value / 127
  w.port.sendController(21, 127, 4);
  EXPECT_FLOAT_EQ(w.port.lastControllerLevel(21, 4), 1.0f);
  w.out.take();
  EXPECT_TRUE(w.port.sendControllerLevel(21, 1.0f, 4));
  EXPECT_TRUE(w.out.take().empty());
  // reopening forgets everything
  ASSERT_TRUE(w.port.open(kPortB, kPortThru));
  EXPECT_EQ(w.port.lastControllerValue(21, 4), 0);
  EXPECT_FLOAT_EQ(w.port.lastControllerLevel(20, 4), 0.0f);
}

TEST(MidiPortSend, PitchBendIsSentOnce) {
  Wired w;
  ASSERT_TRUE(w.opened);
  EXPECT_TRUE(w.port.sendPitchBend(8192, 0));
  EXPECT_TRUE(w.port.sendPitchBend(8192, 0));
  EXPECT_TRUE(w.port.sendPitchBend(8192, 3));  // remembered across channels
  EXPECT_EQ(w.out.take(), std::vector<DWORD>{msg(0xE0, 0, 64)});
  EXPECT_EQ(w.port.sent(), 1);
  EXPECT_TRUE(w.port.sendPitchBend(100, 0));
  EXPECT_EQ(w.out.take(), std::vector<DWORD>{msg(0xE0, 100, 0)});
}

TEST(MidiPortSend, NotReadyIsRetriedWithinABound) {
  Recorder busy(kIndexBusy);
  {
    ::setenv("BRIDGE_TEST_BUSY", "3", 1);
    MidiPort port;
    port.open(kPortBusy, "");
    ::unsetenv("BRIDGE_TEST_BUSY");
    ASSERT_TRUE(port.isOpen());
    EXPECT_TRUE(port.sendNoteOn(1, 2, 0));
    EXPECT_EQ(port.sent(), 1);
    EXPECT_EQ(port.retried(), 3);
    EXPECT_EQ(port.failed(), 0);
    EXPECT_EQ(busy.take(), std::vector<DWORD>{msg(0x90, 1, 2)});
  }
  {
    ::setenv("BRIDGE_TEST_BUSY", "-1", 1);  // never ready
    MidiPort port;
    port.open(kPortBusy, "");
    ::unsetenv("BRIDGE_TEST_BUSY");
    EXPECT_FALSE(port.sendNoteOn(1, 2, 0));
    EXPECT_EQ(port.failed(), 1);
    EXPECT_GT(port.retried(), 0);
    EXPECT_TRUE(busy.take().empty());
  }
}

TEST(MidiPortMonitor, OnlyWhileOnAndEmptiedPastAThousandCharacters) {
  Wired w;
  ASSERT_TRUE(w.opened);
  std::string text;
  w.port.sendController(1, 1, 0);
  EXPECT_FALSE(w.port.takeMonitorText(text));
  w.port.setMonitor(true);
  const std::string line = "Ch  1:    Controller 1 = 1\r\n";
  const size_t fill = 1000 / line.size() + 1;  // just over 1000 characters
  for (size_t i = 0; i < fill; ++i) w.port.sendController(1, 1, 0);
  w.port.sendController(1, 1, 0);  // over 1000 already: emptied first
  ASSERT_TRUE(w.port.takeMonitorText(text));
  EXPECT_EQ(text, line);
  text = "kept ";
  w.port.sendNoteOn(3, 1, 0);
  ASSERT_TRUE(w.port.takeMonitorText(text));
  EXPECT_EQ(text, "kept Ch  1:    Note 3 on\r\n");
  EXPECT_FALSE(w.port.takeMonitorText(text));
}

// ---------------------------------------------------------------------------

TEST(MidiPortInput, PopTurnsMessagesIntoRecords) {
  Wired w;
  ASSERT_TRUE(w.opened);
  struct Case {
    DWORD in;
    MidiInRecord::Kind kind;
    int channel, number, value;
  } cases[] = {
      {msg(0x93, 60, 100), MidiInRecord::NoteOn, 3, 60, 100},
      {msg(0x93, 60, 0), MidiInRecord::NoteOff, 3, 60, 0},
      {msg(0x8F, 127, 64), MidiInRecord::NoteOff, 15, 127, 64},
      {msg(0xB0, 1, 127), MidiInRecord::Controller, 0, 1, 127},
  };
  for (const auto& c : cases) ASSERT_TRUE(w.in.send(c.in));
  for (const auto& c : cases) {
    MidiInRecord r;
    ASSERT_TRUE(w.port.popInput(r));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.value, c.value);
  }
  MidiInRecord r;
  EXPECT_FALSE(w.port.popInput(r));
}

TEST(MidiPortInput, OtherMessagesEndTheDraining) {
  Wired w;
  ASSERT_TRUE(w.opened);
  w.in.send(msg(0x90, 10, 1));
  w.in.send(msg(0xF8));
  w.in.send(msg(0x90, 11, 1));
  w.in.send(msg(0xE0, 0, 64));
  w.in.send(msg(0x90, 12, 1));
  std::vector<std::vector<int>> passes;
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<int> notes;
    MidiInRecord r;
    while (w.port.popInput(r)) notes.push_back(r.number);
    passes.push_back(notes);
  }
  EXPECT_EQ(passes, (std::vector<std::vector<int>>{{10}, {11}, {12}, {}}));
}

TEST(MidiPortInput, TheQueueKeeps999Of1000) {
  Wired w;
  ASSERT_TRUE(w.opened);
  for (int i = 0; i < 1000; ++i) w.in.send(msg(0x90, i % 128, 1 + i % 100));
  int n = 0;
  MidiInRecord r;
  while (w.port.popInput(r)) {
    EXPECT_EQ(r.number, n % 128);  // oldest first; the last one was dropped
    ++n;
  }
  EXPECT_EQ(n, 999);
  // room again after draining
  w.in.send(msg(0xB0, 5, 6));
  ASSERT_TRUE(w.port.popInput(r));
  EXPECT_EQ(r.number, 5);
}

TEST(MidiPortInput, ThruPassesAndConsumesByTable) {
  Wired w;
  ASSERT_TRUE(w.opened);
  struct Case {
    const char* what;
    bool flag;
    DWORD in;
    bool passes;
  } cases[] = {
      {"thru off: nothing passes", false, msg(0x90, 60, 1), false},
      {"thru off: not even clock", false, msg(0xF8), false},
      {"note in the table", true, msg(0x92, 60, 1), true},
      {"note-off in the table", true, msg(0x82, 60, 0), true},
      {"same note, other channel", true, msg(0x93, 60, 1), false},
      {"controller in the table", true, msg(0xB5, 7, 9), true},
      {"controller not in the table", true, msg(0xB5, 8, 9), false},
      {"program change", true, msg(0xC0, 3), true},
      {"pitch bend", true, msg(0xE1, 0, 64), true},
      {"clock", true, msg(0xF8), true},
  };
  w.port.setMonitor(true);
  w.port.setAllThruTables(false);
  w.port.setThruNote(2, 60, true);
  w.port.setThruController(5, 7, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w.port.setThru(c.flag);
    w.in.send(c.in);
    std::vector<DWORD> got = w.out.take();
    if (c.passes)
      EXPECT_EQ(got, std::vector<DWORD>{c.in});
    else
      EXPECT_TRUE(got.empty());
  }
  // Passing through does not keep a message from the queue, and is not logged.
  int queued = 0;
  MidiInRecord r;
  for (int i = 0; i < 20; ++i) queued += w.port.popInput(r);
  EXPECT_EQ(queued, 6);  // the notes and controllers; the rest ended drains
  std::string text;
  EXPECT_FALSE(w.port.takeMonitorText(text)) << text;
  // open() switches thru off
  ASSERT_TRUE(w.port.open(kPortB, kPortThru));
  EXPECT_FALSE(w.port.thru());
}

TEST(MidiPortInput, ProducerAndConsumerOnTwoThreads) {
  Wired w;
  ASSERT_TRUE(w.opened);
  constexpr int kMessages = 16000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) w.in.send(msg(0xB0, i % 128, i / 128));
    done = true;
  });
  int got = 0, last = -1, outOfOrder = 0;
  for (;;) {
    bool finished = done.load();
    MidiInRecord r;
    if (!w.port.popInput(r)) {
      if (finished) break;  // the producer is through and the queue is empty
      std::this_thread::yield();
      continue;
    }
    int index = r.value * 128 + r.number;
    // a full queue drops messages, but what arrives keeps its order
    if (index <= last) ++outOfOrder;
    last = index;
    ++got;
  }
  producer.join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_GT(got, 0);
}

// ---------------------------------------------------------------------------

TEST(MidiClock, Tempo120TicksEvery20Point83Ms) {
  Wired w;
  ASSERT_TRUE(w.opened);
  FakeTime time;
  MidiClock clock(w.port, time);
  clock.step(false, 120.0f);
  std::vector<long long> tickTimes;
  while (tickTimes.size() < 49) {
    time.t += 1;  // the loop's 1 ms sleep
    long long at = time.t;
    int n = clock.step(true, 120.0f);
    ASSERT_LE(n, 1);  // never behind
    if (n) tickTimes.push_back(at);
  }
  EXPECT_EQ(w.out.take(), std::vector<DWORD>(49, msg(0xF8)));
  // 48 intervals of 1000/48 ms: one second
  EXPECT_NEAR(static_cast<double>(tickTimes.back() - tickTimes.front()), 1000.0, 1.5);
  for (size_t i = 1; i < tickTimes.size(); ++i) {
    long long gap = tickTimes[i] - tickTimes[i - 1];
    EXPECT_GE(gap, 20);
    EXPECT_LE(gap, 22);
  }
  // a tick on time costs the loop no pause: the pause only spaces out catch-up ticks
  EXPECT_TRUE(time.sleeps.empty());
}

TEST(MidiClock, AStallIsCaughtUpTenTicksPerStep) {
  Wired w;
  ASSERT_TRUE(w.opened);
  FakeTime time;
  MidiClock clock(w.port, time);
  clock.step(false, 120.0f);
  time.t += 500;  // 24 ticks due (0, 20.8, ..., 479.2 ms)

  EXPECT_EQ(clock.step(true, 120.0f), 10);
  EXPECT_EQ(time.sleeps, std::vector<int>(9, 3));  // 3 ms apart, no pause after the last
  EXPECT_EQ(w.out.take().size(), 10u);
  // the following steps catch up the rest, still at most 10 each
  EXPECT_EQ(clock.step(true, 120.0f), 10);
  int total = 20;
  int steps = 0;
  while (int n = clock.step(true, 120.0f)) {
    EXPECT_LT(n, 10);
    total += n;
    ++steps;
  }
  // caught up: every tick due by now has gone out, and no more
  long long elapsed = time.t - 1000;
  int due = static_cast<int>(elapsed * 48 / 1000) + 1;
  EXPECT_EQ(total, due);
  EXPECT_GE(steps, 1);
}

TEST(MidiClock, StopEndsTheTicksAndStartBeginsAgainFromZero) {
  Wired w;
  ASSERT_TRUE(w.opened);
  FakeTime time;
  MidiClock clock(w.port, time);
  clock.step(false, 140.0f);
  time.t += 1;
  EXPECT_EQ(clock.step(true, 140.0f), 1);  // the first tick on the first running step
  time.t += 5;
  EXPECT_EQ(clock.step(true, 140.0f), 0);
  for (int i = 0; i < 200; ++i) {
    time.t += 1;
    EXPECT_EQ(clock.step(false, 140.0f), 0);
  }
  EXPECT_EQ(w.out.take().size(), 1u);
  time.t += 1;
  EXPECT_EQ(clock.step(true, 140.0f), 1);  // restarted: no catching up of the stop
  EXPECT_EQ(clock.step(true, 140.0f), 0);
}

TEST(MidiClock, KeepsTheTempoThroughoutALongSet) {
  // No port: the ticks are counted by the step's answers.
  MidiPort port;
  struct QuietTime : TimeSource {
    long long t = 5'000'000;
    long long nowMs() override { return t; }
    void sleepMs(int ms) override { t += ms; }
  } time;
  MidiClock clock(port, time);
  clock.step(false, 140.0f);
  const long long begin = time.t;
  const long long minute = 60'000;
  // Ticks counted per minute of the set, stepping as the processing loop does (1 ms
  // apart, plus the pause after each tick).
  std::vector<long long> perMinute(181, 0);
  long long ticks = 0;
  while (time.t - begin < 180 * minute) {
    const long long at = (time.t - begin) / minute;
    time.t += 1;
    const int n = clock.step(true, 140.0f);
    perMinute[static_cast<std::size_t>(at)] += n;
    ticks += n;
  }
  // 140 BPM is 3360 ticks a minute, every minute: a clock that drifts shows it inside
  // the set (followers hear the tempo move), even where the errors cancel in the total.
  for (int m : {1, 16, 17, 30, 60, 68, 90, 120, 136, 150, 179}) {
    SCOPED_TRACE("minute " + std::to_string(m));
    EXPECT_NEAR(static_cast<double>(perMinute[static_cast<std::size_t>(m)]), 3360.0, 1.0);
  }
  // and the whole set: one tick at the start, then one every 60/3360 s
  const double due = static_cast<double>(time.t - begin) / 1000.0 * 56.0;
  EXPECT_NEAR(static_cast<double>(ticks), due, 2.0);
}

TEST(MidiClock, RunningFromTheFirstStepStartsTheTimingAtConstruction) {
  MidiPort port;
  FakeTime time;
  time.t = 123'456'789;  // a clock far from zero
  MidiClock clock(port, time);
  time.t += 1;
  EXPECT_EQ(clock.step(true, 120.0f), 1);  // one tick due, not hours of them
  time.t += 1;
  EXPECT_EQ(clock.step(true, 120.0f), 0);
}

TEST(MidiClock, AStopDuringACatchUpEndsItsTicks) {
  // The clock runs on its own thread; a Stop on the processing thread clears the flag
  // while the clock is catching up, between two of its ticks.
  Wired w;
  ASSERT_TRUE(w.opened);
  std::atomic<int> running{1};
  struct StoppingTime : FakeTime {
    std::atomic<int>* running = nullptr;
    void sleepMs(int ms) override {
      FakeTime::sleepMs(ms);
      if (sleeps.size() == 3) running->store(0);  // the Stop, during the third pause
    }
  } time;
  time.running = &running;
  MidiClock clock(w.port, time, &running);
  time.t += 500;  // 24 ticks due
  clock.step(true, 120.0f);
  EXPECT_EQ(w.out.take(), std::vector<DWORD>(3, msg(0xF8)));
  EXPECT_FALSE(w.port.sendClockTick(running));
  EXPECT_TRUE(w.out.take().empty());
}

namespace {

// A clock in microseconds that the clock's loop moves as it sleeps, each sleep running
// over by `oversleep`; after `span` it ends the loop. At every look it notes the moment
// of each send since the last (the loop looks at the clock after every step).
struct SteppedTime : TimeSource {
  long long t = 7'000'000'000;
  const long long begin = t;
  long long oversleep = 20;
  long long span = 2'000'000;
  std::atomic<bool>* quit = nullptr;
  MidiPort* port = nullptr;
  long seen = 0;
  std::vector<long long> sends;
  long long nowMs() override { return nowUs() / 1000; }
  long long nowUs() override {
    for (long s = port->sent(); seen < s; ++seen) sends.push_back(t);
    return t;
  }
  void sleepMs(int ms) override { sleepUntilUs(t + ms * 1000LL); }
  void sleepUntilUs(long long us) override {
    nowUs();
    t = std::max(t, us) + oversleep;
    if (t - begin >= span) quit->store(true);
  }
};

}  // namespace

TEST(ClockThread, TicksGoOutAtTheirOwnMomentsBetweenTheSteps) {
  Wired w;
  ASSERT_TRUE(w.opened);
  std::atomic<int> running{1};
  std::atomic<float> tempo{140.0f};
  std::atomic<bool> quit{false};
  SteppedTime time;
  time.quit = &quit;
  time.port = &w.port;
  ClockThread clock(w.port, time, running, tempo);
  clock.run(quit);

  EXPECT_EQ(w.out.take(), std::vector<DWORD>(time.sends.size(), msg(0xF8)));
  // 2 s at 140 BPM: 56 ticks a second.
  EXPECT_NEAR(static_cast<double>(time.sends.size()), 112.0, 1.5);
  // Every tick at its own moment, not at the loop's next 1 ms step: tick n goes
  // n x 60/(140 x 24) s after the first, within the oversleep.
  const double interval = 60.0e6 / (140.0 * 24.0);
  for (size_t n = 0; n < time.sends.size(); ++n) {
    SCOPED_TRACE("tick " + std::to_string(n));
    EXPECT_NEAR(static_cast<double>(time.sends[n] - time.sends[0]), static_cast<double>(n) * interval, 25.0);
  }
}

TEST(ClockThread, StepsEveryMillisecondWhileRunningSoAShortStopRestartsTheTiming) {
  Wired w;
  ASSERT_TRUE(w.opened);
  std::atomic<int> running{0};
  std::atomic<float> tempo{20.0f};  // a tick every 125 ms
  std::atomic<bool> quit{false};
  SteppedTime time;
  time.oversleep = 0;
  time.quit = &quit;
  time.port = &w.port;
  time.span = 10'000'000;
  // The flag as the processing thread would change it, at set moments of the run: on,
  // off 30 ms later, on again 1 ms after that.
  struct Script : TimeSource {
    SteppedTime& inner;
    std::atomic<int>& running;
    explicit Script(SteppedTime& i, std::atomic<int>& r) : inner(i), running(r) {}
    long long nowMs() override { return inner.nowMs(); }
    long long nowUs() override { return inner.nowUs(); }
    void sleepMs(int ms) override { sleepUntilUs(inner.t + ms * 1000LL); }
    void sleepUntilUs(long long us) override {
      inner.sleepUntilUs(us);
      const long long at = inner.t - inner.begin;
      if (at >= 100'000 && at < 130'000) running = 1;
      else if (at >= 130'000 && at < 131'000) running = 0;
      else if (at >= 131'000 && at < 400'000) running = 1;
      else if (at >= 400'000) *inner.quit = true;
    }
  } script(time, running);
  ClockThread clock(w.port, script, running, tempo, /*restsWhileStopped=*/false);
  clock.run(quit);
  // A tick at each start (100 ms and 131 ms), then one every 125 ms after the second
  // start (256 ms, 381 ms): the stop of 1 ms was seen and the timing began again.
  ASSERT_EQ(time.sends.size(), 4u);
  const std::vector<long long> expected = {100'000, 131'000, 256'000, 381'000};
  for (size_t n = 0; n < 4; ++n) EXPECT_NEAR(static_cast<double>(time.sends[n] - time.begin), static_cast<double>(expected[n]), 1'001.0) << n;
}

TEST(ClockThread, RestsWhileStoppedUntilAStartWakesIt) {
  Wired w;
  ASSERT_TRUE(w.opened);
  // The real clock, counting the thread's sleeps.
  struct CountingTime : SystemTime {
    std::atomic<long> sleeps{0};
    void sleepUntilUs(long long us) override {
      ++sleeps;
      SystemTime::sleepUntilUs(us);
    }
    void sleepMs(int ms) override {
      ++sleeps;
      SystemTime::sleepMs(ms);
    }
  } time;
  std::atomic<int> running{0};
  std::atomic<float> tempo{200.0f};
  ClockThread clock(w.port, time, running, tempo);
  clock.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  clock.wakeIfRunning();  // nothing to do: the clock is stopped
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(time.sleeps.load(), 0) << "a stopped clock's thread woke up";
  EXPECT_TRUE(w.out.take().empty());

  running = 1;  // a pass executed a Start
  clock.wakeIfRunning();
  std::vector<DWORD> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (DWORD m : w.out.take()) got.push_back(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, std::vector<DWORD>(3, msg(0xF8)));
  EXPECT_GT(time.sleeps.load(), 0);
  running = 0;
  clock.stop();  // ends a resting thread too
}
