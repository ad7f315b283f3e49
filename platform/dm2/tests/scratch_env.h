// A private scratch folder for one test, with the DM2 device folder and the registry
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
    std::string pattern = (std::filesystem::temp_directory_path() / "dm2test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    devices_ = root_ + "/devices";
    ::setenv("RIG_DM2_DIR", devices_.c_str(), 1);
    ::setenv("RIG_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
  }
  ~ScratchEnv() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  const std::string& devices() const { return devices_; }

 private:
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
