// A helper process for the road tests: started with arguments, commands written to
// its standard input, its output read back line by line with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace rigcheck {

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    if (toChild_ >= 0) ::close(toChild_);  // end of input: the helper leaves on its own
    if (pid_ > 0 && !reaped_) {
      for (int k = 0; k < 300 && !reaped_; ++k) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_)
          reaped_ = true;
        else
          ::usleep(10000);
      }
      if (!reaped_) kill();
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    [[maybe_unused]] ssize_t n = ::write(toChild_, line.data(), line.size());
  }

  // The next output line, or nothing when none came within `timeoutMs`.
  std::optional<std::string> line(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string l = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fromChild_ < 0) return std::nullopt;
      pollfd fd{fromChild_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The first line starting with `prefix` (other lines are passed over), or
  // "(nothing)" when none came within `timeoutMs`.
  std::string await(const std::string& prefix, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(nothing)";
      auto l = line(static_cast<int>(left.count()));
      if (!l) return "(nothing)";
      if (l->rfind(prefix, 0) == 0) return *l;
    }
  }
  std::string ask(const std::string& command, const std::string& prefix, int timeoutMs = 10000) {
    send(command);
    return await(prefix, timeoutMs);
  }

  // Every non-empty line until the output stays quiet for `quietMs`.
  std::vector<std::string> drain(int quietMs) {
    std::vector<std::string> lines;
    while (auto l = line(quietMs))
      if (!l->empty()) lines.push_back(*l);
    return lines;
  }

  // Ends the helper's input and waits for it to leave: its exit code, or -1 when it
  // did not end in time (a sanitizer finding in a helper shows as a nonzero code).
  int finish(int timeoutMs = 10000) {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    return wait(timeoutMs);
  }

  // Asks the helper to close as a user would (SIGTERM).
  void terminate() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
  }

  void kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

  // The exit code once the helper ended within `timeoutMs`, else -1.
  int wait(int timeoutMs = 10000) {
    for (int waited = 0; !reaped_ && waited < timeoutMs; waited += 5) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
      else ::usleep(5000);
    }
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string buffer_;
};

// Runs a command to its end; its exit code and everything it printed.
struct Ran {
  int code;
  std::string output;
};
inline Ran run(const std::vector<std::string>& argv) {
  Child child(argv);
  std::string output;
  while (auto l = child.line(10000)) output += *l + "\n";
  return {child.wait(), output};
}

}  // namespace rigcheck
