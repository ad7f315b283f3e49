// What the rig's benchmark and soak programs set up alike: a private folder that holds
// every location the rig's programs use, the cable installed there, korvex's settings,
// the virtual DM2 served in this process, and child processes writing to log files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/dm2-panel/panel_model.h"

namespace rigbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kCablePort = "Tandix NT:  1";

// A fresh folder "<temp>/<prefix>-<pid>" holding the registry, the runtime objects, the
// DM2 sockets, korvex's settings folder and HOME; this process and every child it
// starts find them there through the environment. Boxes are logged to boxes.log.
fs::path makePrivateRoot(const std::string& prefix);

// Installs the cable (CABLE_LIBRARY of the build) into the private registry's driver list.
bool installCable();

// korvex's first settings: output to the cable's first port, playing `preset`.
void writeKorvexSettings(const fs::path& root, const std::string& preset);

// Serves the virtual DM2 under `name`, calibrated as the panel calibrates it when no
// calibration is stored. False with the reason in `error`.
bool serveDm2(panel::PanelModel& dm2, const std::string& name, std::string* error);

// Waits until korvex reads the DM2 steadily (its device is open and it has read it a
// few dozen times).
bool waitForBridge(panel::PanelModel& dm2, int ms);

// A child process whose standard output and error go to files (never to a pipe that
// nobody drains over a long run).
class Process {
 public:
  // `err` empty: the error output goes to `out` as well. `dir` empty: this process's.
  Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err = {},
          const fs::path& dir = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while it runs (reaps it when it has ended).
  bool running();
  // How it ended, once it has: "exit code N" or "killed by signal N".
  std::string howItEnded() const;
  // Exit code once ended normally, else -1.
  int exitCode() const;
  // Waits up to `ms` for it to end by itself: its exit code, -1 when it has not ended
  // or did not exit normally.
  int wait(int ms);
  // SIGTERM, then waits up to `ms`; SIGKILL after that. The exit code, -1 when it did
  // not end by itself.
  int terminate(int ms);
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Reads a growing log file from where the last read stopped.
class LogTail {
 public:
  explicit LogTail(fs::path path) : path_(std::move(path)) {}
  // The whole lines added since the last call (a line still being written waits).
  std::string added();

 private:
  fs::path path_;
  std::uintmax_t offset_ = 0;
};

std::string slurp(const fs::path& path);
// Waits up to `ms` for `text` to appear in the file; false early when `alive` has ended.
bool waitForText(const fs::path& path, const std::string& text, int ms, Process* alive = nullptr);

// The resident memory of a process in KiB, -1 when it cannot be read.
long residentKiB(pid_t pid);

// The value at fraction p (0..1) of the sorted values.
double percentile(std::vector<double> values, double p);

}  // namespace rigbench
