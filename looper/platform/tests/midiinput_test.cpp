// The system MIDI input over the real MIDI services, with two real drivers installed in
// a private registry: the direct driver (messages sent here reach the input before the
// send returns) and the loopback driver (messages sent by another process).
#include "looper/platform/midiinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "looper/platform/tests/midirig.h"
#include "platform/midi/mmsystem.h"

// Counts the allocations of the calling thread, so that a test can show a path
// allocates nothing. The sanitizers bring their own allocator; there it is left alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountingAllocations = false;
#else
constexpr bool kCountingAllocations = true;
thread_local unsigned long t_allocations = 0;
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The compiler takes the free of memory from this operator new for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new midirig::Environment);

using Bytes = std::vector<unsigned char>;

int outputNamed(const char* name) {
  for (UINT i = 0; i < midiOutGetNumDevs(); ++i) {
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR && std::string(caps.szPname) == name)
      return static_cast<int>(i);
  }
  return -1;
}

// The output of the direct port, open for the test's life.
class DirectOutput {
 public:
  DirectOutput() {
    const int device = outputNamed(midirig::kDirectPort);
    if (device >= 0) midiOutOpen(&out_, static_cast<UINT>(device), 0, 0, CALLBACK_NULL);
  }
  ~DirectOutput() {
    if (out_) midiOutClose(out_);
  }
  bool ok() const { return out_ != nullptr; }
  void send(DWORD packed) { ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out_, packed)); }

 private:
  HMIDIOUT out_ = nullptr;
};

// An input opened on the named port (devices 0 and 1 are the two drivers' ports).
std::unique_ptr<midiin::Input> openInput(unsigned index) {
  auto in = midiin::createSystemInput();
  in->openPort(index);
  return in;
}

std::vector<Bytes> drain(midiin::Input& in) {
  std::vector<Bytes> got;
  Bytes m;
  while (in.getMessage(m)) got.push_back(m);
  EXPECT_TRUE(m.empty());
  return got;
}

TEST(SystemMidiInput, ListsTheDriversPortsFirstThenTheHostsInDeviceOrder) {
  auto in = midiin::createSystemInput();
  const unsigned count = in->getPortCount();
  ASSERT_EQ(count, midiInGetNumDevs());
  ASSERT_GE(count, 2u);
  EXPECT_EQ(in->getPortName(0), midirig::kLoopbackPort);
  EXPECT_EQ(in->getPortName(1), midirig::kDirectPort);
  for (unsigned i = 2; i < count; ++i) {  // the host's own ports, when it has a sequencer
    MIDIINCAPSA caps{};
    ASSERT_EQ(MMSYSERR_NOERROR, midiInGetDevCapsA(i, &caps, sizeof(caps)));
    EXPECT_EQ(in->getPortName(i), caps.szPname);
  }
  EXPECT_TRUE(in->unavailableReason().empty()) << "there are ports";
}

TEST(SystemMidiInput, IndexNamingNoPortIsAnErrorWithTheServicesText) {
  auto in = midiin::createSystemInput();
  const unsigned count = in->getPortCount();
  try {
    in->openPort(count);
    FAIL() << "opened a port that does not exist";
  } catch (const midiin::Error& e) {
    EXPECT_EQ(std::string(e.what()), "MIDI input " + std::to_string(count) + ": The device identifier is out of range.");
  }
  EXPECT_THROW(in->getPortName(count), midiin::Error);
  // Nothing was left half open: the same input still opens a real port.
  EXPECT_NO_THROW(in->openPort(1));
}

