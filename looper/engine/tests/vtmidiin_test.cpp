/*
 * Tests vtmidiin against a scripted MIDI backend: each test installs a ScriptedMidi holding a port
 * list and failure switches, builds a vtmidiin, calls init() to list ports, then openPort() and
 * poll(). The order matters: install before init, init before openPort, and enabled set before
 * poll sorts messages. Results are read from the listed port names, the backend's opened index,
 * captured stdout, and the message boxes that the RigFolder fixture logs to boxLog_ and returns
 * through boxes().
 */
#include "looper/engine/vtmidiin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"

namespace {

using MidiIn = RigFolder;
using Polled = vtmidiin::Polled;

// Ports keep the backend's order, and opening index 1 picks the second name, "Cable 2". That name
// is printed, the backend records 1 as opened, and its ignoredAll flag is set.
TEST_F(MidiIn, ListsPortsInOrderAndOpensTheChosenOne) {
  ScriptedMidi midi;
  midi.ports = {"Cable 1", "Cable 2", "Keys"};
  midi.install();
  vtmidiin in(nullptr);
  in.init();
  EXPECT_EQ(in.portNames, midi.ports);
  ::testing::internal::CaptureStdout();
  in.openPort(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "vtmidiin::init() opened 'Cable 2'\n");
  EXPECT_TRUE(in.isOpen());
  EXPECT_EQ(midi.opened, 1);
  EXPECT_TRUE(midi.ignoredAll);
}

// A stored port that is gone leaves the input unopened and the user is told; -1, the
// dialog's "no port", stays quiet.
TEST_F(MidiIn, IndexNamingNoPortLeavesTheInputUnopenedAndSaysSo) {
  // -1 lies below every index, 2 is one past the last of two ports, and 99 is far past it. Each
  // round removes the box log first, so boxes() holds only that round's messages.
  for (int index : {-1, 2, 99}) {
    std::filesystem::remove(boxLog_);
    ScriptedMidi midi;
    midi.ports = {"a", "b"};
    midi.install();
    vtmidiin in(nullptr);
    in.init();
    in.openPort(index);
    EXPECT_FALSE(in.isOpen()) << index;
    // The backend's opened index stays -1: no open was asked of it.
    EXPECT_EQ(midi.opened, -1) << index;
    if (index < 0) {
      EXPECT_TRUE(boxes().empty());
    } else {
      ASSERT_EQ(boxes().size(), 1u) << index;
      // The box names the index and the count of listed ports; with ports {"a", "b"} and index 2
      // it reads "port 2 ... (2 ports are listed)".
      EXPECT_EQ(boxes()[0], "Vantor message\tThe MIDI input port " + std::to_string(index) +
                                " stored in 'vantor.ini' is not there (2 ports are listed), so "
                                "the looper runs without MIDI control; the keyboard still works.");
    }
  }
}

// With no ports, index 0 is out of range too. poll() on an unopened input reports Nothing, not
// Dropped.
TEST_F(MidiIn, NoPortsOpensNothing) {
  ScriptedMidi midi;
  midi.install();
  vtmidiin in(nullptr);
  in.init();
  EXPECT_TRUE(in.portNames.empty());
  in.openPort(0);
  EXPECT_FALSE(in.isOpen());
  EXPECT_EQ(in.poll(), Polled::Nothing);
}

TEST_F(MidiIn, HostWithoutMidiSystemHasNoPortsAndSaysSo) {
  // Skipped where the ALSA sequencer device exists. Clearing the factory drops the scripted
  // backend, so init meets the host's own MIDI system.
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this host has a sequencer";
  midiin::setFactory(nullptr);
  vtmidiin in(nullptr);
  ::testing::internal::CaptureStdout();
  in.init();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("vtmidiin::init() no MIDI system"), std::string::npos) << out;
  EXPECT_TRUE(in.portNames.empty());
  // A missing MIDI system is only printed; no box is shown.
  EXPECT_TRUE(boxes().empty());
}

// Each case breaks the backend differently: the first fails client creation with an error text,
// the second fails the name lookup of port 1. In both, init must box the error and exit with code
// 1. EXPECT_EXIT runs the block in a child process, and std::_Exit(5) there turns an init that
// returns into a mismatch. The box log is a file, so the parent reads what the child wrote.
TEST_F(MidiIn, MidiErrorWhileListingIsFatal) {
  struct Case { std::string createError; int failName; std::string box; };
  const Case cases[] = {
      {"no memory for the client", -1, "error\tvtmidiin::init() ERROR no memory for the client"},
      {"", 1, "error\tvtmidiin::init() ERROR name lookup failed"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(boxLog_);
    ScriptedMidi midi;
    midi.ports = {"a", "b"};
    midi.failOnCreate = c.createError;
    midi.failOnName = c.failName;
    midi.install();
    EXPECT_EXIT(
        {
          vtmidiin in(nullptr);
          in.init();
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(boxes(), (std::vector<std::string>{c.box}));
  }
}

// All messages are queued before any poll. Each poll must take exactly one of them, whatever its
// verdict, which the waiting count checks.
TEST_F(MidiIn, PollTakesOneMessageAndSortsIt) {
  struct Case { std::vector<unsigned char> msg; Polled expected; };
  const Case cases[] = {
      {{0x90, 60, 127}, Polled::Note},
      {{0x90, 60, 0}, Polled::Note},        // a release
      {{0xB0, 12, 64}, Polled::Controller},
      {{0x80, 60, 0}, Polled::Dropped},     // note-off
      {{0x91, 60, 127}, Polled::Dropped},   // MIDI channel 2
      {{0xB1, 12, 64}, Polled::Dropped},
      {{0xC0, 5}, Polled::Dropped},
      {{0x90, 60, 127, 0}, Polled::Dropped},
      {{0xF8}, Polled::Dropped},
      // Data bytes are 7 bits: one that is not marks a broken message.
      {{0x90, 0xBC, 127}, Polled::Dropped},
      {{0x90, 80, 0xFF}, Polled::Dropped},
      {{0xB0, 0x87, 64}, Polled::Dropped},
      {{0xB0, 7, 0xFF}, Polled::Dropped},
      {{0xB0, 7, 0x80}, Polled::Dropped},
      {{0x90, 127, 127}, Polled::Note},
      {{0xB0, 127, 127}, Polled::Controller},
  };
  ScriptedMidi midi;
  midi.ports = {"p"};
  midi.install();
  vtmidiin in(nullptr);
  in.init();
  in.openPort(0);
  // Without this, every message is Dropped; the last test shows this.
  in.enabled = 1;
  for (const Case& c : cases) midi.push(c.msg);
  for (const Case& c : cases) {
    const size_t before = midi.waiting();
    EXPECT_EQ(in.poll(), c.expected) << int(c.msg[0]);
    EXPECT_EQ(midi.waiting(), before - 1);
  }
  // With the queue empty, poll reports Nothing.
  EXPECT_EQ(in.poll(), Polled::Nothing);
}

// Before enabling, the first note is still taken off the queue but Dropped. The next poll then
// returns Note for the second note, which shows the first was consumed.
TEST_F(MidiIn, NothingIsHandledBeforeTheInputIsEnabled) {
  ScriptedMidi midi;
  midi.ports = {"p"};
  midi.install();
  vtmidiin in(nullptr);
  in.init();
  in.openPort(0);
  midi.push({0x90, 60, 127});
  midi.push({0x90, 61, 127});
  EXPECT_EQ(in.poll(), Polled::Dropped);
  in.enabled = 1;
  EXPECT_EQ(in.poll(), Polled::Note);
}

}  // namespace
