// The driver host and the loopback driver across real processes: what each process
// sends its drivers on first use and at exit, and messages between processes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/midi/mmsystem.h"
#include "platform/midi/tests/midi_env.h"

namespace miditest {
namespace {

// The driver messages one process sent, as "<a or b> <message>".
std::vector<std::string> driverMessagesOf(const std::string& log, pid_t pid) {
  // A line missing tab-separated fields leaves who empty, so it matches no pid. Lines from other
  // processes in a shared log are skipped, and a missing log gives an empty list.
  std::vector<std::string> found;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string who, tag, msg;
    std::getline(fields, who, '\t');
    std::getline(fields, tag, '\t');
    std::getline(fields, msg);
    if (who == std::to_string(pid)) found.push_back(tag + " " + msg);
  }
  return found;
}

// Driver b comes up fully before a, and at exit a is taken down before b. Each driver's close,
// disable and free undo its open, enable and load in reverse order.
const std::vector<std::string> kWholeLife = {
    "b DRV_LOAD",  "b DRV_ENABLE",  "b DRV_OPEN", "a DRV_LOAD",  "a DRV_ENABLE",  "a DRV_OPEN",
    "a DRV_CLOSE", "a DRV_DISABLE", "a DRV_FREE", "b DRV_CLOSE", "b DRV_DISABLE", "b DRV_FREE"};

TEST(MidiDriverHost, FirstUseLoadsEveryDriverAndExitUnloadsInReverse) {
  std::string log = root() / "life.log";
  Child peer({MIDI_PEER, "count"}, {"RIG_LOOPBACK_LOG=" + log});
  ASSERT_TRUE(peer.started());
  auto line = peer.readLine();
  ASSERT_TRUE(line);
  // rfind at position 0 returning 0 means the line starts with "out ". The child's first MIDI use
  // is what loads the drivers.
  EXPECT_EQ(0, line->rfind("out ", 0));
  // Waiting for exit before reading the log ensures the exit-time messages have been written.
  EXPECT_EQ(0, peer.wait());
  EXPECT_EQ(kWholeLife, driverMessagesOf(log, peer.pid()));
}

TEST(MidiDriverHost, DriverRefusingToStartIsUndoneAndOffersNoPorts) {
  Child normal({MIDI_PEER, "count"});
  unsigned outs = 0, ins = 0;
  // A run with no refusal gives the baseline counts; each refusing run must then offer exactly one
  // output and one input fewer.
  ASSERT_EQ(2, std::sscanf(normal.readLine().value_or("").c_str(), "out %u in %u", &outs, &ins));
  ASSERT_EQ(0, normal.wait());

  const std::vector<std::string> driverA = {"a DRV_LOAD",  "a DRV_ENABLE",  "a DRV_OPEN",
                                            "a DRV_CLOSE", "a DRV_DISABLE", "a DRV_FREE"};
  // The undo sequences differ per case: a refused load gets nothing more, a refused enable gets
  // only free, and a refused open gets disable and free but no close.
  struct Case {
    const char* refuse;
    std::vector<std::string> driverB;  // what driver b is sent before driver a's life
  } cases[] = {
      {"b:DRV_LOAD", {"b DRV_LOAD"}},
      {"b:DRV_ENABLE", {"b DRV_LOAD", "b DRV_ENABLE", "b DRV_FREE"}},
      {"b:DRV_OPEN", {"b DRV_LOAD", "b DRV_ENABLE", "b DRV_OPEN", "b DRV_DISABLE", "b DRV_FREE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    // c.refuse + 2 skips "b:", giving names such as refuse-DRV_OPEN.log, so each case reads its
    // own log.
    std::string log = root() / (std::string("refuse-") + (c.refuse + 2) + ".log");
    Child peer({MIDI_PEER, "count"}, {"RIG_LOOPBACK_LOG=" + log, std::string("RIG_LOOPBACK_REFUSE=") + c.refuse});
    EXPECT_EQ("out " + std::to_string(outs - 1) + " in " + std::to_string(ins - 1), peer.readLine().value_or(""));
    EXPECT_EQ(0, peer.wait());
    std::vector<std::string> expected = c.driverB;
    expected.insert(expected.end(), driverA.begin(), driverA.end());
    EXPECT_EQ(expected, driverMessagesOf(log, peer.pid()));
  }
}

TEST(MidiDriverHost, ProcessThatNeverUsesMidiLoadsNothing) {
  std::string log = root() / "idle.log";
  Child peer({MIDI_PEER, "idle"}, {"RIG_LOOPBACK_LOG=" + log});
  EXPECT_EQ(0, peer.wait());
  // An empty list also covers a log file that was never created.
  EXPECT_TRUE(driverMessagesOf(log, peer.pid()).empty());
}

TEST(MidiDriverHost, ClientsLeftOpenAtExitAreClosedBeforeTheDriversGo) {
  std::string log = root() / "hold.log";
  Child peer({MIDI_PEER, "hold", kPortA}, {"RIG_LOOPBACK_LOG=" + log});
  // Any line besides "holding" would be output produced by a callback while the process exited.
  EXPECT_EQ((std::vector<std::string>{"holding"}), peer.readAll()) << "no callback during the exit";
  EXPECT_EQ(0, peer.wait());
  EXPECT_EQ(kWholeLife, driverMessagesOf(log, peer.pid()));
  // The input's socket went with its close.
  for (const auto& entry : std::filesystem::directory_iterator(root() / "loop"))
    EXPECT_NE(0u, entry.path().filename().string().rfind(std::to_string(peer.pid()) + "-", 0)) << entry.path();
}

TEST(MidiTwoProcesses, MessagesSentHereArriveInEveryOtherProcess) {
  Child first({MIDI_PEER, "receive", kPortA, "4", "5000"});
  Child second({MIDI_PEER, "receive", kPortA, "4", "5000"});
  // Both receivers must report ready before sending starts, or early messages could be missed.
  ASSERT_EQ("ready", first.readLine().value_or(""));
  ASSERT_EQ("ready", second.readLine().value_or(""));

  int device = -1;
  // The device is found by its name rather than a fixed index; if several match, the last one
  // wins.
  for (UINT i = 0; i < midiOutGetNumDevs(); ++i) {
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR && std::string(caps.szPname) == kPortA)
      device = static_cast<int>(i);
  }
  ASSERT_GE(device, 0);
  HMIDIOUT out = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, device, 0, 0, CALLBACK_NULL));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0x7F3C90));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0x402AB3));
  char sysex[] = {'\xF0', 0x7D, 0x10, 0x20, '\xF7'};
  MIDIHDR hdr{};
  hdr.lpData = sysex;
  hdr.dwBufferLength = sizeof(sysex);
  // The header must be prepared before midiOutLongMsg and unprepared before the buffer goes out of
  // scope.
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutPrepareHeader(out, &hdr, sizeof(hdr)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutLongMsg(out, &hdr, sizeof(hdr)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0x003C80));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutUnprepareHeader(out, &hdr, sizeof(hdr)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutClose(out));

  // Short messages print as eight zero-padded hex digits and long ones as their bytes. Both
  // receivers must see all four in send order, including the short message sent after the long
  // one.
  const std::vector<std::string> expected = {"S 007F3C90", "S 00402AB3", "L F07D1020F7", "S 00003C80"};
  EXPECT_EQ(expected, first.readAll());
  EXPECT_EQ(expected, second.readAll());
  EXPECT_EQ(0, first.wait());
  EXPECT_EQ(0, second.wait());
}

