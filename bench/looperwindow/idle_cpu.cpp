// vantor_idle_cpu: how much processor time the looper takes while it sits idle with
// its window open: the demo rig in a temporary folder, vantor started there on a
// private X server (Xvfb), both decks stopped, no MIDI. After the window shows and
// a short settling time, the program reads vantor's processor time (user + system,
// all its threads) over a span of wall time and prints it as a share of one core,
// with each thread's share, so that one can see which loop the time goes to.
//
//   vantor_idle_cpu [SECONDS] [--runs N] [--no-plugins] [--vantor PATH]
//
// SECONDS is the measured span (20 by default). The rig holds the two effect plug-ins
// as the run command sets them up, unless --no-plugins. --vantor measures another
// build of the program (to compare before and after a change). Run it under `taskset -c N` to
// keep vantor (and the X server) on one core.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "looper/screen/tests/xserver.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: vantor_idle_cpu [SECONDS] [--runs N] [--no-plugins] [--vantor PATH]\n"
    "\n"
    "Starts vantor on the demo rig in a private X server (Xvfb), decks stopped, and\n"
    "prints the processor time it takes over SECONDS (default 20) of wall time as a\n"
    "share of one core, in total and per thread; --runs repeats the measurement on the\n"
    "same running vantor. --no-plugins leaves the effect plug-ins out of the rig.\n"
    "--vantor PATH measures that vantor program instead of the one built here.\n";

// Processor time of a process or thread in clock ticks (user + system), from the
// stat file; the name in parentheses may hold blanks, so fields count from its end.
long long ticksOf(const std::string& statPath, std::string* name = nullptr) {
  std::ifstream in(statPath);
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return -1;
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is field 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

std::map<int, std::pair<std::string, long long>> threadTicks(pid_t pid) {
  std::map<int, std::pair<std::string, long long>> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    std::string name;
    const long long t = ticksOf((e.path() / "stat").string(), &name);
    if (t >= 0) out[std::atoi(e.path().filename().c_str())] = {name, t};
  }
  return out;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = -1;
  in >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, runs = 1;
  bool plugins = true;
  std::string vantor = VANTOR_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--no-plugins") {
      plugins = false;
    } else if (a == "--vantor" && i + 1 < argc) {
      vantor = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::atoi(a.c_str()) > 0) {
      seconds = std::atoi(a.c_str());
    } else {
      std::fprintf(stderr, "vantor_idle_cpu: unknown argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  const fs::path dir = fs::temp_directory_path() / ("vantor-idle-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string make = std::string(RIGDEMO) + " '" + dir.string() + "' > /dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "vantor_idle_cpu: the demo rig could not be made\n");
    return 1;
  }
  fs::copy_file(DEFAULT_BACKGROUND, dir / "vantor.gif", fs::copy_options::overwrite_existing);
  if (plugins) {
    fs::create_directories(dir / "VST");
    for (const char* p : {DELAY_PLUGIN, FILTER_PLUGIN})
      if (*p && fs::exists(p)) fs::copy_file(p, dir / "VST" / fs::path(p).filename());
  }
  // The welcome box has been shown: the looper starts straight into its window.
  {
    std::ifstream in(dir / "vantor.ini");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string ini = ss.str();
    if (const size_t at = ini.find("showhelp=0"); at != std::string::npos) ini.replace(at, 10, "showhelp=1");
    std::ofstream(dir / "vantor.ini") << ini;
  }

  XServer server;
  if (!server.start()) {
    std::fprintf(stderr, "vantor_idle_cpu: Xvfb could not be started\n");
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(dir.c_str());
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("RIG_REGISTRY_DIR", (dir / ".registry").c_str(), 1);
    ::setenv("RIG_UI_ANSWERS", "OK", 1);
    const int out = ::open((dir / "vantor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(vantor.c_str(), "vantor", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  int status = 0;
  const bool shown = XClient::waitFor(
      [&] { return server.client().findWindow("Vantor - live loopsystem (F1 for help)") != 0; },
      [&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) std::exit(1);
      });
  if (!shown) {
    std::fprintf(stderr, "vantor_idle_cpu: vantor's window did not show (see %s)\n", (dir / "vantor.log").c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  // Let the first frames, the plug-ins and the audio output settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const long tick = ::sysconf(_SC_CLK_TCK);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  std::printf("vantor idle, window open in Xvfb, decks stopped, %s, %d s per run (load average %.1f)\n",
              plugins ? "with the plug-ins" : "without plug-ins", seconds, loadAverage());
  for (int run = 0; run < runs; ++run) {
    const auto before = threadTicks(pid);
    const long long t0 = ticksOf(stat);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long t1 = ticksOf(stat);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const auto after = threadTicks(pid);
    if (t0 < 0 || t1 < 0) {
      std::fprintf(stderr, "vantor_idle_cpu: vantor ended during the measurement\n");
      return 1;
    }
    std::printf("  run %d: %.2f %% of one core (%.2f s of processor time in %.1f s)\n", run + 1,
                100.0 * (t1 - t0) / tick / wall, double(t1 - t0) / tick, wall);
    for (const auto& [tid, nt] : after) {
      const auto b = before.find(tid);
      const long long d = nt.second - (b != before.end() ? b->second.second : 0);
      if (d > 0)
        std::printf("      thread %-7d %-16s %6.2f %%%s\n", tid, nt.first.c_str(), 100.0 * d / tick / wall,
                    tid == pid ? "  (main thread: frames and keys)" : "");
    }
  }

  ::kill(pid, SIGTERM);
  const bool ended = XClient::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
