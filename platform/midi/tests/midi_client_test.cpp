// The MIDI client functions over the driver host, in one process: device order and
// capabilities, open and close with their callbacks, short and long messages through
// the loopback driver, buffer handling, handle and argument checks, the driver list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/midi/driver.h"
#include "platform/midi/drivers.h"
#include "platform/midi/mmsystem.h"
#include "platform/midi/tests/midi_env.h"
#include "platform/registry/registry.h"

namespace miditest {

// A function-local static, so the folder is made on the first call and shared by the environment
// and every test in the process. SetUp below calls it before any test runs, which makes sure the
// folder exists before the first use.
TempDir& root() {
  static TempDir dir;
  return dir;
}

namespace {

// A gtest global environment. Its SetUp runs once before the first test, so every test sees the
// same folders, environment variables and driver list. Nothing here undoes them between tests.
class MidiEnvironment : public ::testing::Environment {
 public:
  // The loopback folder and the three variables are set before any registry call or installDriver
  // here. The folder test shows installDriver placing its files under RIG_REGISTRY_DIR.
  void SetUp() override {
    ::mkdir((root() / "loop").c_str(), 0700);
    ::setenv("RIG_REGISTRY_DIR", (root() / "registry").c_str(), 1);
    ::setenv("RIG_LOOPBACK_DIR", (root() / "loop").c_str(), 1);
    ::setenv("RIG_LOOPBACK_LOG", (root() / "driver.log").c_str(), 1);
    // If creating the key fails, ASSERT_EQ returns from SetUp at once, and no driver entry gets
    // written.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, midi::kDriverListKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    // Writes one REG_SZ value. The length is size()+1 so the terminating NUL is stored too. A
    // failing ASSERT inside the lambda only leaves the lambda, so SetUp goes on to the next value.
    auto set = [&](const char* name, const std::string& value) {
      ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                              static_cast<DWORD>(value.size() + 1)));
    };
    set("midi1", LOOPBACK_A);
    // Driver B goes through installDriver while the key is still open, between the straight
    // writes. DriverStatusesExplainEveryEntry expects it to appear first, under the alias "midi",
    // ahead of midi1 to midi4.
    midi::DriverCommandResult installed = midi::installDriver(LOOPBACK_B);
    // Stops SetUp on a failed install, and prints the message installDriver returned.
    ASSERT_TRUE(installed.ok) << installed.message;
    set("midi2", NOT_A_DRIVER);
    set("midi3", root() / "missing.so");
    set("midi4", LOOPBACK_A);
    // Closed only after every value has been written.
    RegCloseKey(key);
  }
};
// Calling AddGlobalTestEnvironment from a namespace-scope initializer registers the environment
// before main runs the tests. gtest takes ownership of the object, and the pointer is kept only so
// the call has somewhere to go.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MidiEnvironment);

// Scans the devices of one direction in order and returns the number of the first one whose
// capability name matches exactly. It returns -1 when none matches. With this environment it
// returns 0 for kPortB and 1 for kPortA, in both directions.
int findDevice(bool input, const char* name) {
  UINT n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    if (input) {
      // Zeroed so the name is never read from an unset record. A device whose query fails is
      // simply skipped.
      MIDIINCAPSA caps{};
      if (midiInGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR && std::strcmp(caps.szPname, name) == 0)
        return static_cast<int>(i);
    } else {
      MIDIOUTCAPSA caps{};
      if (midiOutGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR && std::strcmp(caps.szPname, name) == 0)
        return static_cast<int>(i);
    }
  }
  return -1;
}

