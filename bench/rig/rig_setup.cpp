/*
 * Builds the rig's private environment and runs its helper programs as child processes.
 * makePrivateRoot has to run before any Process is made, because it exports the environment
 * variables that posix_spawn passes on to each child through environ. Process keeps pid_, reaped_
 * and status_ so that running, wait and terminate reap the child only once, and howItEnded and
 * exitCode then read the saved status. LogTail and waitForText poll log files, while residentKiB
 * and percentile sum up measurements.
 */
#include "bench/rig/rig_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/midi/drivers.h"

extern char** environ;

namespace rigbench {

fs::path makePrivateRoot(const std::string& prefix) {
  const fs::path root = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same pid is cleared, so the root always starts
  // empty.
  fs::remove_all(root);
  fs::create_directories(root / "config" / "halvik");
  for (const char* d : {"run", "dm2"}) ::mkdir((root / d).c_str(), 0700);
  ::setenv("RIG_REGISTRY_DIR", (root / "registry").c_str(), 1);
  ::setenv("RIG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("RIG_DM2_DIR", (root / "dm2").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("RIG_UI_LOG", (root / "boxes.log").c_str(), 1);
  return root;
}

bool installCable() { return midi::installDriver(CABLE_LIBRARY).ok; }

void writeKorvexSettings(const fs::path& root, const std::string& preset) {
  std::ofstream(root / "config" / "halvik" / "korvex.conf")
      << "[Settings]\nMidi_out_port=\"" << kCablePort << "\"\nlastfile=\"" << preset << "\"\n";
}

bool serveDm2(panel::PanelModel& dm2, const std::string& name, std::string* error) {
  bool calibrated = false;
  // startDevice is reached only when calibration succeeds, because of the &&; the calibrated flag
  // is not used afterwards.
  return panel::calibrateIfMissing(&calibrated, error) && dm2.startDevice(name, error);
}

bool waitForBridge(panel::PanelModel& dm2, int ms) {
  // The bridge counts as steady once korvex has the device open and has read it more than 50
  // times.
  return dm2.waitUntil([](const panel::Snapshot& s) { return s.clientOpen && s.reads > 50; }, ms);
}

Process::Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                 const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The file actions run in order, so stderr is duplicated from the stdout file that has just been
  // opened.
  if (err.empty())
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The pointers point into argv's strings and are only used during the posix_spawn call below.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is taken as a path with no PATH search. When the spawn fails, pid_ is -1: started() is
  // false and the other methods do nothing.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) terminate(10000);
}

bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  // Once it is reaped, the pid can no longer be waited on or signalled, so reaped_ guards every
  // later kill and waitpid.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string Process::howItEnded() const {
  if (!reaped_) return "still running";
  if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
  return "exit code " + std::to_string(WEXITSTATUS(status_));
}

int Process::exitCode() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Process::wait(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return exitCode();
}

int Process::terminate(int ms) {
  if (pid_ <= 0) return -1;
  if (!reaped_) ::kill(pid_, SIGTERM);
  wait(ms);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return exitCode();
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string LogTail::added() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::uintmax_t size = static_cast<std::uintmax_t>(in.tellg());
  // The file has not grown, or it was truncated below offset_, so nothing is returned.
  if (size <= offset_) return {};
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string text(size - offset_, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // The text is kept only up to the last newline. With offset 0 and the file "a\nb", the call
  // returns "a\n" and offset_ becomes 2, so "b" waits for its newline.
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return {};
  text.resize(end + 1);
  offset_ += text.size();
  return text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForText(const fs::path& path, const std::string& text, int ms, Process* alive) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (slurp(path).find(text) != std::string::npos) return true;
    // After the child has ended, one more read catches text it wrote just before exiting.
    if (alive && !alive->running()) return slurp(path).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is p times the count, truncated and capped at the last element: with 10 values,
  // p=0.5 picks index 5 and p=1 picks index 9.
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace rigbench
