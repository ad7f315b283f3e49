// Speed of the MIDI services over the loopback test driver: the client call alone, a
// message to an input in the same process, and a message to another process and back.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/midi/drivers.h"
#include "platform/midi/mmsystem.h"
#include "platform/midi/tests/support.h"

namespace {

miditest::TempDir* g_root = nullptr;
constexpr const char* kPortA = "Loopback Port 1";
constexpr const char* kPortB = "Second Port 1";

UINT device(bool input, const char* name) {
  UINT n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    char pname[MAXPNAMELEN] = {};
    if (input) {
      MIDIINCAPSA caps{};
      midiInGetDevCapsA(i, &caps, sizeof(caps));
      std::memcpy(pname, caps.szPname, sizeof(pname));
    } else {
      MIDIOUTCAPSA caps{};
      midiOutGetDevCapsA(i, &caps, sizeof(caps));
      std::memcpy(pname, caps.szPname, sizeof(pname));
    }
    if (std::strcmp(pname, name) == 0) return i;
  }
  std::fprintf(stderr, "no device %s\n", name);
  std::exit(1);
}

// Counts arrivals; the waiting side sleeps on the counter (futex), as a real reader's
// thread would on its event.
struct Arrivals {
  std::atomic<std::uint32_t> count{0};
  static void CALLBACK callback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (msg != MIM_DATA) return;
    auto* self = reinterpret_cast<Arrivals*>(instance);
    self->count.fetch_add(1);
    self->count.notify_all();
  }
  void waitPast(std::uint32_t seen) {
    while (count.load() == seen) count.wait(seen);
  }
};

struct Input {
  Arrivals arrivals;
  HMIDIIN in = nullptr;
  explicit Input(const char* name) {
    midiInOpen(&in, device(true, name), reinterpret_cast<DWORD_PTR>(&Arrivals::callback),
               reinterpret_cast<DWORD_PTR>(&arrivals), CALLBACK_FUNCTION);
    midiInStart(in);
  }
  ~Input() {
    midiInReset(in);
    midiInClose(in);
  }
};

struct Output {
  HMIDIOUT out = nullptr;
  explicit Output(const char* name) { midiOutOpen(&out, device(false, name), 0, 0, CALLBACK_NULL); }
  ~Output() { midiOutClose(out); }
};

// The client function and the driver's send with no reader on the port.
void BM_ShortMessageNoReader(benchmark::State& state) {
  Output out(kPortB);
  for (auto _ : state) benchmark::DoNotOptimize(midiOutShortMsg(out.out, 0x7F3C90));
}
BENCHMARK(BM_ShortMessageNoReader);

// Output to input of one port in the same process: send, then wait for the callback.
void BM_ShortMessageSameProcess(benchmark::State& state) {
  Input in(kPortA);
  Output out(kPortA);
  for (auto _ : state) {
    std::uint32_t seen = in.arrivals.count.load();
    midiOutShortMsg(out.out, 0x7F3C90);
    in.arrivals.waitPast(seen);
  }
}
BENCHMARK(BM_ShortMessageSameProcess)->UseRealTime();

// Out on port A to another process, which sends it back on port B: two hand-overs
// between processes per iteration.
void BM_ShortMessageRoundTripTwoProcesses(benchmark::State& state) {
  Input in(kPortB);
  miditest::Child peer({MIDI_PEER, "echo", kPortA, kPortB});
  if (peer.readLine().value_or("") != "ready") {
    state.SkipWithError("the echo process did not start");
    return;
  }
  Output out(kPortA);
  for (auto _ : state) {
    std::uint32_t seen = in.arrivals.count.load();
    midiOutShortMsg(out.out, 0x7F3C90);
    in.arrivals.waitPast(seen);
  }
  midiOutShortMsg(out.out, 0xFF);  // ends the echo
  peer.wait();
}
BENCHMARK(BM_ShortMessageRoundTripTwoProcesses)->UseRealTime();

// What a program does to find a port by name: count and ask every device.
void BM_FindDeviceByName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(device(false, kPortA));
}
BENCHMARK(BM_FindDeviceByName);

}  // namespace

int main(int argc, char** argv) {
  // A private registry with the two loopback drivers, and private loopback folders.
  g_root = new miditest::TempDir;
  ::mkdir((*g_root / "loop").c_str(), 0700);
  ::setenv("RIG_REGISTRY_DIR", (*g_root / "registry").c_str(), 1);
  ::setenv("RIG_LOOPBACK_DIR", (*g_root / "loop").c_str(), 1);
  for (const char* library : {LOOPBACK_A, LOOPBACK_B}) {
    midi::DriverCommandResult r = midi::installDriver(library);
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.message.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_root;
  return 0;
}
