// A JACK server's MIDI ports through the MIDI client functions: listed with names that
// say they are JACK's, read and written like any port, and gone with the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <jack/midiport.h>

#include "platform/jack/testing/jackprobe.h"
#include "platform/jack/testing/jackserver.h"
#include "platform/midi/mmsystem.h"

namespace {

using rigjack::testing::kPatience;
using rigjack::testing::PrivateServer;
using rigjack::testing::Probe;

int findDevice(bool input, const std::string& name) {
  UINT n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    if (input) {
      MIDIINCAPSA caps{};
      if (midiInGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname) return int(i);
    } else {
      MIDIOUTCAPSA caps{};
      if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && name == caps.szPname) return int(i);
    }
  }
  return -1;
}

// Waits until the port list (kept for half a second) shows `name`.
int awaitDevice(bool input, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    int d = findDevice(input, name);
    if (d >= 0 || std::chrono::steady_clock::now() > until) return d;
    usleep(50000);
  }
}

// Waits until the port list no longer shows `name`; answers its index if it stays.
int awaitDeviceGone(bool input, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    int d = findDevice(input, name);
    if (d < 0 || std::chrono::steady_clock::now() > until) return d;
    usleep(50000);
  }
}

struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<DWORD> shorts;
  std::vector<std::vector<unsigned char>> longs;

  static void CALLBACK callback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    auto* self = reinterpret_cast<Received*>(instance);
    std::lock_guard g(self->lock);
    if (msg == MIM_DATA) self->shorts.push_back(DWORD(p1));
    if (msg == MIM_LONGDATA) {
      auto* h = reinterpret_cast<MIDIHDR*>(p1);
      self->longs.emplace_back(h->lpData, h->lpData + h->dwBytesRecorded);
    }
    self->changed.notify_all();
  }
  bool await(size_t shortCount, size_t longCount) {
    std::unique_lock g(lock);
    return changed.wait_for(g, kPatience,
                            [&] { return shorts.size() >= shortCount && longs.size() >= longCount; });
  }
};

// A JACK client whose every cycle takes `ms` milliseconds, with a MIDI output "slow:out"
// that stays empty. A client connected after it runs late in each cycle, as on a
// loaded server: a connection the server takes meanwhile runs only from the next
// cycle, and what that client plays in this one goes by the old connections.
class SlowClient {
 public:
  explicit SlowClient(int ms) : ms_(ms) {
    client_ = rigjack::openClient("slow", true);
    if (!client_) return;
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &SlowClient::process, this);
    if (!out_ || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~SlowClient() {
    if (client_) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* slow = static_cast<SlowClient*>(self);
    jack_midi_clear_buffer(jack_port_get_buffer(slow->out_, frames));
    usleep(static_cast<useconds_t>(slow->ms_) * 1000);
    return 0;
  }
  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  int ms_;
};

class JackPorts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << "jackd did not start"; }
  PrivateServer server;
};

TEST_F(JackPorts, AJackProgramsPortsAreListedAndReadable) {
  Probe probe("probe-in");
  ASSERT_TRUE(probe.ok());
  int device = awaitDevice(true, "JACK probe-in:play");
  ASSERT_GE(device, 0) << "the probe's output is not listed as an input";
  EXPECT_GE(awaitDevice(false, "JACK probe-in:rec"), 0);

  Received got;
  HMIDIIN in = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, midiInOpen(&in, UINT(device), reinterpret_cast<DWORD_PTR>(&Received::callback),
                                         reinterpret_cast<DWORD_PTR>(&got), CALLBACK_FUNCTION));
  // A system exclusive message longer than one buffer continues in the next.
  std::vector<char> data(2 * 1024);
  MIDIHDR headers[2]{};
  for (int i = 0; i < 2; ++i) {
    headers[i].lpData = data.data() + i * 1024;
    headers[i].dwBufferLength = 1024;
    ASSERT_EQ(MMSYSERR_NOERROR, midiInPrepareHeader(in, &headers[i], sizeof(MIDIHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, midiInAddBuffer(in, &headers[i], sizeof(MIDIHDR)));
  }
  ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(in));
  std::vector<unsigned char> sysex(1500);
  for (size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<unsigned char>(i % 128);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  probe.play({0x90, 0x3C, 0x7F});
  probe.play(sysex);
  probe.play({0xB0, 0x07, 0x40});
  ASSERT_TRUE(got.await(2, 2));
  EXPECT_EQ((std::vector<DWORD>{0x7F3C90, 0x4007B0}), got.shorts);
  std::vector<unsigned char> joined = got.longs[0];
  joined.insert(joined.end(), got.longs[1].begin(), got.longs[1].end());
  EXPECT_EQ(1024u, got.longs[0].size());
  EXPECT_EQ(sysex, joined);

  midiInStop(in);
  midiInReset(in);
  for (MIDIHDR& h : headers) midiInUnprepareHeader(in, &h, sizeof(MIDIHDR));
  EXPECT_EQ(MMSYSERR_NOERROR, midiInClose(in));
}

TEST_F(JackPorts, WhatIsSentReachesTheJackProgramInOrder) {
  Probe probe("probe-out");
  ASSERT_TRUE(probe.ok());
  int device = awaitDevice(false, "JACK probe-out:rec");
  ASSERT_GE(device, 0);
  HMIDIOUT out = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, UINT(device), 0, 0, CALLBACK_NULL));
  std::vector<char> sysex(20000);
  for (size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<char>(i % 128);
  sysex.front() = char(0xF0);
  sysex.back() = char(0xF7);
  MIDIHDR h{};
  h.lpData = sysex.data();
  h.dwBufferLength = DWORD(sysex.size());
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0x7F3C90));
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0x003C));  // running status: note 60 off
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutPrepareHeader(out, &h, sizeof h));
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutLongMsg(out, &h, sizeof h));
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0xF8));
  auto got = probe.messages(4);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ((std::vector<unsigned char>{0x90, 0x3C, 0x7F}), got[0]);
  EXPECT_EQ((std::vector<unsigned char>{0x90, 0x3C, 0x00}), got[1]);
  EXPECT_EQ(std::vector<unsigned char>(sysex.begin(), sysex.end()), got[2]);
  EXPECT_EQ((std::vector<unsigned char>{0xF8}), got[3]);
  midiOutUnprepareHeader(out, &h, sizeof h);
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutClose(out));
}

