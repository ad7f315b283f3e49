// The looper program on a real X server (a private Xvfb), ended by a signal while it
// waits for the user: on a message box, or in the folder picker. It must end as from
// its close box: the box or picker goes away, the settings are saved, exit code 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "looper/engine/tests/rigfolder.h"
#include "looper/screen/tests/xserver.h"

namespace {

const char* const kLooperTitle = "Vantor - live loopsystem (F1 for help)";

struct Waiting {
  const char* name;
  const char* window;  // the title of what the looper waits on
  int signal;
};

class VantorOnX : public RigFolder, public ::testing::WithParamInterface<Waiting> {
 protected:
  static void SetUpTestSuite() {
    server = new XServer();
    if (!server->start()) {
      delete server;
      server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    RigFolder::SetUp();
    ASSERT_TRUE(server) << "Xvfb could not be started";
    ::setenv("DISPLAY", server->name().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("VANTOR_FOLDER_ANSWER");
    std::filesystem::copy_file(DEFAULT_BACKGROUND, dir_ / "vantor.gif");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    RigFolder::TearDown();
  }

  // Starts the looper in the rig folder, its output going to files there.
  void start() {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) ::dup2(out, 1);
      if (err >= 0) ::dup2(err, 2);
      ::execl(VANTOR_BINARY, "vantor", nullptr);
      ::_exit(127);
    }
  }

  // Waits for the program to end (generously: a loaded machine); -1 when it did not.
  int waitForExit() {
    int status = 0;
    const bool ended = XClient::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  XClient& x() { return server->client(); }

  static XServer* server;
  pid_t pid_ = -1;
};
XServer* VantorOnX::server = nullptr;

TEST_P(VantorOnX, SignalWhileWaitingForTheUserEndsTheRunCleanly) {
  const Waiting& w = GetParam();
  const bool welcome = std::string(w.window) == "Vantor message";
  // Without "showhelp" the welcome box greets the user at start; with it, F2 in the
  // looper's window opens the folder picker for deck A.
  writeFile("vantor.ini", welcome ? "[settings]\nmidiInDevice=0\n" : "[settings]\nshowhelp=1\nmidiInDevice=0\n");
  start();
  if (!welcome) {
    Window looper = 0;
    ASSERT_TRUE(XClient::waitFor([&] { return (looper = x().findWindow(kLooperTitle)) != 0; }))
        << readFile("stderr.txt");
    // A key may come before the window listens: typed again until the picker is there.
    ASSERT_TRUE(XClient::waitFor([&] { return x().findWindow(w.window) != 0; }, [&] {
      x().focus(looper);
      x().type(XK_F2);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    })) << readFile("stderr.txt");
  }
  ASSERT_TRUE(XClient::waitFor([&] { return x().findWindow(w.window) != 0; })) << readFile("stderr.txt");

  ::kill(pid_, w.signal);
  EXPECT_EQ(waitForExit(), 0) << w.name << "\n" << readFile("stderr.txt");
  EXPECT_TRUE(XClient::waitFor([&] { return x().findWindow(w.window) == 0; })) << "it stays on the screen";
  // The run went to its end: the screen was destroyed and the settings saved as at a
  // normal exit (which marks the welcome as shown).
  EXPECT_NE(readFile("stdout.txt").find("VTgui::destruct!"), std::string::npos) << readFile("stdout.txt");
  EXPECT_NE(readFile("vantor.ini").find("showhelp=1\n"), std::string::npos) << readFile("vantor.ini");
  EXPECT_NE(readFile("vantor.ini").find("useheadphones=0\n"), std::string::npos) << readFile("vantor.ini");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VantorOnX,
    ::testing::Values(Waiting{"welcome_box_sigterm", "Vantor message", SIGTERM},
                      Waiting{"welcome_box_sigint", "Vantor message", SIGINT},
                      Waiting{"folder_picker_sigterm", "Pick a Directory", SIGTERM},
                      Waiting{"folder_picker_sigint", "Pick a Directory", SIGINT}),
    [](const ::testing::TestParamInfo<Waiting>& info) { return std::string(info.param.name); });

}  // namespace
