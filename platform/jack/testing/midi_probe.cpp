// jack-midi-probe: a JACK client for tests of whole programs. It records the MIDI that
// reaches its input "<name>:rec" and prints each message as a line of hexadecimal
// bytes; with --from it connects that port to its input as soon as the port appears.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/jack/testing/jackprobe.h"

namespace {

constexpr const char* kHelp =
    "Usage: jack-midi-probe [--name CLIENT] [--from PORT]\n"
    "\n"
    "Records the MIDI that reaches the JACK input \"CLIENT:rec\" (CLIENT defaults to\n"
    "\"midi-probe\") and prints each message on standard output as \"midi\" and its\n"
    "bytes in hexadecimal, one message a line. With --from it waits for the JACK port\n"
    "PORT (a full name, \"client:port\") to appear and connects it to its input, saying\n"
    "\"connected PORT\". It needs a running server (JACK_DEFAULT_SERVER names it) and\n"
    "ends on SIGINT or SIGTERM.\n";

// Set by the signal handler and read by the main loop; being atomic keeps the handler's write
// visible to the loop.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  std::string name = "midi-probe", from;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Each flag needs a non-empty value after it, so "--from" as the last argument, or followed by
    // "", falls through to the unknown-argument error and exit status 2.
    if ((a == "--name" || a == "--from") && i + 1 < argc && argv[i + 1][0] != '\0') {
      (a == "--name" ? name : from) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "jack-midi-probe: unknown argument '%s' (see --help)\n", a.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The client is opened with its exact name, so the printed "<name>:rec" is the port's real full
  // name; the client is closed when probe goes out of scope.
  rigjack::testing::Probe probe(name);
  if (!probe.ok()) {
    std::fprintf(stderr, "jack-midi-probe: cannot open the JACK client \"%s\"\n", name.c_str());
    return 1;
  }
  std::printf("jack-midi-probe: recording at %s\n", probe.recPort().c_str());
  // Flushed at once so that a program reading standard output through a pipe sees this line before
  // any MIDI arrives.
  std::fflush(stdout);
  // Without --from there is nothing to connect.
  bool connected = from.empty();
  std::size_t printed = 0;
  while (!g_stop.load()) {
    // The port is looked up first so that a connect is only tried once the port exists, and a
    // failed connect is tried again on the next pass.
    if (!connected && jack_port_by_name(probe.client(), from.c_str()) && probe.connect(from, probe.recPort())) {
      connected = true;
      std::printf("jack-midi-probe: connected %s\n", from.c_str());
    }
    // take answers every event recorded since the start, not only new ones, so printed counts
    // those already written and only the rest are printed.
    const auto events = probe.take();
    for (; printed < events.size(); ++printed) {
      std::fputs("midi", stdout);
      for (unsigned char b : events[printed]) std::printf(" %02x", b);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
