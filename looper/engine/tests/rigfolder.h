// Test fixture: a fresh rig folder as the working directory, headless: message boxes
// logged to a file in it and answered at once, SDL's dummy video and audio, the audio
// library's non-real-time output, Qt's offscreen platform, no scripted dialog answer,
// no MIDI drivers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class RigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("rig-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    boxLog_ = (dir_ / ".boxes.log").string();
    ::setenv("RIG_UI_LOG", boxLog_.c_str(), 1);
    ::unsetenv("RIG_UI_ANSWERS");
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("RIG_AUDIO_OUTPUT", "nrt", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("VANTOR_CONFIG_ANSWER");
    // The MIDI services read their driver list from the registry: an empty one of the
    // test's own, unless the test program set up a registry before.
    ::setenv("RIG_REGISTRY_DIR", (dir_ / ".registry").c_str(), 0);
  }
  void TearDown() override {
    ::unsetenv("VANTOR_CONFIG_ANSWER");
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // Writes a file (creating its folders) relative to the rig folder.
  void writeFile(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string readFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  // The boxes shown so far, one "caption<TAB>text" per box.
  std::vector<std::string> boxes() const {
    std::ifstream in(boxLog_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::filesystem::path old_;
  std::filesystem::path dir_;
  std::string boxLog_;
};
