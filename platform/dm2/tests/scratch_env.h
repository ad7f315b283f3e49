// A private scratch folder for one test (restoring the previous one when it ends), with the DM2 device folder and the registry
// pointed into it, so tests never touch the user's own devices or settings.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace dm2test {

class ScratchEnv {
 public:
  ScratchEnv() {
    for (int i = 0; i < 2; ++i)
      if (const char* old = std::getenv(kVars[i])) saved_[i] = old, had_[i] = true;
    std::string pattern = (std::filesystem::temp_directory_path() / "dm2test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    devices_ = root_ + "/devices";
    ::setenv("RIG_DM2_DIR", devices_.c_str(), 1);
    ::setenv("RIG_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
  }
  ~ScratchEnv() {
    for (int i = 0; i < 2; ++i) {
      if (had_[i])
        ::setenv(kVars[i], saved_[i].c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  const std::string& devices() const { return devices_; }

 private:
  static constexpr const char* kVars[2] = {"RIG_DM2_DIR", "RIG_REGISTRY_DIR"};
  std::string saved_[2];
  bool had_[2] = {false, false};
  std::string root_;
  std::string devices_;
};

// Polls `done` every millisecond for up to `ms`; true once it holds.
inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace dm2test