// Shared between the driver's callback and the test thread: lines is guarded by lock, and changed
// wakes the waiting test.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  HMIDIIN in = nullptr;

  // Only MIM_DATA and long data with recorded bytes produce a line; a long-data notice with no
  // bytes is dropped. text holds the longest possible line, "L 4294967295 bytes".
  static void CALLBACK callback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    auto* self = reinterpret_cast<Inbox*>(instance);
    char text[32];
    if (msg == MIM_DATA)
      std::snprintf(text, sizeof(text), "S %08X", unsigned(p1));
    else if (msg == MIM_LONGDATA && reinterpret_cast<MIDIHDR*>(p1)->dwBytesRecorded)
      std::snprintf(text, sizeof(text), "L %u bytes", unsigned(reinterpret_cast<MIDIHDR*>(p1)->dwBytesRecorded));
    else
      return;
    std::lock_guard g(self->lock);
    self->lines.push_back(text);
    self->changed.notify_all();
  }
};

TEST(MidiTwoProcesses, MessagesSentByAnotherProcessArriveHere) {
  Inbox inbox;
  // The instance value carries the Inbox pointer back to the static callback.
  ASSERT_EQ(MMSYSERR_NOERROR, midiInOpen(&inbox.in, 1, reinterpret_cast<DWORD_PTR>(&Inbox::callback),
                                         reinterpret_cast<DWORD_PTR>(&inbox), CALLBACK_FUNCTION));
  // One 64-byte buffer is queued before midiInStart so the incoming long message has somewhere to
  // land.
  char data[64];
  MIDIHDR hdr{};
  hdr.lpData = data;
  hdr.dwBufferLength = sizeof(data);
  ASSERT_EQ(MMSYSERR_NOERROR, midiInPrepareHeader(inbox.in, &hdr, sizeof(hdr)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInAddBuffer(inbox.in, &hdr, sizeof(hdr)));
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(inbox.in));

  Child sender({MIDI_PEER, "send", kPortA, "00643E90", "L:F07E7F0601F7", "F8"});
  EXPECT_EQ("sent", sender.readLine().value_or(""));
  EXPECT_EQ(0, sender.wait());
  {
    std::unique_lock g(inbox.lock);
    // The wait ends after three lines or three seconds; the check below runs either way, so a
    // timeout shows up as a mismatch.
    inbox.changed.wait_for(g, std::chrono::seconds(3), [&] { return inbox.lines.size() >= 3; });
    // The sender's "F8" argument arrives as a short message, which the callback prints as "S
    // 000000F8".
    EXPECT_EQ((std::vector<std::string>{"S 00643E90", "L 6 bytes", "S 000000F8"}), inbox.lines);
  }
  // The callback only reports the byte count, so the bytes themselves are checked in the buffer.
  EXPECT_EQ(0, std::memcmp(data, "\xF0\x7E\x7F\x06\x01\xF7", 6));
  // The reset returns the queued buffer so that unprepare and close can follow.
  midiInReset(inbox.in);
  midiInUnprepareHeader(inbox.in, &hdr, sizeof(hdr));
  EXPECT_EQ(MMSYSERR_NOERROR, midiInClose(inbox.in));
}

}  // namespace
}  // namespace miditest