// Every callback a client got.
struct Event {
  // The handle the callback was given. This can be any pointer the caller passes, as
  // DriverCallbackCallsFunctionsOnly shows.
  HMIDI handle;
  UINT msg;
  // instance is stored so tests can check that the value given at open comes back unchanged. p1
  // and p2 hold the message data, a header address or a timestamp, depending on msg.
  DWORD_PTR instance, p1, p2;
};
// Collects callbacks that may arrive on driver threads while the test thread reads them. Every
// access to events goes through lock, and changed is notified after each push so waitFor can wake.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;

  // Static so its address can be passed as a plain function callback. The Recorder is found again
  // through instance, the value handed to the open call.
  static void CALLBACK callback(HMIDI h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* self = reinterpret_cast<Recorder*>(instance);
    std::lock_guard g(self->lock);
    self->events.push_back({h, msg, instance, p1, p2});
    self->changed.notify_all();
  }
  // The callback's address in the integer form that the open functions take along with
  // CALLBACK_FUNCTION.
  DWORD_PTR target() const { return reinterpret_cast<DWORD_PTR>(&Recorder::callback); }
  DWORD_PTR instance() { return reinterpret_cast<DWORD_PTR>(this); }

  // Takes a snapshot under the lock without waiting. Tests use it where the callbacks have already
  // come, right after synchronous calls or after a waitFor.
  std::vector<Event> of(UINT msg) {
    std::lock_guard g(lock);
    std::vector<Event> found;
    for (const Event& e : events)
      if (e.msg == msg) found.push_back(e);
    return found;
  }
  // Waits until `count` callbacks of kind `msg` arrived (or ten seconds passed: slow
  // sanitizer builds on small machines).
  std::vector<Event> waitFor(UINT msg, size_t count) {
    // After the timeout it returns whatever has arrived, so callers must check the size
    // themselves. It can also return more than count events; for example, waitFor(MIM_DATA, 1)
    // after three messages returns all three.
    std::unique_lock g(lock);
    changed.wait_for(g, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const Event& e : events) n += e.msg == msg;
      return n >= count;
    });
    std::vector<Event> found;
    for (const Event& e : events)
      if (e.msg == msg) found.push_back(e);
    return found;
  }
};

// An input on port A with a recorder, started, and an output on port A.
struct Loop {
  // Two recorders keep the input's callbacks (open, data, long data, close) apart from the
  // output's (open, done, close).
  Recorder inEvents, outEvents;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;

  // The constructor opens both ends but does not start the input; each test calls midiInStart
  // itself. EXPECT is used because ASSERT needs a function returning void. A failed open is
  // recorded and the test carries on.
  Loop(const char* port = kPortA) {
    EXPECT_EQ(MMSYSERR_NOERROR, midiInOpen(&in, findDevice(true, port), inEvents.target(), inEvents.instance(),
                                           CALLBACK_FUNCTION));
    EXPECT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, findDevice(false, port), outEvents.target(), outEvents.instance(),
                                            CALLBACK_FUNCTION));
  }
  // The reset comes before the close because queued input buffers make midiInClose fail with
  // MIDIERR_STILLPLAYING until a reset hands them back. A test that closes the input itself sets
  // in to nullptr so this is skipped.
  ~Loop() {
    if (in) {
      midiInReset(in);
      midiInClose(in);
    }
    if (out) midiOutClose(out);
  }
};

// Points the header at the vector's storage, with the length equal to its size and all flags zero,
// so the header starts out unprepared. The vector must outlive the header and must not be resized
// while it is in use.
MIDIHDR header(std::vector<char>& data) {
  MIDIHDR h{};
  h.lpData = data.data();
  h.dwBufferLength = static_cast<DWORD>(data.size());
  return h;
}

TEST(MidiDevices, DriverPortsComeFirstInDriverListOrder) {
  // Both loopback drivers must have added their ports before the counts and positions below mean
  // anything.
  ASSERT_GE(midiOutGetNumDevs(), 2u);
  ASSERT_GE(midiInGetNumDevs(), 2u);
  // The rest are the host's own ports, if the host has any.
  EXPECT_EQ(midiOutGetNumDevs() - 2, midi::loadedDrivers().back().outputs);
  // The two loopback ports are the only other devices, so the count minus two is the number of
  // ports reported by the last entry of the driver list.
  EXPECT_EQ(midiInGetNumDevs() - 2, midi::loadedDrivers().back().inputs);
  EXPECT_EQ(0, findDevice(false, kPortB));
  EXPECT_EQ(1, findDevice(false, kPortA));
  EXPECT_EQ(0, findDevice(true, kPortB));
  EXPECT_EQ(1, findDevice(true, kPortA));
  // Cutting from "midi_loopback" onward leaves out the directory, so the check holds wherever the
  // library was built.
  EXPECT_EQ("midi_loopback_b.so", midi::deviceDriverName(false, 0).substr(midi::deviceDriverName(false, 0).find("midi_loopback")));
  EXPECT_NE(std::string::npos, midi::deviceDriverName(true, 1).find("midi_loopback_a"));
  // The first device number past the end gives an empty name rather than an error.
  EXPECT_EQ("", midi::deviceDriverName(true, midiInGetNumDevs()));
}