TEST(SystemMidiInput, DeliversKeptKindsInOrderAndDropsTheIgnoredOnes) {
  DirectOutput out;
  ASSERT_TRUE(out.ok());
  struct Case {
    DWORD packed;
    Bytes whenIgnoring;  // empty: dropped while timing and sensing are ignored
    Bytes whenKeeping;   // empty: dropped even when nothing is ignored
  };
  const Case cases[] = {
      {0x7F3C90, {0x90, 0x3C, 0x7F}, {0x90, 0x3C, 0x7F}},
      {0x003C80, {0x80, 0x3C, 0x00}, {0x80, 0x3C, 0x00}},
      {0x400CB0, {0xB0, 0x0C, 0x40}, {0xB0, 0x0C, 0x40}},
      {0x0005C0, {0xC0, 0x05}, {0xC0, 0x05}},          // program change: two bytes
      {0x0030D1, {0xD1, 0x30}, {0xD1, 0x30}},          // channel pressure, channel 2
      {0x4000E0, {0xE0, 0x00, 0x40}, {0xE0, 0x00, 0x40}},
      {0x0000F8, {}, {0xF8}},                          // timing clock
      {0x0010F1, {}, {0xF1, 0x10}},                    // time code quarter frame
      {0x0000FE, {}, {0xFE}},                          // active sensing
      {0x0000FA, {0xFA}, {0xFA}},                      // start: not a timing message
      {0x000000FF, {0xFF}, {0xFF}},
      {0x00102030, {}, {}},                            // a data byte where a status belongs
      {0x000000F7, {}, {}},                            // end of system exclusive
      {0x00007DF0, {}, {}},                            // start of system exclusive
  };
  for (bool ignoring : {true, false}) {
    SCOPED_TRACE(ignoring ? "ignoring" : "keeping");
    auto in = openInput(1);
    in->ignoreTypes(true, ignoring, ignoring);
    std::vector<Bytes> expected;
    for (const Case& c : cases) {
      out.send(c.packed);
      const Bytes& e = ignoring ? c.whenIgnoring : c.whenKeeping;
      if (!e.empty()) expected.push_back(e);
    }
    EXPECT_EQ(drain(*in), expected);
  }
}

TEST(SystemMidiInput, IgnoresTimingAndSensingUntilToldOtherwise) {
  DirectOutput out;
  ASSERT_TRUE(out.ok());
  auto in = openInput(1);
  out.send(0xF8);
  out.send(0xFE);
  out.send(0x7F3C90);
  EXPECT_EQ(drain(*in), (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));
}

TEST(SystemMidiInput, QueueKeepsTheFirst1024AndReportsTheRestDropped) {
  DirectOutput out;
  ASSERT_TRUE(out.ok());
  auto in = openInput(1);
  constexpr unsigned kSent = midiin::kQueueSize + 76;
  for (unsigned i = 0; i < kSent; ++i) out.send(0x90 | ((i >> 7) & 0x7F) << 8 | (i & 0x7F) << 16);
  ::testing::internal::CaptureStderr();
  std::vector<Bytes> got = drain(*in);
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), midiin::kQueueSize);
  for (unsigned i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], (Bytes{0x90, static_cast<unsigned char>(i >> 7), static_cast<unsigned char>(i & 0x7F)})) << i;
  EXPECT_EQ(report, "MIDI input: queue full, 76 messages dropped\n");
  // Emptied, the queue takes messages again, past the end of its storage.
  for (unsigned round = 0; round < 3; ++round) {
    for (unsigned i = 0; i < 700; ++i) out.send(0xB0 | (i & 0x7F) << 8 | round << 16);
    got = drain(*in);
    ASSERT_EQ(got.size(), 700u);
    EXPECT_EQ(got.back(), (Bytes{0xB0, static_cast<unsigned char>(699 & 0x7F), static_cast<unsigned char>(round)}));
  }
}

// Several threads send while one takes: every message comes out whole, each sender's
// messages in the order it sent them, and what was not taken was reported dropped.
TEST(SystemMidiInput, SendersOnManyThreadsAndOneTakerRaceFree) {
  auto in = openInput(1);
  constexpr unsigned kSenders = 4, kEach = 3000;
  std::atomic<unsigned> running{kSenders};
  std::vector<std::thread> senders;
  for (unsigned s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      DirectOutput out;
      for (unsigned i = 0; i < kEach; ++i)
        if (out.ok()) out.send(0xB0 | s | ((i >> 7) & 0x7F) << 8 | (i & 0x7F) << 16);
      running.fetch_sub(1);
    });
  std::vector<int> last(kSenders, -1);
  unsigned taken = 0;
  ::testing::internal::CaptureStderr();
  Bytes m;
  for (;;) {
    const bool done = running.load() == 0;
    while (in->getMessage(m)) {
      ASSERT_EQ(m.size(), 3u);
      const unsigned s = m[0] & 0x0F;
      ASSERT_EQ(m[0] & 0xF0, 0xB0);
      ASSERT_LT(s, kSenders);
      const int seq = m[1] << 7 | m[2];
      EXPECT_GT(seq, last[s]) << "sender " << s;
      last[s] = seq;
      ++taken;
    }
    if (done) break;
    std::this_thread::yield();
  }
  for (auto& t : senders) t.join();
  in->getMessage(m);  // reports what was dropped since the last take
  const std::string report = ::testing::internal::GetCapturedStderr();
  unsigned dropped = 0;
  for (size_t pos = 0; (pos = report.find("queue full, ", pos)) != std::string::npos; ++pos) {
    unsigned n = 0;
    ASSERT_EQ(1, std::sscanf(report.c_str() + pos, "queue full, %u", &n));
    dropped += n;
  }
  EXPECT_EQ(taken + dropped, kSenders * kEach);
  EXPECT_GT(taken, 0u);
}

