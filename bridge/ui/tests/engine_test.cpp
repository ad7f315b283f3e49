// The processing thread and its handshakes, with a real port object on the test
// drivers and a real controller object (no device present: all-zero state).
#include "bridge/ui/engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "bridge/ui/tests/fixture.h"
#include "platform/dm2/dm2.h"

using namespace korvex;
using namespace bridgetest;

namespace {

const auto* const env = testing::AddGlobalTestEnvironment(new FrameEnvironment);

// An engine with its output on B (recorded) and its input on the thru port (injected).
struct Engine {
  Recorder out{kIndexB};
  Injector in{kIndexThru};
  FastTime time;
  EngineContext ctx;
  Engine() {
    resetMapping(ctx.mapping);
    resolveMapping(ctx.mapping);
    ctx.midi = std::make_unique<MidiPort>();
    ctx.midi->open(kPortB, kPortThru);
    ctx.controller = std::make_unique<DM2Device>();
    ctx.time = &time;
  }
  ~Engine() { stopProcessing(ctx); }
  void start() {
    startProcessing(ctx);
    ASSERT_TRUE(waitUntil([&] { return ctx.iterations.load() > 10; }));
  }
  int ticks() {
    int n = 0;
    for (DWORD m : out.take()) n += m == 0xF8;
    return n;
  }
};

// A clock the processing loop moves itself, in microseconds, for runs of exact
// length without real sleeping. Every sleep oversleeps by a set amount, as a real one
// does; once the run's span has passed it asks the loop to stop. At every look at the
// clock it notes the moment of each MIDI send since the last look (the port's send
// counter, read on the processing thread, where the sends happen).
struct SteppedTime : TimeSource {
  long long t = 5'000'000'000;
  const long long begin = t;
  long long oversleep = 0;
  long long span = 1'000'000;
  EngineContext* ctx = nullptr;
  long sentSeen = 0;
  std::vector<long long> sends;

  long long nowMs() override { return nowUs() / 1000; }
  long long nowUs() override {
    note();
    return t;
  }
  void sleepMs(int ms) override {
    note();
    moveTo(t + ms * 1000LL);
  }
  void sleepUntilUs(long long us) override {
    note();
    moveTo(std::max(t, us));
  }
  void moveTo(long long to) {
    t = to + oversleep;
    if (t - begin >= span) ctx->stopRequest = 1;
  }
  void note() {
    for (long s = ctx->midi->sent(); sentSeen < s; ++sentSeen) sends.push_back(t);
  }
};

}  // namespace

TEST(ProcessingThread, OversleepsDoNotStretchThePassPeriod) {
  // Each sleep overshoots by 0.3 ms; a loop that sleeps for 1 ms at a time would
  // run a pass every 2.6 ms (385 a second) instead of every 2 ms. The same with the
  // MIDI clock running beside the loop (its thread on a clock of its own).
  for (const int clockRunning : {0, 1}) {
    SCOPED_TRACE(clockRunning ? "clock running" : "clock stopped");
    Engine e;
    SteppedTime time;
    time.ctx = &e.ctx;
    time.oversleep = 300;
    time.span = 1'000'000;
    e.ctx.time = &time;
    e.ctx.clockTime = &e.time;
    e.ctx.tempo = 140.0f;
    e.ctx.clockrunning = clockRunning;
    processingThread(e.ctx);
    EXPECT_EQ(e.ctx.stopAck.load(), 1);
    EXPECT_NEAR(static_cast<double>(e.ctx.passes.load()), 500.0, 2.0);
    EXPECT_NEAR(static_cast<double>(e.ctx.iterations.load()), 1000.0, 3.0);
  }
}

