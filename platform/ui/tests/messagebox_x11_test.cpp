// Message boxes on a real X server (a private Xvfb), as a user meets them: the box
// window appears with its caption, shows its text, and the Return key closes it with
// the default button. Without Qt the box program shows it; in a program that runs Qt
// it is a Qt box on the GUI thread, also when another thread asks for it.
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, True, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

// A private X server for the test program: Xvfb picks a free display and tells it
// through a pipe.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

XServer* server = nullptr;

std::string windowName(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success && data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!name.empty()) return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain) {
    name = plain;
    XFree(plain);
  }
  return name;
}

// The viewable window (at any depth) whose title is `caption`, or 0; windows in
// `except` do not count.
Window findViewable(Display* d, Window w, const std::string& caption, const std::set<Window>& except = {}) {
  XWindowAttributes a;
  if (!except.count(w) && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
      windowName(d, w) == caption)
    return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = findViewable(d, children[i], caption, except);
  if (children) XFree(children);
  return found;
}

// How many colours the window shows: a box with its text drawn has several.
size_t coloursIn(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 0;
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size();
}

// A window that went away between finding it and acting on it is no error here.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The box programs this test process started that are still running.
std::vector<pid_t> boxProgramsOfThisProcess() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm.rfind("rig-messagebo", 0) == 0)
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

// What a user does: wait for the box, look at it, put the pointer on it and press a key;
// press again while the box is still there (on a loaded machine a key may come before
// the box listens), until the program has its answer. The user waits as long as the
// program waits for the box, however slowly the box comes up; a window with the same
// caption that was already there when the user sat down is an earlier box still going
// away, never the one to answer. Should the box not come at all, the user ends its
// program after a long while, so that the test fails instead of hanging.
struct User {
  std::string caption;
  KeySym key = XK_Return;
  std::atomic<bool> sawBox{false};
  std::atomic<bool> boxClosed{false};
  std::atomic<bool> gaveUp{false};
  std::atomic<size_t> colours{0};
  std::atomic<bool> answered{false};
  std::thread thread;

  // Before the box is asked for: the windows there now are not the box.
  void start() {
    XSetErrorHandler(ignoreXErrors);
    Display* d = XOpenDisplay(server->display().c_str());
    if (!d) return;
    std::set<Window> earlier;
    for (Window w; (w = findViewable(d, DefaultRootWindow(d), caption, earlier)) != 0;) earlier.insert(w);
    thread = std::thread([this, d, earlier] {
      const auto until = Clock::now() + std::chrono::seconds(150);
      Window box = 0;
      while (!answered && Clock::now() < until) {
        box = findViewable(d, DefaultRootWindow(d), caption, earlier);
        if (!box) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        if (!sawBox) {
          std::fprintf(stderr, "user: found '%s' on %s\n", caption.c_str(), server->display().c_str());
          sawBox = true;
          // Let the box draw itself before it is looked at.
          for (int i = 0; i < 100 && colours.load() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            colours = coloursIn(d, box);
          }
        }
        XWindowAttributes a;
        if (XGetWindowAttributes(d, box, &a)) {
          XWarpPointer(d, None, box, 0, 0, 0, 0, a.width / 2, a.height / 2);
          XSetInputFocus(d, box, RevertToPointerRoot, CurrentTime);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const KeyCode code = XKeysymToKeycode(d, key);
          XTestFakeKeyEvent(d, code, True, CurrentTime);
          XTestFakeKeyEvent(d, code, False, CurrentTime);
          XSync(d, False);
          std::fprintf(stderr, "user: pressed the key on '%s'\n", caption.c_str());
        }
        // Looked at again soon: gone once the program has taken the answer.
        for (int i = 0; i < 10 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      if (!answered) {
        std::fprintf(stderr, "user: no box '%s' to answer; ending its program\n", caption.c_str());
        gaveUp = true;
        for (pid_t pid : boxProgramsOfThisProcess()) ::kill(pid, SIGKILL);
        if (QCoreApplication::instance())
          QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(1); },
                                    Qt::QueuedConnection);
      }
      // The box's window goes away with the answer (or with its program).
      const auto goneBy = Clock::now() + std::chrono::seconds(20);
      while (box && findViewable(d, DefaultRootWindow(d), caption, earlier) && Clock::now() < goneBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      boxClosed = sawBox && !gaveUp && findViewable(d, DefaultRootWindow(d), caption, earlier) == 0;
      XCloseDisplay(d);
    });
  }
  // Called once the program has its answer.
  void join() {
    answered = true;
    if (thread.joinable()) thread.join();
  }
};

class MessageBoxOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new XServer; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("SDL_VIDEODRIVER");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("RIG_UI_ANSWERS");
    ::unsetenv("RIG_UI_LOG");
  }
};

// The text of the Qt box that is showing, read on the GUI thread while it waits.
struct QtBoxWatcher {
  QString text;
  QString title;
  QTimer timer;
  QtBoxWatcher() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        text = box->text();
        title = box->windowTitle();
      }
    });
    timer.start(20);
  }
};

char appName[] = "messagebox_x11_test";
char* appArgv[] = {appName, nullptr};
int appArgc = 1;