TEST(SystemMidiInput, ClosingWhileMessagesArriveCallsTheInputNoMore) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    DirectOutput out;
    while (!stop.load() && out.ok()) out.send(0x7F3C90);
  });
  for (int i = 0; i < 20; ++i) {
    auto in = openInput(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bytes m;
    in->getMessage(m);
  }  // each input is destroyed while the sender keeps sending
  stop = true;
  sender.join();
}

// The direct driver calls the input back on the sending thread, so what that thread
// allocates while sending is what the receiving side allocates (nothing, it must not),
// and what it allocates while taking into a reserved message is the taking side's.
TEST(SystemMidiInput, NeitherReceivingNorTakingAllocates) {
  if (!kCountingAllocations) GTEST_SKIP() << "allocations are not counted under a sanitizer";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  DirectOutput out;
  ASSERT_TRUE(out.ok());
  auto in = openInput(1);
  Bytes m;
  m.reserve(16);
  out.send(0x7F3C90);  // the first use of everything on the way
  ASSERT_TRUE(in->getMessage(m));
  const unsigned long before = t_allocations;
  for (unsigned i = 0; i < 2 * midiin::kQueueSize; ++i) out.send(0x90 | (i & 0x7F) << 16);
  EXPECT_EQ(t_allocations - before, 0u) << "sending, with the queue filling up and overflowing";
  ::testing::internal::CaptureStderr();
  const unsigned long beforeTaking = t_allocations;
  unsigned taken = 0;
  while (in->getMessage(m)) ++taken;
  const unsigned long takingAllocations = t_allocations - beforeTaking;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(takingAllocations, 0u);
  EXPECT_EQ(taken, midiin::kQueueSize);
#endif
}

TEST(SystemMidiInput, MessagesFromAnotherProcessArriveInOrder) {
  auto in = openInput(0);
  miditest::Child peer({MIDI_PEER, "send", midirig::kLoopbackPort, "007F3C90", "000000F8", "00400CB0", "L:F07D01F7",
                        "000000FE", "00003C90"});
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.readLine().value_or(""), "sent");
  EXPECT_EQ(peer.wait(), 0);
  const std::vector<Bytes> expected = {{0x90, 0x3C, 0x7F}, {0xB0, 0x0C, 0x40}, {0x90, 0x3C, 0x00}};
  std::vector<Bytes> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Bytes m;
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    if (in->getMessage(m))
      got.push_back(m);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(in->getMessage(m)) << "the filtered kinds came through";
}

TEST(MidiInputFactory, ReplacesAndRestoresTheSystemInput) {
  struct Canned : midiin::Input {
    unsigned getPortCount() override { return 1; }
    std::string getPortName(unsigned) override { return "canned"; }
    void openPort(unsigned) override {}
    void ignoreTypes(bool, bool, bool) override {}
    bool getMessage(std::vector<unsigned char>& m) override {
      m.clear();
      return false;
    }
  };
  midiin::setFactory([] { return std::make_unique<Canned>(); });
  EXPECT_EQ(midiin::createInput()->getPortName(0), "canned");
  midiin::setFactory(nullptr);
  EXPECT_EQ(midiin::createInput()->getPortName(1), midirig::kDirectPort);
}

}  // namespace