TEST(MidiDevices, DriverStatusesExplainEveryEntry) {
  std::vector<midi::DriverStatus> drivers = midi::loadedDrivers();
  // Seven entries: the five from SetUp in list order, then "host" and "jack".
  ASSERT_EQ(7u, drivers.size());
  const char* aliases[] = {"midi", "midi1", "midi2", "midi3", "midi4", "host", "jack"};
  const bool loaded[] = {true, true, false, false, false, true, true};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(aliases[i]);
    EXPECT_EQ(aliases[i], drivers[i].alias);
    EXPECT_EQ(loaded[i], drivers[i].loaded);
    // An entry has an error text exactly when it failed to load.
    EXPECT_EQ(loaded[i], drivers[i].error.empty());
  }
  EXPECT_EQ(1u, drivers[0].outputs);
  EXPECT_EQ(1u, drivers[1].inputs);
  // Each broken entry's error names its cause: midi2 lacks the entry point, midi3's path is
  // reported, and midi4 duplicates driver A.
  EXPECT_NE(std::string::npos, drivers[2].error.find("DriverProc"));
  EXPECT_NE(std::string::npos, drivers[3].error.find("missing.so"));
  EXPECT_NE(std::string::npos, drivers[4].error.find("already loaded"));
}

TEST(MidiDevices, CapabilitiesCarryTheDriversRecord) {
  MIDIOUTCAPSA out{};
  // Device 1 is port A's output, so its record must come back as driver A reported it. A channel
  // mask of 0xFFFF covers all sixteen channels.
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutGetDevCapsA(1, &out, sizeof(out)));
  EXPECT_STREQ(kPortA, out.szPname);
  EXPECT_EQ(MOD_MIDIPORT, out.wTechnology);
  EXPECT_EQ(0xFFFF, out.wChannelMask);
  EXPECT_EQ(0x0100u, out.vDriverVersion);
  MIDIINCAPSA in{};
  ASSERT_EQ(MMSYSERR_NOERROR, midiInGetDevCapsA(0, &in, sizeof(in)));
  EXPECT_STREQ(kPortB, in.szPname);
}

// Only the asked-for number of bytes is written. For example, with size 10, bytes 0 to 9 equal the
// full record and bytes 10 to the end keep the 0xAA fill.
TEST(MidiDevices, ShortCapabilityBufferGetsOnlyItsFirstBytes) {
  MIDIOUTCAPSA full{};
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutGetDevCapsA(1, &full, sizeof(full)));
  for (UINT size : {1u, 10u, 20u}) {
    SCOPED_TRACE(size);
    unsigned char buffer[sizeof(MIDIOUTCAPSA)];
    std::memset(buffer, 0xAA, sizeof(buffer));
    ASSERT_EQ(MMSYSERR_NOERROR, midiOutGetDevCapsA(1, reinterpret_cast<MIDIOUTCAPSA*>(buffer), size));
    EXPECT_EQ(0, std::memcmp(buffer, &full, size));
    for (size_t i = size; i < sizeof(buffer); ++i) ASSERT_EQ(0xAA, buffer[i]) << "byte " << i;
  }
}

TEST(MidiDevices, CapabilityQueriesCheckTheirArguments) {
  MIDIOUTCAPSA out{};
  MIDIINCAPSA in{};
  // The device number equal to the count is the first one that is not valid.
  EXPECT_EQ(MMSYSERR_BADDEVICEID, midiOutGetDevCapsA(midiOutGetNumDevs(), &out, sizeof(out)));
  EXPECT_EQ(MMSYSERR_BADDEVICEID, midiInGetDevCapsA(midiInGetNumDevs(), &in, sizeof(in)));
  // A value of 1<<40 truncated to 32 bits would be 0, a valid device. The expected BADDEVICEID
  // shows the whole value is checked.
  EXPECT_EQ(MMSYSERR_BADDEVICEID, midiOutGetDevCapsA(UINT_PTR(1) << 40, &out, sizeof(out)));
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiOutGetDevCapsA(0, nullptr, sizeof(out)));
  // A capability buffer of size 0 is refused just like a null one.
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiInGetDevCapsA(0, &in, 0));
}

