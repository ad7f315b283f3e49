// A program run in a child process for a test, its output collected in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace dm2test {

class Child {
 public:
  // The child gets `program` as argv[0], followed by the arguments in order. argv points into the
  // by-value `args`, which lives until the spawn is done. Stdout opens the log truncated and
  // stderr is duplicated onto it, so both streams land in one file.
  Child(const std::string& program, std::vector<std::string> args, const std::string& logPath) : logPath_(logPath) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn takes `program` as a path without searching PATH. On failure spawned_ stays
    // false, and the destructor neither signals nor waits.
    spawned_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A child that was spawned but never waited on is sent SIGTERM and reaped here.
  ~Child() {
    if (spawned_ && !waited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool spawned() const { return spawned_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or -1 when the child did not end normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool waited_ = false;
};

}  // namespace dm2test