TEST_F(JackPorts, PortsGoWithTheServerAndAnOpenPortFailsCleanly) {
  Probe* probe = new Probe("probe-gone");
  ASSERT_TRUE(probe->ok());
  int device = awaitDevice(false, "JACK probe-gone:rec");
  ASSERT_GE(device, 0);
  HMIDIOUT out = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, UINT(device), 0, 0, CALLBACK_NULL));
  server.stop();
  // Sends fail once the port has noticed; nothing hangs or crashes.
  MMRESULT r = MMSYSERR_NOERROR;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (r == MMSYSERR_NOERROR && std::chrono::steady_clock::now() < until) {
    r = midiOutShortMsg(out, 0x7F3C90);
    usleep(20000);
  }
  EXPECT_EQ(MIDIERR_NODEVICE, r);
  EXPECT_EQ(MMSYSERR_NOERROR, midiOutClose(out));
  delete probe;
  EXPECT_EQ(-1, awaitDeviceGone(false, "JACK probe-gone:rec"));
}

// A port is open only once the server runs its connection: what is sent the moment
// an output is open, and what a JACK program plays the moment an input is open,
// arrives, even where that program runs late in the server's cycles.
TEST_F(JackPorts, WhatIsSentAsSoonAsAPortIsOpenArrives) {
  SlowClient slow(40);
  ASSERT_TRUE(slow.ok());
  Probe probe("probe-now");
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(probe.connect("slow:out", probe.recPort()));  // the probe runs after the slow client
  const int outDevice = awaitDevice(false, "JACK probe-now:rec");
  const int inDevice = awaitDevice(true, "JACK probe-now:play");
  ASSERT_GE(outDevice, 0);
  ASSERT_GE(inDevice, 0);
  for (int round = 0; round < 5; ++round) {
    const auto note = static_cast<unsigned char>(60 + round);
    HMIDIOUT out = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, midiOutOpen(&out, UINT(outDevice), 0, 0, CALLBACK_NULL));
    EXPECT_EQ(MMSYSERR_NOERROR, midiOutShortMsg(out, 0x7F0090u | DWORD(note) << 8));
    auto got = probe.messages(size_t(round) + 1);
    ASSERT_EQ(size_t(round) + 1, got.size()) << "round " << round << ": the note sent at once was lost";
    EXPECT_EQ((std::vector<unsigned char>{0x90, note, 0x7F}), got.back());
    EXPECT_EQ(MMSYSERR_NOERROR, midiOutClose(out));

    Received received;
    HMIDIIN in = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, midiInOpen(&in, UINT(inDevice), reinterpret_cast<DWORD_PTR>(&Received::callback),
                                           reinterpret_cast<DWORD_PTR>(&received), CALLBACK_FUNCTION));
    ASSERT_EQ(MMSYSERR_NOERROR, midiInStart(in));
    probe.play({0xB0, 0x07, note});
    ASSERT_TRUE(received.await(1, 0)) << "round " << round << ": the controller played at once was lost";
    EXPECT_EQ(std::vector<DWORD>{0x0007B0u | DWORD(note) << 16}, received.shorts);
    midiInStop(in);
    EXPECT_EQ(MMSYSERR_NOERROR, midiInClose(in));
  }
}

}  // namespace
