// Common ground for korvex's frame tests: the test MIDI drivers in a private registry,
// a private profile folder for QSettings, a private (empty) controller folder, the
// message-box log, and a Qt application on the offscreen platform.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bridge/midi/tests/test_ports.h"
#include "bridge/ui/tests/virtual_controller.h"
#include "bridge/midi/timesource.h"

namespace bridgetest {

struct Folders {
  std::string root;
  std::string profile() const { return root + "/profile"; }
  std::string dm2() const { return root + "/dm2"; }
  std::string uiLog() const { return root + "/boxes.log"; }
};

inline Folders& folders() {
  static Folders f;
  return f;
}

class FrameEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    installTestDrivers({TEST_DRIVER_A, TEST_DRIVER_B, TEST_DRIVER_THRU, TEST_DRIVER_BUSY});
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-frame-XXXXXX").string();
    folders().root = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(folders().profile());
    // The controller's folder is not even there: no device is present.
    ::setenv("RIG_DM2_DIR", folders().dm2().c_str(), 1);
    ::setenv("RIG_UI_LOG", folders().uiLog().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", folders().profile().c_str(), 1);
    ::unsetenv("DISPLAY");
    static int argc = 1;
    static char name[] = "korvex_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    // The program's profile (organisation and application name: the native format)
    // goes to this process's own folder, never to the user's.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
      QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(folders().profile()));
  }
  void TearDown() override {
    delete app_;
    std::error_code ec;
    std::filesystem::remove_all(folders().root, ec);
  }

 private:
  QApplication* app_ = nullptr;
};

// Clears the profile (every test starts from a first run) and the box log.
inline void freshProfile() {
  QSettings s("halvik", "korvex");
  s.clear();
  s.sync();
  std::filesystem::remove(folders().uiLog());
}

inline void storeSetting(const char* key, const QVariant& value) {
  QSettings s("halvik", "korvex");
  s.beginGroup("Settings");
  s.setValue(key, value);
  s.endGroup();
  s.sync();
}

inline QVariant storedSetting(const char* key) {
  QSettings s("halvik", "korvex");
  s.beginGroup("Settings");
  return s.value(key);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A clock that runs much faster than the real one: each sleep advances it in full and
// yields for a moment, so the processing loop runs thousands of iterations a second.
struct FastTime : korvex::TimeSource {
  std::atomic<long long> t{1'000'000};
  long long nowMs() override { return t.load(); }
  void sleepMs(int ms) override {
    t.fetch_add(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
};

template <class Pred>
bool waitUntil(Pred done, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace bridgetest