TEST(ProcessingThread, TheClockTicksOnWhileAPassWaitsForTheController) {
  // A controller that is slow to answer: its read answers wait while `hold` is set.
  storeCalibration();
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  std::atomic<int> waiting{0};
  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "bridge-slow",
                           [&](std::uint32_t code, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
                             if (code == dm2::kReadStateCode) {
                               std::unique_lock<std::mutex> lock(m);
                               ++waiting;
                               cv.wait(lock, [&] { return !hold; });
                               --waiting;
                               out.assign(26, 0);
                               return true;
                             }
                             out.assign(input.begin(), input.end());
                             return true;
                           }));
  Engine e;
  ASSERT_EQ(e.ctx.controller->lastError(), 0u);
  e.ctx.tempo = 200.0f;
  e.ctx.clockrunning = 1;
  e.start();
  {
    std::lock_guard<std::mutex> lock(m);
    hold = true;
  }
  ASSERT_TRUE(waitUntil([&] { return waiting.load() == 1; }));  // a pass waits for its answer
  const long passes = e.ctx.passes.load();
  e.ticks();
  int ticks = 0;
  const bool ticked = waitUntil([&] { return (ticks += e.ticks()) >= 10; }, 800);
  const long passesMeanwhile = e.ctx.passes.load() - passes;
  {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
  }
  cv.notify_all();
  EXPECT_TRUE(ticked) << ticks << " ticks while the pass waited";
  EXPECT_EQ(passesMeanwhile, 0);
  stopProcessing(e.ctx);
  server.stop();
}

TEST(ProcessingThread, APassEverySecondIteration) {
  Engine e;
  ASSERT_TRUE(e.ctx.midi->isOpen());
  EXPECT_NE(e.ctx.controller->lastError(), 0u);  // no controller in this folder
  e.start();
  stopProcessing(e.ctx);
  long it = e.ctx.iterations.load();
  long passes = e.ctx.passes.load();
  // Iterations 0, 2, 4 ... pass; the counter counts finished iterations.
  EXPECT_GE(passes, (it + 1) / 2);
  EXPECT_LE(passes, it / 2 + 1);
  EXPECT_EQ(e.ctx.stopAck.load(), 1);
  // No clock was running: what was sent is the first pass's state of every control
  // (joystick X and Y, the crossfader, the 16 tracks released), once.
  std::vector<DWORD> sent = e.out.take();
  EXPECT_EQ(sent.size(), 19u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), DWORD{0xF8}), 0);
}

TEST(ProcessingThread, StopRequestedBeforeTheLoopIsAcknowledged) {
  Engine e;
  e.ctx.stopRequest = 1;
  e.ctx.thread = std::thread([&] { processingThread(e.ctx); });
  e.ctx.thread.join();
  EXPECT_EQ(e.ctx.stopAck.load(), 1);
  EXPECT_EQ(e.ctx.passes.load(), 0);
}

TEST(ProcessingThread, PassesWaitWhilePausedButTheClockTicks) {
  Engine e;
  e.ctx.tempo = 200.0f;
  e.ctx.clockrunning = 1;
  e.start();
  pauseProcessing(e.ctx);
  EXPECT_EQ(e.ctx.pauseAck.load(), 1);
  long passes = e.ctx.passes.load();
  e.ticks();
  long long t0 = e.time.nowMs();
  ASSERT_TRUE(waitUntil([&] { return e.time.nowMs() - t0 > 500; }));
  EXPECT_EQ(e.ctx.passes.load(), passes);  // controller and input untouched
  EXPECT_GT(e.ticks(), 20);                // 500 ms at 200 BPM: about 40 ticks
  // The main thread may change what the thread reads while it is paused.
  e.ctx.mapping.midiin.thru_mode = thrumode_t::all;
  resumeProcessing(e.ctx);
  ASSERT_TRUE(waitUntil([&] { return e.ctx.passes.load() > passes + 5; }));
  EXPECT_EQ(e.ctx.pauseAck.load(), 0);
  EXPECT_TRUE(e.ctx.midi->thru());  // the new thru mode was applied on resume
}