// Each case is run against both the output and the input open.
TEST(MidiOpen, RefusesBadDevicesFlagsAndArguments) {
  Recorder r;
  struct Case {
    const char* what;
    UINT device;
    DWORD_PTR callback;
    DWORD flags;
    MMRESULT expected;
  } cases[] = {
      {"device past the end", 1000, 0, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
      {"no mapper", MIDI_MAPPER, 0, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
      {"function without a target", 1, 0, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM},
      {"window callback", 1, r.target(), CALLBACK_WINDOW, MMSYSERR_NOTSUPPORTED},
      {"event callback", 1, r.target(), CALLBACK_EVENT, MMSYSERR_NOTSUPPORTED},
      {"unknown kind", 1, r.target(), 0x00070000, MMSYSERR_INVALFLAG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handle is preset to a non-null value, so the check below proves that a refused open
    // writes nullptr.
    HMIDIOUT out = reinterpret_cast<HMIDIOUT>(1);
    EXPECT_EQ(c.expected, midiOutOpen(&out, c.device, c.callback, r.instance(), c.flags));
    EXPECT_EQ(nullptr, out);
    HMIDIIN in = reinterpret_cast<HMIDIIN>(1);
    EXPECT_EQ(c.expected, midiInOpen(&in, c.device, c.callback, r.instance(), c.flags));
    EXPECT_EQ(nullptr, in);
  }
  // A null handle pointer is refused before anything else is looked at.
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiOutOpen(nullptr, 1, 0, 0, CALLBACK_NULL));
  // Read without the lock because no open succeeded, so no callback can have come.
  EXPECT_TRUE(r.events.empty());
}

// One recorder serves both handles. The events are read right after the closes without waiting, so
// the open and close callbacks must be made before those calls return.
TEST(MidiOpen, OpenAndCloseCallBackWithHandleAndInstance) {
  Recorder r;
  HMIDIOUT out = nullptr;
  HMIDIIN in = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, 1, r.target(), r.instance(), CALLBACK_FUNCTION));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInOpen(&in, 1, r.target(), r.instance(), CALLBACK_FUNCTION));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInClose(in));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutClose(out));
  // The expected order is MOM_OPEN, MIM_OPEN, MIM_CLOSE, MOM_CLOSE, matching the order of the
  // calls, each with its own handle and the same instance.
  ASSERT_EQ(4u, r.events.size());
  const UINT order[] = {MOM_OPEN, MIM_OPEN, MIM_CLOSE, MOM_CLOSE};
  const HMIDI handles[] = {out, in, in, out};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(order[i], r.events[i].msg);
    EXPECT_EQ(handles[i], r.events[i].handle);
    EXPECT_EQ(r.instance(), r.events[i].instance);
  }
}

TEST(MidiHandles, ClosedForeignAndWrongDirectionHandlesAreRefused) {
  HMIDIOUT out = nullptr;
  HMIDIIN in = nullptr;
  // CALLBACK_NULL opens, so no callback is needed for the handle checks.
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, 1, 0, 0, CALLBACK_NULL));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInOpen(&in, 1, 0, 0, CALLBACK_NULL));
  // An output handle is no input handle and the other way round.
  EXPECT_EQ(MMSYSERR_INVALHANDLE, midiInStart(reinterpret_cast<HMIDIIN>(out)));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, midiOutShortMsg(reinterpret_cast<HMIDIOUT>(in), 0x90));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutClose(out));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInClose(in));
  // The address of a local int serves as a handle that was never opened.
  int foreign = 0;
  std::vector<char> data(4);
  MIDIHDR h = header(data);
  // A closed handle, null and the foreign pointer are all refused. This includes a second close of
  // out.
  for (HMIDIOUT bad : {out, static_cast<HMIDIOUT>(nullptr), reinterpret_cast<HMIDIOUT>(&foreign)}) {
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiOutShortMsg(bad, 0x403C90));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiOutPrepareHeader(bad, &h, sizeof(h)));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiOutReset(bad));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiOutClose(bad));
  }
  // The input side is checked with the closed handle and null.
  for (HMIDIIN bad : {in, static_cast<HMIDIIN>(nullptr)}) {
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiInStart(bad));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiInAddBuffer(bad, &h, sizeof(h)));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, midiInClose(bad));
  }
}

TEST(MidiLoopback, ShortMessagesArriveInOrderWithTheirBytes) {
  Loop loop;
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(loop.in));
  // Packed short messages with the status in the low byte. For example, 0x7F3C90 is status 0x90,
  // data bytes 0x3C and 0x7F. The last two are one-byte messages. 0x400107B0 sets the fourth byte,
  // and p1 must still equal it exactly.
  const DWORD sent[] = {0x7F3C90, 0x003C80, 0x400107B0, 0x05C0, 0x4000E0, 0xF8, 0xFA};
  for (DWORD m : sent) ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(loop.out, m));
  std::vector<Event> got = loop.inEvents.waitFor(MIM_DATA, std::size(sent));
  ASSERT_EQ(std::size(sent), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The order the messages arrive in must match the order they were sent.
    EXPECT_EQ(sent[i], got[i].p1) << "message " << i;
    EXPECT_EQ(loop.in, got[i].handle);
    // p2 is a timestamp in milliseconds since start, so five seconds is a generous bound for this
    // test.
    EXPECT_LT(got[i].p2, 5000u) << "timestamp in milliseconds since start";
  }
}

