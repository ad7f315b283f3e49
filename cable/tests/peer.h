// Test helpers: a private rig environment (registry, runtime folder, box log) with the
// cable installed, and cable_peer processes driven line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace cabletest {

// A fresh registry, runtime folder and box log, set in this process's environment
// (for entry points called directly) and handed to every peer.
class RigEnv {
 public:
  RigEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rig-cable-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::mkdir((root_ + "/run").c_str(), 0700);
    vars_ = {"RIG_REGISTRY_DIR=" + root_ + "/registry", "RIG_RUNTIME_DIR=" + root_ + "/run",
             "RIG_UI_LOG=" + root_ + "/boxes.log", "SDL_VIDEODRIVER=dummy", "QT_QPA_PLATFORM=offscreen"};
    for (const std::string& v : vars_) ::putenv(const_cast<char*>(v.c_str()));
    ::unsetenv("RIG_UI_ANSWERS");
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::string lib = CABLE_LIBRARY;
    RegSetValueExA(key, "midi", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()),
                   static_cast<DWORD>(lib.size() + 1));
    RegCloseKey(key);
  }
  ~RigEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::vector<std::string>& vars() const { return vars_; }
  const std::string& root() const { return root_; }

  // A cable setting in HKEY_CURRENT_USER.
  void setSetting(const char* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }

  // The boxes shown so far, one "caption<TAB>text" line each.
  std::vector<std::string> boxes() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ + "/boxes.log");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

 private:
  std::string root_;
  std::vector<std::string> vars_;
};

// Boxes a dialog under test showed, as "caption|text", and the box function that
// records them (answering OK).
inline std::vector<std::string> g_boxes;
inline int recordBox(const char* text, const char* caption, unsigned) {
  g_boxes.push_back(std::string(caption) + "|" + text);
  return 1;
}

// A cable_peer process: commands in through a pipe, its output read back line by line.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& extra : extraEnv)
        replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
      if (!replaced) envText.push_back(entry);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(CABLE_PEER), nullptr};
    if (posix_spawn(&pid_, CABLE_PEER, &actions, nullptr, args, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    pump_ = std::thread([this] {
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
        std::lock_guard lock(lock_);
        if (n <= 0) {
          ended_ = true;
          arrived_.notify_all();
          return;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        arrived_.notify_all();
      }
    });
  }
  ~Peer() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0 && !reaped_) {
      // Give it a moment to close its ports and leave on its own.
      for (int k = 0; k < 200 && !reaped_; ++k) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        else ::usleep(10000);
      }
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (pump_.joinable()) pump_.join();
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& command) {
    std::string line = command + "\n";
    [[maybe_unused]] ssize_t n = ::write(toChild_, line.data(), line.size());
  }

  // The next line of output, or nothing on timeout or end. The output is read all the
  // time on a thread of its own, so a chatty peer never blocks on a full pipe.
  std::optional<std::string> line(int timeoutMs = 10000) {
    std::unique_lock lock(lock_);
    const bool ready = arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return buffer_.find('\n') != std::string::npos || ended_; });
    auto pos = buffer_.find('\n');
    if (!ready || pos == std::string::npos) return std::nullopt;
    std::string l = buffer_.substr(0, pos);
    buffer_.erase(0, pos + 1);
    return l;
  }

  // Sends a command and answers the first line that starts with `prefix`; lines before
  // it are kept in `skipped`.
  std::string ask(const std::string& command, const std::string& prefix, int timeoutMs = 10000) {
    send(command);
    return await(prefix, timeoutMs);
  }
  std::string await(const std::string& prefix, int timeoutMs = 10000) {
    while (auto l = line(timeoutMs)) {
      if (l->rfind(prefix, 0) == 0) return *l;
      skipped.push_back(*l);
    }
    return "(nothing)";
  }
  // Every line that starts with `prefix` until `count` are collected or the output
  // stays quiet for `quietMs`.
  std::vector<std::string> collect(const std::string& prefix, size_t count, int quietMs = 2000) {
    std::vector<std::string> found;
    for (const std::string& s : skipped)
      if (s.rfind(prefix, 0) == 0) found.push_back(s);
    skipped.clear();
    while (found.size() < count) {
      auto l = line(quietMs);
      if (!l) break;
      if (l->rfind(prefix, 0) == 0) found.push_back(*l);
    }
    return found;
  }

  void kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  pid_t pid() const { return pid_; }

  std::vector<std::string> skipped;

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool reaped_ = false;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::string buffer_;
  bool ended_ = false;
  std::thread pump_;
};

// Holds port 1's lock ("TandixMutex 0") on a thread of its own until released.
class PortLockHolder {
 public:
  PortLockHolder() {
    thread_ = std::thread([this] {
      HANDLE lock = CreateMutexA(nullptr, FALSE, "TandixMutex 0");
      held_ = lock && WaitForSingleObject(lock, 1000) == WAIT_OBJECT_0;
      taken_.store(true);
      while (!release_.load()) ::usleep(1000);
      if (held_) ReleaseMutex(lock);
      if (lock) CloseHandle(lock);
    });
    while (!taken_.load()) ::usleep(1000);
  }
  ~PortLockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> taken_{false}, release_{false};
  bool held_ = false;
};

}  // namespace cabletest
