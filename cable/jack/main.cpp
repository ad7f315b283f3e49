// tandixnt-jack: the cable's ports as JACK MIDI ports, so that any JACK (or PipeWire)
// program can read what the rig's programs send to the cable, and play into it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cable/jack/mirror.h"

namespace {

// Printed for -h or --help, which then exit with status 0.
constexpr const char* kHelp =
    "Usage: tandixnt-jack [--name CLIENT]\n"
    "\n"
    "Mirrors the virtual MIDI cable's ports into a running JACK server. For each cable\n"
    "port p the JACK client (named CLIENT, default \"tandixnt\") has a MIDI output\n"
    "\"port p out\", carrying what programs send to cable port p, and a MIDI input\n"
    "\"port p in\", whose messages are sent into cable port p. Short messages and system\n"
    "exclusive messages of any length (up to 512 KiB) pass in order. What the mirror\n"
    "sends into the cable is not sent back out to JACK, so it makes no loop of its own.\n"
    "\n"
    "Without a JACK server it waits for one; when the server goes away it waits for it\n"
    "to come back and mirrors again. The cable must be installed (miditool install).\n"
    "Ends on Ctrl-C or SIGTERM, printing what it carried.\n"
    "\n"
    "Options:\n"
    "  --name CLIENT   the JACK client's name\n"
    "  -h, --help      this text\n";

std::atomic<bool> g_stop{false};
// The handler only sets the atomic flag, which the main loop polls, so Ctrl-C and SIGTERM end the
// loop rather than the process.
void onSignal(int) { g_stop = true; }

// Flushing after each line makes status lines appear at once even when stdout is a pipe or file.
void say(const char* text) {
  std::printf("tandixnt-jack: %s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "tandixnt";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // --name takes the next argument only when one exists and is non-empty; otherwise it falls
    // through to the unknown-argument error and exit status 2.
    if (a == "--name" && i + 1 < argc && argv[i + 1][0] != '\0') {
      name = argv[++i];
      continue;
    }
    std::fprintf(stderr, "tandixnt-jack: unknown argument '%s' (see --help)\n", a.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  cablejack::Mirror mirror(name);
  // Without the cable there is nothing to mirror, so this exits with status 1 at once, whereas a
  // missing JACK server is waited for.
  if (std::string error = mirror.openCable(); !error.empty()) {
    std::fprintf(stderr, "tandixnt-jack: %s\n", error.c_str());
    return 1;
  }
  std::printf("tandixnt-jack: reading and writing cable ports 1 to %d\n", mirror.ports());
  std::fflush(stdout);

  // waitingSaid limits the waiting message to once per outage: it is set when printed and cleared
  // on connecting.
  bool connected = false, waitingSaid = false;
  while (!g_stop.load()) {
    // A client whose server has gone is closed before openJack is tried again, and the loss is
    // reported once.
    if (connected && !mirror.jackRunning()) {
      mirror.closeJack();
      say("the JACK server has gone; waiting for it to come back");
      connected = false;
      waitingSaid = true;
    }
    if (!connected) {
      // Retried on every pass, about every half second, until a server accepts the client.
      if (std::string error = mirror.openJack(); error.empty()) {
        std::printf("tandixnt-jack: mirroring as JACK client \"%s\"\n", mirror.jackClientName().c_str());
        std::fflush(stdout);
        connected = true;
        waitingSaid = false;
      } else if (!waitingSaid) {
        std::printf("tandixnt-jack: %s; waiting for one\n", error.c_str());
        std::fflush(stdout);
        waitingSaid = true;
      }
    }
    // Ten 50 ms naps make up the half-second pause while letting a signal end the loop within
    // about 50 ms.
    for (int i = 0; i < 10 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The totals are read once the loop ends, before the mirror is destroyed on return.
  const cablejack::Counters& c = mirror.counters();
  std::printf(
      "tandixnt-jack: ended; %llu messages to JACK, %llu from JACK, %llu own echoes held back, %llu lost, "
      "%llu feedback loops broken (%llu messages held back on their inputs)\n",
      static_cast<unsigned long long>(c.toJack.load()), static_cast<unsigned long long>(c.fromJack.load()),
      static_cast<unsigned long long>(c.echoes.load()), static_cast<unsigned long long>(c.lost.load()),
      static_cast<unsigned long long>(c.loops.load()), static_cast<unsigned long long>(c.shutOut.load()));
  return 0;
}