TEST(MidiLoopback, StoppedInputReceivesNothing) {
  Loop loop;
  // Delivery is asynchronous: a second, started input on the port shows when each
  // message has gone through, and a pause lets the stopped input's thread pass it too.
  Loop witness;
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(witness.in));
  // Waits until the witness has seen `seen` messages, then pauses so the stopped input has also
  // had its chance to receive them.
  auto settle = [&](size_t seen) {
    ASSERT_EQ(seen, witness.inEvents.waitFor(MIM_DATA, seen).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(loop.out, 0x7F3C90));  // not started yet
  settle(1);
  // Starting and then stopping leaves the input stopped, so the second message must be dropped
  // too.
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(loop.in));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStop(loop.in));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(loop.out, 0x7F3D90));  // stopped again
  settle(2);
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(loop.in));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(loop.out, 0x7F3E90));
  // The recorder keeps every event from the start, so a size of 1 proves the first two messages
  // never arrived.
  std::vector<Event> got = loop.inEvents.waitFor(MIM_DATA, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x7F3E90u, got[0].p1);
}

TEST(MidiLoopback, TwoDriversKeepTheirPortsApart) {
  Loop a(kPortA), b(kPortB);
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(a.in));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(b.in));
  // Distinct values on each port show that no message crosses from one driver's port to the
  // other's.
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(a.out, 0x11));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(b.out, 0x22));
  ASSERT_EQ(1u, a.inEvents.waitFor(MIM_DATA, 1).size());
  ASSERT_EQ(1u, b.inEvents.waitFor(MIM_DATA, 1).size());
  EXPECT_EQ(0x11u, a.inEvents.of(MIM_DATA).at(0).p1);
  EXPECT_EQ(0x22u, b.inEvents.of(MIM_DATA).at(0).p1);
}

TEST(MidiLoopback, ThreadsOpeningSendingAndClosingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  Loop loop;
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(loop.in));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread opens its own output on device 1 (port A), sends kMessages messages and closes it.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HMIDIOUT out = nullptr;
      if (midiOutOpen(&out, 1, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        ++failures;
        return;
      }
      // The sender is in the status's low nibble, i%128 goes in the second byte and i/128+1 in the
      // third. For example, thread 2 with i=300 sends 0x92 | 0x2C<<8 | 3<<16 = 0x032C92. For i
      // below 500 the third byte is between 1 and 4.
      for (int i = 0; i < kMessages; ++i)
        if (midiOutShortMsg(out, DWORD(0x90 | t) | DWORD(i % 128) << 8 | DWORD(i / 128 + 1) << 16) != MMSYSERR_NOERROR)
          ++failures;
      if (midiOutClose(out) != MMSYSERR_NOERROR) ++failures;
    });
  }
  // All threads are joined before the counts are read, so failures holds every error.
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  std::vector<Event> got = loop.inEvents.waitFor(MIM_DATA, kThreads * kMessages);
  ASSERT_EQ(size_t(kThreads * kMessages), got.size());
  // Each sender's messages arrive complete and in the order it sent them.
  for (int t = 0; t < kThreads; ++t) {
    int next = 0;
    for (const Event& e : got) {
      // The low nibble picks out thread t's messages. Their order relative to other threads is not
      // checked.
      if ((e.p1 & 0x0F) != DWORD(t)) continue;
      ASSERT_EQ(DWORD(0x90 | t) | DWORD(next % 128) << 8 | DWORD(next / 128 + 1) << 16, e.p1) << "thread " << t;
      ++next;
    }
    EXPECT_EQ(kMessages, next);
  }
}

