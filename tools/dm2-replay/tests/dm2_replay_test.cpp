// dm2-replay run as a user runs it: what it serves, and the files it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Dm2ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dm2_replay_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The device socket goes to a folder of this test, never the user's own.
    ::setenv("RIG_DM2_DIR", (dir / "dm2").c_str(), 1);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("RIG_DM2_DIR");
    fs::remove_all(dir);
  }

  void start(const std::string& responses) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = DM2_REPLAY_PATH;
    std::vector<char*> args = {program.data(), const_cast<char*>("--responses"),
                               const_cast<char*>(responses.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waits up to `limit` for the program to end; its exit code, or -1 while it runs on
  // (or 128 + the signal that ended it).
  int awaitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string out() const { return slurp(dir / "out.txt"); }
  std::string err() const { return slurp(dir / "err.txt"); }

  fs::path dir;
  pid_t pid = -1;
};

TEST_F(Dm2ReplayTest, ServesAResponseFileUntilStopped) {
  std::ofstream(dir / "responses.txt") << "read 00*26\n";
  start((dir / "responses.txt").string());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out().find("serving") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(out().find("dm2-replay: serving " + (dir / "dm2").string()), std::string::npos) << out() << err();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(awaitExit(std::chrono::seconds(10)), 0) << err();
  EXPECT_NE(out().find("0 reads, 0 light reports"), std::string::npos) << out();
}

// A file that is not a regular one (a pipe nobody writes to, an endless device, a
// folder) is refused at once with what is wrong, rather than blocking, growing without
// end or being served as zeros.
TEST_F(Dm2ReplayTest, RefusesWhatIsNotARegularResponseFile) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {(dir / "pipe").string(), "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {(dir / "folder").string(), "is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    start(c.path);
    const int code = awaitExit(std::chrono::seconds(10));
    if (code == -1) {
      // Still running: it blocked or is reading without end. A stop signal must end it.
      ::kill(pid, SIGTERM);
      const int afterTerm = awaitExit(std::chrono::seconds(5));
      ADD_FAILURE() << "still running after 10 s; after SIGTERM: " << afterTerm;
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
      continue;
    }
    EXPECT_EQ(code, 2) << out() << err();
    EXPECT_NE(err().find("dm2-replay: " + c.path + ": " + c.says), std::string::npos) << err();
    EXPECT_EQ(out().find("serving"), std::string::npos) << out();
  }
}

}  // namespace
