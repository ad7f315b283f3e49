// The rig in a JACK server, measured on a private dummy server:
//
//   bench_jack latency [--messages N]         cable -> JACK MIDI through tandixnt-jack
//   bench_jack xruns --period F [--seconds S] the audio library's JACK output
//
// latency: the cable installed in a private registry, the mirror in its own process,
// notes sent into cable port 1 every 5 ms; prints the time from the send to the JACK
// process callback that carries the note (median, p99, maximum), at a 256-frame period.
// xruns: a looping sound played to the JACK output for S seconds (default 60) at a
// period of F frames; prints the server's xruns and the output's short periods.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/jack/testing/jackserver.h"
#include "platform/midi/mmsystem.h"
#include "platform/registry/registry.h"

// Passed to posix_spawn so the mirror inherits RIG_REGISTRY_DIR and RIG_RUNTIME_DIR set by
// privateCable.
extern char** environ;

namespace {

// Printed to stdout for --help, and to stderr with exit code 2 when no command is given.
constexpr const char* kHelp =
    "Usage: bench_jack latency [--messages N]\n"
    "       bench_jack xruns --period FRAMES [--seconds S]\n"
    "Measures the rig in a private dummy JACK server (see the source's head comment).\n";

// CLOCK_MONOTONIC is read both by the sending thread and by the JACK process callback, so their
// stamps can be subtracted.
std::uint64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// Takes a copy to sort and picks the nearest rank by rounding: with 2000 values and p = 0.99 the
// index is 1979.01 + 0.5 truncated to 1979; p = 1.0 gives the maximum and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// ---- latency ----------------------------------------------------------------------------

constexpr unsigned kMaxMessages = 16384;
// Send and arrival stamps indexed by message number; atomics because the JACK callback thread
// writes arrivals while main reads them. An arrival left at 0 marks a lost note.
std::atomic<std::uint64_t> g_sent[kMaxMessages];
std::atomic<std::uint64_t> g_arrived[kMaxMessages];
jack_port_t* g_in = nullptr;

// Takes one timestamp at the start of the callback, so every event in a period shares it and the
// figure runs to the callback, not to the event's frame offset. The index is rebuilt from the two
// data bytes as low 7 bits plus high 7 bits shifted by 7, the inverse of the encoding used when
// sending; events not exactly 3 bytes long are skipped.
int recordArrivals(jack_nframes_t frames, void*) {
  const std::uint64_t now = nowNs();
  void* buf = jack_port_get_buffer(g_in, frames);
  for (std::uint32_t i = 0, n = jack_midi_get_event_count(buf); i < n; ++i) {
    jack_midi_event_t ev;
    if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size != 3) continue;
    unsigned index = unsigned(ev.buffer[1]) | unsigned(ev.buffer[2]) << 7;
    if (index < kMaxMessages) g_arrived[index] = now;
  }
  return 0;
}

// Points the registry and the runtime folder into root, the runtime folder being owner-only, and
// registers CABLE_LIBRARY as the "midi" driver, so midiOutOpen device 0 later opens the cable's
// port 1. It must run before the server and the mirror are started so they see these variables.
void privateCable(const std::string& root) {
  std::filesystem::create_directories(root + "/run");
  chmod((root + "/run").c_str(), 0700);
  setenv("RIG_REGISTRY_DIR", (root + "/registry").c_str(), 1);
  setenv("RIG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  std::string lib = CABLE_LIBRARY;
  // The length includes the terminating NUL, as REG_SZ data carries it.
  RegSetValueExA(key, "midi", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()), DWORD(lib.size() + 1));
  RegCloseKey(key);
}

int latency(unsigned messages) {
  messages = std::min(messages, kMaxMessages);
  std::string root = (std::filesystem::temp_directory_path() / ("rig-jack-bench-" + std::to_string(getpid()))).string();
  privateCable(root);
  rigjack::testing::PrivateServer server(48000, 256);
  if (!server.ok()) {
    std::fprintf(stderr, "bench_jack: jackd did not start\n");
    return 1;
  }
  pid_t mirror = -1;
  char* args[] = {const_cast<char*>(MIRROR_PROGRAM), const_cast<char*>("--name"), const_cast<char*>("benchmirror"),
                  nullptr};
  posix_spawn(&mirror, MIRROR_PROGRAM, nullptr, nullptr, args, environ);
  jack_client_t* client = rigjack::openClient("benchrec", true);
  g_in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client, recordArrivals, nullptr);
  jack_activate(client);
  // Retries for up to 200 rounds of 50 ms, 10 s in all, since the mirror's port exists only after
  // its process has registered it.
  for (int k = 0; k < 200 && jack_connect(client, "benchmirror:port 1 out", "benchrec:in") != 0; ++k) usleep(50000);
  // The first notes must not fall into the cycles before the server runs the connection.
  rigjack::awaitConnection(g_in, "benchmirror:port 1 out", std::chrono::seconds(10));
  HMIDIOUT out = nullptr;
  if (midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "bench_jack: cannot open the cable's port 1\n");
    return 1;
  }
  // Message i is a note-on with i & 0x7F as first data byte and (i >> 7) & 0x7F as second: i = 300
  // sends 44 and 2, decoded back as 44 | 2 << 7 = 300. The clamp to 16384 keeps i within those 14
  // bits, and the send stamp is stored before sending.
  for (unsigned i = 0; i < messages; ++i) {
    g_sent[i] = nowNs();
    midiOutShortMsg(out, 0x90u | (i & 0x7F) << 8 | ((i >> 7) & 0x7F) << 16);
    usleep(5000);
  }
  // Leaves 200 ms for the last notes to come through before reading the stamps.
  usleep(200000);
  std::vector<double> ms;
  for (unsigned i = 0; i < messages; ++i)
    if (g_arrived[i].load() >= g_sent[i].load()) ms.push_back(double(g_arrived[i] - g_sent[i]) / 1e6);
  midiOutClose(out);
  jack_client_close(client);
  kill(mirror, SIGTERM);
  waitpid(mirror, nullptr, 0);
  std::filesystem::remove_all(root);
  std::printf("cable -> JACK MIDI through tandixnt-jack, 48000 Hz, 256-frame period (5.33 ms)\n");
  std::printf("  %zu of %u notes arrived; send -> process callback carrying it: median %.2f ms, p99 %.2f ms, max %.2f "
              "ms\n",
              ms.size(), messages, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  std::printf("  (the note then sits at frame 0 of that period: add one period for it to be played out)\n");
  // Fails when even one note was lost.
  return ms.size() == messages ? 0 : 1;
}