// Without Qt (as in the looper): the box program shows the box, whichever thread asks
// and however many threads the program runs.
TEST_F(MessageBoxOnX, BoxOfAProgramWithoutQtAppearsShowsItsTextAndReturnChoosesTheDefault) {
  struct Case { UINT type; int answer; };
  const Case cases[] = {{MB_OK, IDOK}, {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, {MB_YESNO, IDYES}};
  for (const Case& c : cases) {
    User user;
    user.caption = "Vantor message";
    user.start();
    const int answer = MessageBoxA(nullptr, "Welcome to your first session!", "Vantor message", c.type);
    user.join();
    EXPECT_TRUE(user.sawBox) << c.type;
    EXPECT_TRUE(user.boxClosed) << c.type;
    EXPECT_GE(user.colours.load(), 2u) << "the box shows text";
    EXPECT_EQ(answer, c.answer) << c.type;
  }
}

// A program without Qt that ends on SIGTERM while its box is open (as the looper does):
// the box goes away at once and answers as a box closed without a button does, and a
// box asked for afterwards answers so without showing. Run in a child process, since
// ending is for good.
TEST_F(MessageBoxOnX, SignalWhileABoxIsOpenClosesItAndLaterBoxesAnswerAtOnce) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { rigui::endBoxes(); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    const int open = MessageBoxA(nullptr, "Save the set?", "Ending", MB_YESNOCANCEL);
    const int later = MessageBoxA(nullptr, "Really?", "Ending", MB_OKCANCEL);
    std::_Exit(open == IDCANCEL && later == IDCANCEL && rigui::boxesEnded() ? 0 : 1);
  }
  XSetErrorHandler(ignoreXErrors);
  Display* d = XOpenDisplay(server->display().c_str());
  ASSERT_NE(d, nullptr);
  auto waitFor = [](const std::function<bool()>& ready) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const bool shown = waitFor([&] { return findViewable(d, DefaultRootWindow(d), "Ending") != 0; });
  ::kill(child, SIGTERM);
  int status = 0;
  const bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(shown);
  ASSERT_TRUE(ended) << "the program waited on for its box";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the boxes did not answer Cancel";
  EXPECT_TRUE(waitFor([&] { return findViewable(d, DefaultRootWindow(d), "Ending") == 0; }));
  XCloseDisplay(d);
}

// A box whose asker is killed while it is up goes with it: nothing is left on the
// screen, and no box program left running.
TEST_F(MessageBoxOnX, BoxOfAProgramKilledWhileItAsksGoesWithIt) {
  const std::string caption = "Asker killed";
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    MessageBoxA(nullptr, "Nobody will answer this.", caption.c_str(), MB_OK);
    ::_exit(0);
  }
  XSetErrorHandler(ignoreXErrors);
  Display* d = XOpenDisplay(server->display().c_str());
  ASSERT_NE(d, nullptr);
  auto waitFor = [&](bool shown) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      if ((findViewable(d, DefaultRootWindow(d), caption) != 0) == shown) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const bool appeared = waitFor(true);
  ::kill(asker, SIGKILL);
  ::waitpid(asker, nullptr, 0);
  EXPECT_TRUE(appeared) << "the box did not appear";
  EXPECT_TRUE(waitFor(false)) << "the box stayed after the program that asked was killed";
  XCloseDisplay(d);
}

// A Qt program's box, asked for on its GUI thread.
TEST_F(MessageBoxOnX, QtBoxOnTheGuiThread) {
  QApplication app(appArgc, appArgv);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QtBoxWatcher watcher;
  User user;
  user.caption = "Korvex error";
  user.start();
  const int answer =
      MessageBoxA(nullptr, "No DM2 found.\nIs it plugged in?", "Korvex error", MB_OK | MB_ICONERROR);
  user.join();
  EXPECT_TRUE(user.sawBox);
  EXPECT_TRUE(user.boxClosed);
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(watcher.title.toStdString(), "Korvex error");
  EXPECT_EQ(watcher.text.toStdString(), "No DM2 found.\nIs it plugged in?");
}

// Another thread of a Qt program asks: the box still shows on the GUI thread, and
// Escape answers Cancel.
TEST_F(MessageBoxOnX, QtBoxAskedForByAnotherThreadShowsOnTheGuiThread) {
  QApplication app(appArgc, appArgv);
  QtBoxWatcher watcher;
  User user;
  user.caption = "MIDI LoopBack";
  user.key = XK_Escape;
  user.start();
  std::atomic<int> answer{-1};
  std::thread worker([&] {
    answer = MessageBoxA(nullptr, "Feedback on port 1", "MIDI LoopBack", MB_OKCANCEL);
    QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  worker.join();
  user.join();
  EXPECT_TRUE(user.sawBox);
  EXPECT_EQ(answer.load(), IDCANCEL);
  EXPECT_EQ(watcher.text.toStdString(), "Feedback on port 1");
}

// A Qt program whose GUI thread does not take the box up (here: it waits for the
// asking thread) still gets a box, through the box program, instead of hanging.
TEST_F(MessageBoxOnX, BusyGuiThreadDoesNotDeadlock) {
  QApplication app(appArgc, appArgv);
  User user;
  user.caption = "Tandix NT";
  user.start();
  int answer = -1;
  std::thread worker([&] { answer = MessageBoxA(nullptr, "Port busy", "Tandix NT", MB_OK); });
  worker.join();  // the GUI thread is blocked here and runs no events
  user.join();
  EXPECT_TRUE(user.sawBox);
  EXPECT_EQ(answer, IDOK);
}

}  // namespace