TEST(ProcessingThread, ThruIsAppliedAtStartAndAgainAfterAReopen) {
  Engine e;
  e.ctx.mapping.midiin.thru_mode = thrumode_t::all;
  e.start();
  EXPECT_TRUE(e.ctx.midi->thru());
  e.out.take();  // the first pass's control states
  e.in.send(msg(0xC0, 7));
  EXPECT_EQ(e.out.take(), std::vector<DWORD>{msg(0xC0, 7)});
  {
    PauseGuard pause(e.ctx);
    e.ctx.midi->open(kPortB, kPortThru);  // the MIDI settings dialog's OK
    EXPECT_FALSE(e.ctx.midi->thru());
  }
  ASSERT_TRUE(waitUntil([&] { return e.ctx.midi->thru(); }));
  e.in.send(msg(0xC0, 8));
  EXPECT_EQ(e.out.take(), std::vector<DWORD>{msg(0xC0, 8)});
}

TEST(ProcessingThread, PausesFollowingEachOtherNeverOverlapAPass) {
  Engine e;
  e.start();
  for (int i = 0; i < 200; ++i) {
    pauseProcessing(e.ctx);
    long passes = e.ctx.passes.load();
    // While paused the main thread owns the mapping.
    e.ctx.mapping.vchannel.ch[0].cto = i % 16;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_EQ(e.ctx.passes.load(), passes) << "a pass ran during pause " << i;
    resumeProcessing(e.ctx);
  }
}

TEST(ProcessingThread, PausesNestAndOnlyTheOutermostResumeLetsThePassesRun) {
  Engine e;
  e.start();
  // The nested pauses run on a thread of their own (standing in for the main
  // thread), so a pause that never returns fails the test instead of hanging it.
  std::atomic<int> step{0};
  long passesHeld = 0;
  std::atomic<bool> heldAfterInner{false};
  std::thread mainThread([&] {
    PauseGuard outer(e.ctx);
    passesHeld = e.ctx.passes.load();
    step = 1;
    {
      PauseGuard inner(e.ctx);
      PauseGuard innermost(e.ctx);
      step = 2;
    }
    // The inner resumes must leave the outer pause standing: give the thread time
    // for many iterations and check that no pass ran.
    long long t0 = e.time.nowMs();
    waitUntil([&] { return e.time.nowMs() - t0 > 200; }, 2000);
    heldAfterInner = e.ctx.passes.load() == passesHeld && e.ctx.pauseRequest.load() == 1;
    step = 3;
  });
  bool returned = waitUntil([&] { return step.load() == 3; });
  // A pause stuck waiting is freed level by level, so the join ends either way.
  for (int level = 0; !returned && step.load() != 3 && level < 10; ++level) {
    resumeProcessing(e.ctx);
    waitUntil([&] { return step.load() == 3; }, 2000);
  }
  mainThread.join();
  ASSERT_TRUE(returned) << "a pause inside a pause did not return (step " << step.load() << ")";
  EXPECT_TRUE(heldAfterInner.load());
  EXPECT_EQ(e.ctx.pauseDepth.load(), 0);
  ASSERT_TRUE(waitUntil([&] { return e.ctx.passes.load() > passesHeld + 5; }));
  // A later pause works as before.
  pauseProcessing(e.ctx);
  long passes = e.ctx.passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(e.ctx.passes.load(), passes);
  resumeProcessing(e.ctx);
}

TEST(ProcessingThread, PassesDrainTheInputQueue) {
  Engine e;
  e.start();
  for (int i = 0; i < 50; ++i) e.in.send(msg(0x90, i, 100));
  long passes = e.ctx.passes.load();
  ASSERT_TRUE(waitUntil([&] { return e.ctx.passes.load() > passes + 2; }));
  stopProcessing(e.ctx);
  MidiInRecord r;
  EXPECT_FALSE(e.ctx.midi->popInput(r));
}

TEST(ProcessingThread, NoTickAfterTheStopAcknowledge) {
  for (int round = 0; round < 5; ++round) {
    Engine e;
    e.ctx.tempo = 200.0f;
    e.ctx.clockrunning = 1;
    e.start();
    ASSERT_TRUE(waitUntil([&] { return e.ticks() > 3; }));
    e.ctx.stopRequest = 1;
    ASSERT_TRUE(waitUntil([&] { return e.ctx.stopAck.load() != 0; }));
    e.out.take();  // everything up to the acknowledge
    e.ctx.thread.join();
    e.time.t += 1000;  // a whole second of due ticks, if anything still ran
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(e.out.take().empty());
  }
}

