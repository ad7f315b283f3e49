// vtmidiin over the real MIDI services: the ports of the installed drivers, and
// messages another process sends to the loopback driver's output arriving at the
// looper's poll.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtmidiin.h"
#include "looper/platform/tests/midirig.h"
#include "platform/midi/mmsystem.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new midirig::Environment);

using MidiCable = RigFolder;
using Polled = vtmidiin::Polled;

// Runs the services' test peer: it sends the given messages to the loopback port.
void sendFromAnotherProcess(const std::vector<std::string>& messages) {
  std::vector<std::string> argv = {MIDI_PEER, "send", midirig::kLoopbackPort};
  argv.insert(argv.end(), messages.begin(), messages.end());
  miditest::Child peer(argv);
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(peer.readLine().value_or(""), "sent");
  EXPECT_EQ(peer.wait(), 0);
}

// Polls like the MIDI thread (every millisecond here) until `count` messages were
// taken or five seconds passed; what each poll that took one did.
std::vector<Polled> pollFor(vtmidiin& in, size_t count) {
  std::vector<Polled> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (Polled p = in.poll(); p != Polled::Nothing)
      got.push_back(p);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

// The note and controller handlers record what reached them.
struct RecordingInput : vtmidiin {
  RecordingInput() : vtmidiin(nullptr) {}
  std::vector<std::vector<int>> handled;
  void handleNote(int note, int velocity) override { handled.push_back({0x90, note, velocity}); }
  void handleController(int c, int v) override { handled.push_back({0xB0, c, v}); }
};

TEST_F(MidiCable, ListsTheDriversPortsAndOpensTheCablesPort) {
  RecordingInput in;
  in.init();
  ASSERT_GE(in.portNames.size(), 2u);
  EXPECT_EQ(in.portNames[0], midirig::kLoopbackPort);
  EXPECT_EQ(in.portNames[1], midirig::kDirectPort);
  ::testing::internal::CaptureStdout();
  in.openPort(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vtmidiin::init() opened 'Loopback Port 1'\n");
  EXPECT_TRUE(in.isOpen());
  EXPECT_TRUE(boxes().empty());
}

TEST_F(MidiCable, MessagesFromAnotherProcessReachThePollInOrderOnePerPoll) {
  RecordingInput in;
  in.init();
  in.openPort(0);
  in.enabled = 1;
  sendFromAnotherProcess({
      "007F3C90",    // pad pressed
      "000000F8",    // timing clock: filtered
      "00003C80",    // note-off: taken, dropped by the looper
      "L:F07D01F7",  // system exclusive: filtered
      "00400CB0",    // jog wheel
      "000000FE",    // active sensing: filtered
      "007F3C91",    // channel 2: taken, dropped by the looper
      "000010F1",    // time code: filtered
      "00003C90",    // pad released
      "000005C0",    // program change: taken, dropped by the looper
  });
  const std::vector<Polled> expected = {Polled::Note,    Polled::Dropped, Polled::Controller, Polled::Dropped,
                                        Polled::Note,    Polled::Dropped};
  EXPECT_EQ(pollFor(in, expected.size()), expected);
  EXPECT_EQ(in.handled, (std::vector<std::vector<int>>{{0x90, 60, 127}, {0xB0, 12, 64}, {0x90, 60, 0}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(in.poll(), Polled::Nothing) << "a filtered kind came through";
}

// The direct driver hands each message over before its send returns, so the test
// knows exactly what waits when it starts polling.
TEST_F(MidiCable, PollTakesOneMessagePerCallAndTheQueueKeeps1024) {
  RecordingInput in;
  in.init();
  ASSERT_GE(in.portNames.size(), 2u);
  ASSERT_EQ(in.portNames[1], midirig::kDirectPort);
  in.openPort(1);
  in.enabled = 1;
  HMIDIOUT out = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, 1, 0, 0, CALLBACK_NULL));
  for (unsigned i = 0; i < midiin::kQueueSize + 10; ++i)
    ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0xB0 | 12 << 8 | (i % 128) << 16));
  midiOutClose(out);
  ::testing::internal::CaptureStderr();
  for (unsigned i = 0; i < midiin::kQueueSize; ++i) {
    ASSERT_EQ(in.poll(), Polled::Controller) << i;
    ASSERT_EQ(in.handled.size(), i + 1);
    ASSERT_EQ(in.handled.back(), (std::vector<int>{0xB0, 12, static_cast<int>(i % 128)}));
  }
  EXPECT_EQ(in.poll(), Polled::Nothing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MIDI input: queue full, 10 messages dropped\n");
}

TEST_F(MidiCable, IndexNamingNoPortLeavesTheInputUnopenedAndDeaf) {
  for (int offset : {-1, 0, 5}) {
    RecordingInput in;
    in.init();
    const int index = offset < 0 ? -1 : static_cast<int>(in.portNames.size()) + offset;
    in.openPort(index);
    EXPECT_FALSE(in.isOpen()) << index;
    in.enabled = 1;
    sendFromAnotherProcess({"007F3C90"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(in.poll(), Polled::Nothing) << index;
    for (const std::string& box : boxes())  // told, but not a fatal error
      EXPECT_EQ(box.rfind("Vantor message\tThe MIDI input port ", 0), 0u) << box;
  }
  EXPECT_EQ(boxes().size(), 2u);  // the two stored ports that are gone
}

}  // namespace