// ---- xruns -------------------------------------------------------------------------------

std::atomic<unsigned> g_xruns{0};
int countXrun(void*) {
  g_xruns.fetch_add(1);
  return 0;
}

// Runs the server at 44100 Hz with the requested period; the watcher client only counts xruns the
// server reports.
int xruns(unsigned period, unsigned seconds) {
  rigjack::testing::PrivateServer server(44100, int(period));
  if (!server.ok()) {
    std::fprintf(stderr, "bench_jack: jackd did not start\n");
    return 1;
  }
  jack_client_t* watcher = rigjack::openClient("xrunwatch", true);
  jack_set_xrun_callback(watcher, countXrun, nullptr);
  jack_activate(watcher);

  std::string dir = (std::filesystem::temp_directory_path() / ("rig-jack-xruns-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string wav = dir + "/tone.wav";
  {
    // One second of a 440 Hz tone, 16-bit stereo.
    std::vector<std::int16_t> pcm(44100 * 2);
    for (int i = 0; i < 44100; ++i)
      pcm[2 * i] = pcm[2 * i + 1] = std::int16_t(8000 * std::sin(2 * 3.14159265358979 * 440 * i / 44100.0));
    FILE* f = std::fopen(wav.c_str(), "wb");
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // RIFF size is 36 header bytes after it plus the data: 36 + 176400.
    u32(36 + std::uint32_t(pcm.size() * 2));
    std::fwrite("WAVEfmt ", 1, 8, f);
    // fmt chunk: 16 bytes long, PCM format 1, 2 channels, 44100 Hz, 176400 bytes a second, 4 bytes
    // a frame, 16 bits a sample.
    u32(16), u16(1), u16(2), u32(44100), u32(44100 * 4), u16(4), u16(16);
    std::fwrite("data", 1, 4, f);
    u32(std::uint32_t(pcm.size() * 2));
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
  }
  using namespace rigaudio;
  System* sys = nullptr;
  System::create(&sys);
  int count = 0, jack = -1;
  sys->getNumDrivers(&count);
  // The last driver whose name starts with "JACK" is chosen; none leaves jack at -1, reported by
  // the check after init.
  for (int i = 0; i < count; ++i) {
    char name[256] = {};
    sys->getDriverName(i, name, sizeof name);
    if (std::strncmp(name, "JACK", 4) == 0) jack = i;
  }
  sys->setDriver(jack);
  sys->setOutput(Output::Device);
  sys->setDSPBufferSize(1024, 4);
  if (jack < 0 || sys->init(8) != Result::Ok) {
    std::fprintf(stderr, "bench_jack: the JACK output did not open\n");
    return 1;
  }
  Sound* snd = nullptr;
  sys->createSound(wav.c_str(), kModeLoopNormal, &snd);
  Channel ch;
  sys->playSound(snd, false, &ch);
  // Both baselines are taken once playback has started, so only what happens from here on is
  // reported.
  unsigned startXruns = g_xruns.load();
  Stats before{};
  sys->getStats(&before);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // update is called every 10 ms for the whole run.
    sys->update();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stats after{};
  sys->getStats(&after);
  sys->release();
  jack_client_close(watcher);
  std::filesystem::remove_all(dir);
  std::printf("JACK output, 44100 Hz, %u-frame period, %u s: %u server xruns, %llu short periods of the output\n",
              period, seconds, g_xruns.load() - startXruns,
              static_cast<unsigned long long>(after.underruns - before.underruns));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty() || a[0] == "-h" || a[0] == "--help") {
    std::fputs(kHelp, a.empty() ? stderr : stdout);
    return a.empty() ? 2 : 0;
  }
  // Searches the words after the command for name and returns the word after it as a number; a
  // missing value gives the fallback, and a non-numeric value gives 0, which the period check
  // rejects.
  auto option = [&](const char* name, unsigned fallback) {
    for (std::size_t i = 1; i + 1 < a.size(); ++i)
      if (a[i] == name) return unsigned(std::strtoul(a[i + 1].c_str(), nullptr, 10));
    return fallback;
  };
  if (a[0] == "latency") return latency(option("--messages", 2000));
  if (a[0] == "xruns") {
    unsigned period = option("--period", 0);
    if (period < 16 || period > 8192) {
      std::fprintf(stderr, "bench_jack: xruns needs --period FRAMES (16 to 8192)\n");
      return 2;
    }
    return xruns(period, option("--seconds", 60));
  }
  std::fprintf(stderr, "bench_jack: unknown command '%s'\n%s", a[0].c_str(), kHelp);
  return 2;
}