TEST(ProcessingThread, EachPassReadsTheControllerAndSendsTheLightReport) {
  VirtualController dm2;
  ASSERT_TRUE(dm2.ok);
  Engine e;
  ASSERT_EQ(e.ctx.controller->lastError(), 0u);
  std::uint64_t readsBefore = dm2.device.reads();  // none yet: the constructor only writes lights
  e.start();
  ASSERT_TRUE(waitUntil([&] { return e.ctx.passes.load() > 20; }));
  stopProcessing(e.ctx);
  long passes = e.ctx.passes.load();
  EXPECT_EQ(static_cast<long>(dm2.device.reads() - readsBefore), passes);
  auto reports = dm2.device.lightReports();
  ASSERT_EQ(static_cast<long>(reports.size()), passes + 1);  // plus the constructor's "all off"
  // the pass's two light bytes are 0 until the light modes fill them: all dark
  const std::vector<std::uint8_t> dark = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0,
                                          0,    0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const auto& r : reports) EXPECT_EQ(r, dark);
}

TEST(ThruMode, TablesFollowTheMapping) {
  Engine e;  // thread not started: the tables are set directly
  struct Case {
    const char* what;
    thrumode_t mode;
    DWORD in;
    bool passes;
  } cases[] = {
      {"none: a note", thrumode_t::none, msg(0x90, 61, 1), false},
      {"none: a program change", thrumode_t::none, msg(0xC0, 1), false},
      {"all: a mapped note", thrumode_t::all, msg(0x90, 60, 1), true},
      {"unproc: mapped note, any channel", thrumode_t::unproc, msg(0x95, 60, 1), false},
      {"unproc: other note", thrumode_t::unproc, msg(0x95, 61, 1), true},
      {"unproc: mapped controller on its channel", thrumode_t::unproc, msg(0xB2, 7, 1), false},
      {"unproc: same controller, other channel", thrumode_t::unproc, msg(0xB3, 7, 1), true},
      {"unproc: pitch bend", thrumode_t::unproc, msg(0xE0, 0, 64), true},
  };
  midiinmapping_t note;
  note.mode = inmode_t::key;
  note.key = 60;
  note.ch = -1;
  midiinmapping_t ctrl;
  ctrl.mode = inmode_t::ctrl;
  ctrl.ctrl = 7;
  ctrl.ch = 2;
  e.ctx.mapping.midiin.map = {note, ctrl};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e.ctx.mapping.midiin.thru_mode = c.mode;
    applyThruMode(*e.ctx.midi, e.ctx.mapping);
    e.in.send(c.in);
    std::vector<DWORD> got = e.out.take();
    if (c.passes)
      EXPECT_EQ(got, std::vector<DWORD>{c.in});
    else
      EXPECT_TRUE(got.empty());
  }
}

