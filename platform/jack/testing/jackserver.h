// A private JACK server for tests: `jackd` with the dummy driver under a server name of
// its own, so tests never meet a user's server or each other. Clients started while
// it lives (in this process and in child processes) find it through
// JACK_DEFAULT_SERVER, which the fixture sets.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/jack/jackclient.h"

namespace rigjack::testing {

// How long a JACK test waits for anything that must happen (the server to start, a
// client to open, a port to appear, a message to arrive): long, so that a loaded
// machine, where every JACK client open also waits on the server's threads, only
// slows a test down.
constexpr std::chrono::seconds kPatience{60};

class PrivateServer {
 public:
  // Starts the server with the dummy driver at `rate` Hz and `period` frames; waits
  // (at most kPatience) until a client can connect. `ok()` tells whether it did.
  // `realtime`: the server and its clients' process threads run at real-time priority
  // (where the system grants it), as a server playing a sound card would; by default
  // they run as ordinary threads, which suits tests on a shared machine.
  explicit PrivateServer(int rate = 48000, int period = 256, bool realtime = false) : realtime_(realtime) {
    name_ = "rigtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    start(rate, period);
  }
  ~PrivateServer() { stop(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool ok() const { return ready_; }
  const std::string& name() const { return name_; }

  // Ends the server with SIGTERM, as a user or the session manager would. (Not
  // SIGKILL: a killed server leaves its entry in JACK's registry of servers, which
  // holds only a few, and later servers then refuse to start.)
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ready_ = false;
  }

  // Starts it again under the same name (after kill or stop).
  bool restart(int rate = 48000, int period = 256) {
    stop();
    start(rate, period);
    return ready_;
  }

 private:
  bool realtime_ = false;

  static int& counter() {
    static int n = 0;
    return n;
  }

  void start(int rate, int period) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends, cleanly, with the test that started it, also when the test is
      // killed outright (a time limit): a server left running holds its entry in JACK's
      // registry of servers, and one killed with the test would hold it for good.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      // The server's own chatter (xruns of the dummy driver) is of no interest to a
      // test; RIG_JACKD_LOG_DIR keeps it, one file per server, to look into a failure.
      // Synchronous, with a long client timeout: on a loaded machine a late client
      // delays the period rather than losing it or being dropped.
      const char* logDir = ::getenv("RIG_JACKD_LOG_DIR");
      const std::string log = logDir && *logDir ? std::string(logDir) + "/" + name_ + ".log" : "/dev/null";
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::string r = std::to_string(rate), p = std::to_string(period);
      ::execlp("jackd", "jackd", realtime_ ? "--realtime" : "--no-realtime", "--sync", "-t", "10000", "-n",
               name_.c_str(), "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (serverRunning()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace rigjack::testing