TEST(MidiLongMessages, SentBufferComesBackDoneAndArrivesInTheFirstBufferAdded) {
  Loop loop;
  std::vector<char> first(64), second(64);
  MIDIHDR h1 = header(first), h2 = header(second);
  // Both buffers are prepared and queued before the start, so the first long message can land in
  // h1.
  ASSERT_EQ(MMSYSERR_NOERROR, midiInPrepareHeader(loop.in, &h1, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInPrepareHeader(loop.in, &h2, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInAddBuffer(loop.in, &h1, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInAddBuffer(loop.in, &h2, sizeof(MIDIHDR)));
  EXPECT_TRUE(h1.dwFlags & MHDR_INQUEUE);
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(loop.in));

  std::vector<char> sysex = {'\xF0', 0x7D, 0x01, 0x02, 0x03, '\xF7'};
  MIDIHDR out = header(sysex);
  // An unprepared header is refused with MIDIERR_UNPREPARED before anything is sent.
  EXPECT_EQ(MIDIERR_UNPREPARED, midiOutLongMsg(loop.out, &out, sizeof(out)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutPrepareHeader(loop.out, &out, sizeof(out)));
  EXPECT_TRUE(out.dwFlags & MHDR_PREPARED);
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutLongMsg(loop.out, &out, sizeof(out)));
  // MOM_DONE arrives on the output recorder with p1 set to the header's address. The done, inqueue
  // and prepared flags are then checked on the sender's header.
  std::vector<Event> done = loop.outEvents.waitFor(MOM_DONE, 1);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(reinterpret_cast<DWORD_PTR>(&out), done[0].p1);
  EXPECT_TRUE(out.dwFlags & MHDR_DONE);
  EXPECT_FALSE(out.dwFlags & MHDR_INQUEUE);
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutUnprepareHeader(loop.out, &out, sizeof(out)));
  EXPECT_FALSE(out.dwFlags & MHDR_PREPARED);

  // The incoming message fills the buffer added first. dwBytesRecorded is 6, the sysex length, and
  // h2 stays queued.
  std::vector<Event> got = loop.inEvents.waitFor(MIM_LONGDATA, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(reinterpret_cast<DWORD_PTR>(&h1), got[0].p1);
  ASSERT_EQ(sysex.size(), h1.dwBytesRecorded);
  EXPECT_EQ(0, std::memcmp(first.data(), sysex.data(), sysex.size()));
  EXPECT_TRUE(h1.dwFlags & MHDR_DONE);
  EXPECT_FALSE(h1.dwFlags & MHDR_INQUEUE);
  EXPECT_TRUE(h2.dwFlags & MHDR_INQUEUE);
}

TEST(MidiLongMessages, QueuedBuffersHoldTheCloseUntilAResetReturnsThem) {
  Loop loop;
  std::vector<char> a(16), b(16);
  MIDIHDR ha = header(a), hb = header(b);
  // Adding a header that was never prepared is refused.
  EXPECT_EQ(MIDIERR_UNPREPARED, midiInAddBuffer(loop.in, &ha, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInPrepareHeader(loop.in, &ha, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInPrepareHeader(loop.in, &hb, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInAddBuffer(loop.in, &ha, sizeof(MIDIHDR)));
  // The same header queued twice is refused with STILLPLAYING, and so are unpreparing it and
  // closing the input while buffers are queued.
  EXPECT_EQ(MIDIERR_STILLPLAYING, midiInAddBuffer(loop.in, &ha, sizeof(MIDIHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInAddBuffer(loop.in, &hb, sizeof(MIDIHDR)));
  EXPECT_EQ(MIDIERR_STILLPLAYING, midiInUnprepareHeader(loop.in, &ha, sizeof(MIDIHDR)));
  EXPECT_EQ(MIDIERR_STILLPLAYING, midiInClose(loop.in));

  // The reset hands both buffers back through MIM_LONGDATA before it returns. That is why of() is
  // enough here and no wait is needed, even though the input was never started.
  ASSERT_EQ(MMSYSERR_NOERROR, midiInReset(loop.in));
  std::vector<Event> back = loop.inEvents.of(MIM_LONGDATA);
  ASSERT_EQ(2u, back.size());
  for (MIDIHDR* h : {&ha, &hb}) {
    // Each header comes back exactly once, empty and marked done. Their order is not checked.
    EXPECT_EQ(1, std::count_if(back.begin(), back.end(), [&](const Event& e) { return e.p1 == DWORD_PTR(h); }));
    EXPECT_EQ(0u, h->dwBytesRecorded);
    EXPECT_TRUE(h->dwFlags & MHDR_DONE);
    EXPECT_FALSE(h->dwFlags & MHDR_INQUEUE);
    EXPECT_EQ(MMSYSERR_NOERROR, midiInUnprepareHeader(loop.in, h, sizeof(MIDIHDR)));
  }
  EXPECT_EQ(MMSYSERR_NOERROR, midiInClose(loop.in));
  // The input is closed here, so the Loop destructor must not reset or close it again.
  loop.in = nullptr;
}

TEST(MidiLongMessages, HeadersAreChecked) {
  Loop loop;
  std::vector<char> data(8);
  MIDIHDR h = header(data);
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiOutPrepareHeader(loop.out, nullptr, sizeof(MIDIHDR)));
  // A size one byte short of a MIDIHDR is refused.
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiOutPrepareHeader(loop.out, &h, sizeof(MIDIHDR) - 1));
  MIDIHDR empty{};
  // A header with no data and zero length is refused.
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiInPrepareHeader(loop.in, &empty, sizeof(MIDIHDR)));
  // Preparing twice and unpreparing an unprepared buffer are harmless.
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutUnprepareHeader(loop.out, &h, sizeof(MIDIHDR)));
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutPrepareHeader(loop.out, &h, sizeof(MIDIHDR)));
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutPrepareHeader(loop.out, &h, sizeof(MIDIHDR)));
  EXPECT_TRUE(h.dwFlags & MHDR_PREPARED);
}

TEST(MidiErrors, EveryResultCodeHasAText) {
  char text[128];
  // Each code's text must be longer than ten characters.
  for (MMRESULT code : {MMSYSERR_NOERROR, MMSYSERR_BADDEVICEID, MMSYSERR_INVALHANDLE, MMSYSERR_NOTSUPPORTED,
                        MIDIERR_UNPREPARED, MIDIERR_STILLPLAYING, MIDIERR_NOTREADY}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(MMSYSERR_NOERROR, midiOutGetErrorTextA(code, text, sizeof(text)));
    EXPECT_GT(std::strlen(text), 10u);
  }
  // A buffer of 8 gets 7 characters and the terminator.
  ASSERT_EQ(MMSYSERR_NOERROR, midiInGetErrorTextA(MIDIERR_NOTREADY, text, 8));
  EXPECT_EQ(7u, std::strlen(text)) << "cut to the buffer";
  // An unknown code gives MMSYSERR_BADERRNUM, and a null buffer gives MMSYSERR_INVALPARAM.
  EXPECT_EQ(MMSYSERR_BADERRNUM, midiOutGetErrorTextA(999, text, sizeof(text)));
  EXPECT_EQ(MMSYSERR_INVALPARAM, midiOutGetErrorTextA(0, nullptr, 10));
}

TEST(MidiDriverServices, DefaultDriverProcAnswers) {
  struct Case {
    UINT msg;
    LRESULT expected;
  } cases[] = {{DRV_LOAD, 1},           {DRV_FREE, 1},    {DRV_ENABLE, 1},          {DRV_DISABLE, 1},
               {DRV_OPEN, 1},           {DRV_CLOSE, 1},   {DRV_INSTALL, DRVCNF_OK}, {DRV_REMOVE, DRVCNF_OK},
               {DRV_QUERYCONFIGURE, 0}, {DRV_CONFIGURE, 0}, {DRV_USER + 5, 0}};
  // Called with a driver id of 0 and a null driver handle.
  for (const Case& c : cases) EXPECT_EQ(c.expected, DefDriverProc(0, nullptr, c.msg, 0, 0)) << c.msg;
}

// Drivers and programs are built apart and meet only through these numbers, so each
// must keep its customary value.
TEST(MidiDriverServices, MessageAndResultNumbersKeepTheirCustomaryValues) {
  const struct {
    const char* name;
    DWORD value;
    DWORD customary;
  } cases[] = {
      {"DRV_LOAD", DRV_LOAD, 1},
      {"DRV_ENABLE", DRV_ENABLE, 2},
      {"DRV_OPEN", DRV_OPEN, 3},
      {"DRV_CLOSE", DRV_CLOSE, 4},
      {"DRV_DISABLE", DRV_DISABLE, 5},
      {"DRV_FREE", DRV_FREE, 6},
      {"DRV_CONFIGURE", DRV_CONFIGURE, 7},
      {"DRV_QUERYCONFIGURE", DRV_QUERYCONFIGURE, 8},
      {"DRV_INSTALL", DRV_INSTALL, 9},
      {"DRV_REMOVE", DRV_REMOVE, 10},
      {"DRVCNF_RESTART", static_cast<DWORD>(DRVCNF_RESTART), 2},
      {"DRVM_INIT", DRVM_INIT, 100},
      {"MODM_GETNUMDEVS", MODM_GETNUMDEVS, 1},
      {"MODM_GETDEVCAPS", MODM_GETDEVCAPS, 2},
      {"MODM_OPEN", MODM_OPEN, 3},
      {"MODM_CLOSE", MODM_CLOSE, 4},
      {"MODM_PREPARE", MODM_PREPARE, 5},
      {"MODM_UNPREPARE", MODM_UNPREPARE, 6},
      {"MODM_DATA", MODM_DATA, 7},
      {"MODM_LONGDATA", MODM_LONGDATA, 8},
      {"MODM_RESET", MODM_RESET, 9},
      {"MIDM_GETNUMDEVS", MIDM_GETNUMDEVS, 53},
      {"MIDM_GETDEVCAPS", MIDM_GETDEVCAPS, 54},
      {"MIDM_OPEN", MIDM_OPEN, 55},
      {"MIDM_CLOSE", MIDM_CLOSE, 56},
      {"MIDM_PREPARE", MIDM_PREPARE, 57},
      {"MIDM_UNPREPARE", MIDM_UNPREPARE, 58},
      {"MIDM_ADDBUFFER", MIDM_ADDBUFFER, 59},
      {"MIDM_START", MIDM_START, 60},
      {"MIDM_STOP", MIDM_STOP, 61},
      {"MIDM_RESET", MIDM_RESET, 62},
      {"MIM_OPEN", MIM_OPEN, 961},
      {"MIM_CLOSE", MIM_CLOSE, 962},
      {"MIM_DATA", MIM_DATA, 963},
      {"MIM_LONGDATA", MIM_LONGDATA, 964},
      {"MOM_OPEN", MOM_OPEN, 967},
      {"MOM_CLOSE", MOM_CLOSE, 968},
      {"MOM_DONE", MOM_DONE, 969},
      {"MMSYSERR_NOERROR", MMSYSERR_NOERROR, 0},
      {"MMSYSERR_BADDEVICEID", MMSYSERR_BADDEVICEID, 2},
      {"MMSYSERR_NOTENABLED", MMSYSERR_NOTENABLED, 3},
      {"MMSYSERR_ALLOCATED", MMSYSERR_ALLOCATED, 4},
      {"MMSYSERR_NOMEM", MMSYSERR_NOMEM, 7},
      {"MMSYSERR_NOTSUPPORTED", MMSYSERR_NOTSUPPORTED, 8},
      {"MIDIERR_UNPREPARED", MIDIERR_UNPREPARED, 64},
      {"MIDIERR_STILLPLAYING", MIDIERR_STILLPLAYING, 65},
      {"MIDIERR_NOTREADY", MIDIERR_NOTREADY, 67},
      {"CALLBACK_FUNCTION", CALLBACK_FUNCTION, 0x30000},
      {"DCB_FUNCTION", DCB_FUNCTION, CALLBACK_FUNCTION >> 16},
      {"MHDR_DONE", MHDR_DONE, 1},
      {"MHDR_PREPARED", MHDR_PREPARED, 2},
      {"MHDR_INQUEUE", MHDR_INQUEUE, 4},
      {"MOD_MIDIPORT", MOD_MIDIPORT, 1},
  };
  // Each mismatch is reported with the constant's name. DCB_FUNCTION must equal CALLBACK_FUNCTION
  // shifted down by 16, that is 0x30000 >> 16 = 3.
  for (const auto& c : cases) EXPECT_EQ(c.customary, c.value) << c.name;
  EXPECT_EQ(32, MAXPNAMELEN) << "31 characters and the terminator";
}

TEST(MidiDriverServices, DriverCallbackCallsFunctionsOnly) {
  Recorder r;
  int device = 0;
  // DCB_FUNCTION with a target calls it synchronously, passing the device pointer as the handle
  // along with the message, instance, 0x90 and 12.
  EXPECT_TRUE(DriverCallback(r.target(), DCB_FUNCTION, &device, MIM_DATA, r.instance(), 0x90, 12));
  // The extra DCB_NOSWITCH bit still leads to the call.
  EXPECT_TRUE(DriverCallback(r.target(), DCB_FUNCTION | DCB_NOSWITCH, &device, MOM_DONE, r.instance(), 7, 0));
  // Null and window kinds, and a zero target, return false and call nothing.
  EXPECT_FALSE(DriverCallback(r.target(), DCB_NULL, &device, MIM_DATA, r.instance(), 0, 0));
  EXPECT_FALSE(DriverCallback(r.target(), DCB_WINDOW, &device, MIM_DATA, r.instance(), 0, 0));
  EXPECT_FALSE(DriverCallback(0, DCB_FUNCTION, &device, MIM_DATA, r.instance(), 0, 0));
  // Read without waiting because the two accepted calls completed inside DriverCallback.
  ASSERT_EQ(2u, r.events.size());
  EXPECT_EQ(reinterpret_cast<HMIDI>(&device), r.events[0].handle);
  EXPECT_EQ(MIM_DATA, r.events[0].msg);
  EXPECT_EQ(0x90u, r.events[0].p1);
  EXPECT_EQ(12u, r.events[0].p2);
  EXPECT_EQ(MOM_DONE, r.events[1].msg);
}

}  // namespace
}  // namespace miditest