TEST(ProcessingThread, MidiInputDrivesAMappedEventAndALight) {
  VirtualController dm2;
  ASSERT_TRUE(dm2.ok);
  Engine e;
  ASSERT_EQ(e.ctx.controller->lastError(), 0u);
  midiinmapping_t note;
  note.mode = inmode_t::key;
  note.key = 51;
  note.ch = -1;
  note.button.mode = evmode_t::key;
  note.button.key = 70;
  e.ctx.mapping.midiin.map = {note};
  e.ctx.mapping.lights[1].mode = lightmode_t::MIDIButtons;  // note 51 lights right position 0
  resolveMapping(e.ctx.mapping);
  e.start();
  e.out.take();
  ASSERT_TRUE(e.in.send(msg(0x93, 51, 100)));
  std::vector<DWORD> got;
  ASSERT_TRUE(waitUntil([&] {
    for (DWORD m : e.out.take()) got.push_back(m);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<DWORD>{msg(0x90, 70, 127)});
  // The light report carries the complement of the right ring's byte first.
  ASSERT_TRUE(waitUntil([&] {
    auto reports = dm2.device.lightReports();
    return !reports.empty() && reports.back()[16] == 0xFE && reports.back()[17] == 0xFF;
  }));
  ASSERT_TRUE(e.in.send(msg(0x83, 51, 0)));
  ASSERT_TRUE(waitUntil([&] {
    auto reports = dm2.device.lightReports();
    return reports.back()[16] == 0xFF;
  }));
  EXPECT_EQ(e.out.take(), std::vector<DWORD>{msg(0x90, 70, 0)});
}

// The main thread links new mappings (with their multi lists) while the thread plays a
// controller whose pads, buttons, axes and rings keep changing: the pause handshake is
// all that keeps the two apart.
TEST(ProcessingThread, LinkingNewMappingsWhilePausedBetweenPasses) {
  VirtualController dm2(
      "00*16 01 08 22 80 00 FF 00 7F F6 05\n"
      "read 00*16 00 00 00 00 00 7F 7F 7F 00 00\n"
      "read 00*16 80 01 41 10 00 00 FF 00 0A F6\n"
      "loop");
  ASSERT_TRUE(dm2.ok);
  Engine e;
  ASSERT_EQ(e.ctx.controller->lastError(), 0u);
  mapping_t variants[2];
  resetMapping(variants[0]);
  resetMapping(variants[1]);
  variants[1].tracks.mode = trackmode_t::button;
  variants[1].macro.mode = macromode_t::button;
  variants[1].playrec.mode = playrecmode_t::button;
  variants[1].scratch[0].scratch.inc = true;
  variants[1].scratch[1].mode = scratchmode_t::reflect;
  variants[1].lights[0].mode = lightmode_t::ringpos;
  e.start();
  for (int i = 0; i < 100; ++i) {
    long passes = e.ctx.passes.load();
    ASSERT_TRUE(waitUntil([&] { return e.ctx.passes.load() > passes + 2; }));
    PauseGuard pause(e.ctx);
    linkMapping(e.ctx.mapping, variants[i % 2]);
    e.in.send(msg(0x90, 60, i % 2 ? 0 : 100));
  }
  stopProcessing(e.ctx);
  EXPECT_FALSE(e.out.take().empty());
  EXPECT_GT(dm2.device.reads(), 200u);
}

TEST(ProcessingThread, StartAndStopEventsRunAndEndTheClock) {
  Engine e;
  e.ctx.tempo = 120.0f;
  midiinmapping_t start, stop;
  start.key = 60;
  start.button.mode = evmode_t::midimsg;
  start.button.midimsg = rtmsg_t::start;
  stop.key = 61;
  stop.button.mode = evmode_t::midimsg;
  stop.button.midimsg = rtmsg_t::stop;
  e.ctx.mapping.midiin.map = {start, stop};
  resolveMapping(e.ctx.mapping);
  e.start();
  e.out.take();
  std::vector<DWORD> got;
  auto collect = [&] {
    for (DWORD m : e.out.take()) got.push_back(m);
  };
  ASSERT_TRUE(e.in.send(msg(0x90, 60, 100)));
  ASSERT_TRUE(waitUntil([&] {
    collect();
    return std::count(got.begin(), got.end(), DWORD{0xF8}) >= 24;  // a quarter note
  }));
  EXPECT_EQ(got.front(), DWORD{0xFA});  // Start first, then the ticks
  EXPECT_EQ(std::count(got.begin(), got.end(), DWORD{0xFA}), 1);
  EXPECT_EQ(e.ctx.clockrunning.load(), 1);
  got.clear();
  ASSERT_TRUE(e.in.send(msg(0x90, 61, 100)));
  ASSERT_TRUE(waitUntil([&] {
    collect();
    return std::find(got.begin(), got.end(), DWORD{0xFC}) != got.end();
  }));
  long long t0 = e.time.nowMs();
  ASSERT_TRUE(waitUntil([&] { return e.time.nowMs() - t0 > 500; }));
  collect();
  auto stopAt = std::find(got.begin(), got.end(), DWORD{0xFC});
  EXPECT_EQ(std::count(stopAt, got.end(), DWORD{0xF8}), 0);  // no tick after Stop
  EXPECT_EQ(e.ctx.clockrunning.load(), 0);
}
