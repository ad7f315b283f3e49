// Input files read whole, without ever waiting on what stands at the path.
#include "platform/files/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using rig::files::ReadStatus;

namespace {

// Each test gets a fresh folder under /tmp, made by mkdtemp and removed with everything in it
// afterwards.
class InputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/input_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(InputFileTest, WhatStandsAtThePathDecidesTheAnswer) {
  std::ofstream(path("small.txt")) << "hello";
  std::ofstream(path("empty.txt"));
  std::ofstream(path("big.txt")) << std::string(101, 'b');
  // Exactly 100 bytes, the bound used below: limit.txt must pass, and big.txt, one byte more, must
  // be refused.
  std::ofstream(path("limit.txt")) << std::string(100, 'l');
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // no writer: a blocking open would wait for good
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path;
    ReadStatus status;
    std::string bytes;
    const char* says;
  } cases[] = {
      {path("small.txt"), ReadStatus::ok, "hello", ""},
      {path("empty.txt"), ReadStatus::ok, "", ""},
      {path("limit.txt"), ReadStatus::ok, std::string(100, 'l'), ""},
      {path("big.txt"), ReadStatus::tooLarge, "", "is larger than 100 bytes"},
      {path("pipe"), ReadStatus::notRegular, "", "is not a regular file"},
      {"/dev/zero", ReadStatus::notRegular, "", "is not a regular file"},
      {path("folder"), ReadStatus::cannotOpen, "", "is a folder"},
      {path("missing.txt"), ReadStatus::cannotOpen, "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // `out` starts non-empty, so every case, the empty file included, shows that it is replaced or
    // cleared.
    std::string out = "stale", error;
    // All cases read with the same bound of 100 bytes.
    EXPECT_EQ(rig::files::readRegularFile(c.path, 100, out, &error), c.status);
    EXPECT_EQ(out, c.bytes);
    // For the ok cases `says` is empty, which find matches at position 0, so only the failures
    // check their message.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
