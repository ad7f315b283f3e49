// korvex in a real X server (a private Xvfb), started as a new user would start it:
// the first-start MIDI Settings dialog and the controller message are answered with
// the keyboard, an editor is opened by a mouse click on the controller picture and
// another through the menu's keyboard access, screenshots are kept, and the main
// window's close box (the window manager's delete request) ends the program with 0.
#include <QImage>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/ui/dialogs.h"
#include "bridge/ui/picture.h"
#include "bridge/ui/tests/fixture.h"
#include "looper/screen/tests/xserver.h"

using namespace bridgetest;

namespace {

const auto* const env = testing::AddGlobalTestEnvironment(new FrameEnvironment);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;  // x, y on the root window
};

Geometry geometryOf(XClient& c, Window w) {
  Geometry g;
  XWindowAttributes a;
  if (!XGetWindowAttributes(c.display(), w, &a)) return g;
  Window child;
  XTranslateCoordinates(c.display(), w, DefaultRootWindow(c.display()), 0, 0, &g.x, &g.y, &child);
  g.width = a.width;
  g.height = a.height;
  return g;
}

// The window's pixels, kept as a PNG among the test's artefacts.
QImage screenshot(XClient& c, Window w, const std::string& name) {
  const Geometry g = geometryOf(c, w);
  std::vector<std::uint32_t> pixels = c.grab(w, g.width, g.height);
  QImage image(g.width, g.height, QImage::Format_RGB32);
  for (int y = 0; y < g.height && !pixels.empty(); ++y)
    for (int x = 0; x < g.width; ++x) image.setPixel(x, y, 0xFF000000u | pixels[static_cast<size_t>(y) * g.width + x]);
  std::filesystem::create_directories(KORVEX_ARTEFACTS);
  image.save(QString::fromStdString(std::string(KORVEX_ARTEFACTS) + "/" + name + ".png"));
  return image;
}

// A screenshot once the window has finished drawing: three grabs in a row, a moment
// apart, agree.
QImage settledScreenshot(XClient& c, Window w, const std::string& name) {
  QImage last = screenshot(c, w, name);
  int same = 0;
  XClient::waitFor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    QImage now = screenshot(c, w, name);
    same = now == last ? same + 1 : 0;
    last = now;
    return same >= 2;
  });
  return last;
}

void click(XClient& c, int rootX, int rootY) {
  XTestFakeMotionEvent(c.display(), DefaultScreen(c.display()), rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(c.display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(c.display(), 1, False, CurrentTime);
  XSync(c.display(), False);
}

// Alt and a letter, as a user opens a menu.
void altKey(XClient& c, KeySym letter) {
  const KeyCode alt = XKeysymToKeycode(c.display(), XK_Alt_L);
  XTestFakeKeyEvent(c.display(), alt, True, CurrentTime);
  c.type(letter);
  XTestFakeKeyEvent(c.display(), alt, False, CurrentTime);
  XSync(c.display(), False);
}

// What a window manager sends when the close box is clicked.
void closeBox(XClient& c, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(c.display(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(c.display(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.display(), w, False, NoEventMask, &e);
  XSync(c.display(), False);
}

// Waits (with a generous limit) for a shown window with this title; 0 when none came.
Window waitForWindow(XClient& c, const std::string& title) {
  Window w = 0;
  XClient::waitFor([&] { return (w = c.findWindow(title)) != 0; });
  return w;
}

bool gone(XClient& c, const std::string& title) {
  return XClient::waitFor([&] { return c.findWindow(title) == 0; });
}

}  // namespace

TEST(KorvexOnAnXServer, ANewUserStartsItOpensEditorsAndClosesItWithTheCloseBox) {
  XServer server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start";
  XClient& c = server.client();
  freshProfile();  // a first run: no ports stored

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("RIG_UI_LOG");
    ::execl(KORVEX_PROGRAM, KORVEX_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  // The MIDI Settings dialog comes first; Enter takes its OK.
  Window settings = waitForWindow(c, "Korvex - MIDI Settings");
  ASSERT_NE(settings, 0u);
  settledScreenshot(c, settings, "korvex-first-start-midi-settings");
  c.focus(settings);
  c.type(XK_Return);
  ASSERT_TRUE(gone(c, "Korvex - MIDI Settings"));
  // No controller here: its message, answered with Enter.
  Window message = waitForWindow(c, "Korvex error");
  ASSERT_NE(message, 0u);
  c.focus(message);
  c.type(XK_Return);

  Window main = waitForWindow(c, "Korvex");
  ASSERT_NE(main, 0u);
  // Wait until the picture is drawn, and find where it lies (below the menu bar).
  const korvex::HitPicture picture = korvex::controllerPicture();
  int top = -1;
  QImage shot;
  ASSERT_TRUE(XClient::waitFor([&] {
    shot = screenshot(c, main, "korvex-main-window");
    for (int y = 0; y + picture.picture.height() <= shot.height() && top < 0; ++y) {
      bool same = true;
      for (int x = 0; x < picture.picture.width() && same; x += 2)
        same = (shot.pixel(korvex::MainWindow::kPictureX + x, y + 40) & 0xFFFFFF) == (picture.picture.pixel(x, 40) & 0xFFFFFF);
      if (same) top = y;
    }
    return top >= 0;
  })) << "the controller picture is not in the main window";
  // the client area starts under the menu bar, and the picture kPictureY below it
  EXPECT_GT(top, korvex::MainWindow::kPictureY);

  // A click on the warp buttons opens their editor.
  const Geometry g = geometryOf(c, main);
  int px = -1, py = -1;
  for (int y = 0; y < picture.picture.height() && px < 0; ++y)
    for (int x = 0; x < picture.picture.width() && px < 0; ++x)
      if (picture.regionAt(x, y) == korvex::kRegionWarp) px = x + 3, py = y + 3;
  ASSERT_EQ(picture.regionAt(px, py), korvex::kRegionWarp);
  click(c, g.x + korvex::MainWindow::kPictureX + px, g.y + top + py);
  Window warp = waitForWindow(c, "Korvex - Warp Buttons");
  ASSERT_NE(warp, 0u);
  settledScreenshot(c, warp, "korvex-warp-buttons");
  c.focus(warp);
  c.type(XK_Escape);
  ASSERT_TRUE(gone(c, "Korvex - Warp Buttons"));

  // Alt+S opens Settings, S takes "Scratch Rings...".
  c.focus(main);
  Window rings = 0;
  ASSERT_TRUE(XClient::waitFor([&] {
    altKey(c, XK_s);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.type(XK_s);
    return XClient::waitFor([&] { return (rings = c.findWindow("Korvex - Scratch Rings")) != 0; });
  }));
  settledScreenshot(c, rings, "korvex-scratch-rings");
  c.focus(rings);
  c.type(XK_Escape);
  ASSERT_TRUE(gone(c, "Korvex - Scratch Rings"));

  // The close box ends the program, nothing having changed: no question, exit code 0.
  closeBox(c, main);
  int status = 0;
  ASSERT_TRUE(XClient::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  reaper.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KorvexOnAnXServer, SigtermEndsItWhileADialogOrABoxWaits) {
  XServer server;
  ASSERT_TRUE(server.start()) << "Xvfb did not start";
  XClient& c = server.client();
  // the first-start MIDI Settings dialog; the controller's message box; an editor
  const char* waiting[] = {"Korvex - MIDI Settings", "Korvex error", "Korvex - Warp Joystick"};
  for (const char* title : waiting) {
    SCOPED_TRACE(title);
    freshProfile();
    storeSetting("BPM", 91);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      ::unsetenv("RIG_UI_LOG");
      ::execl(KORVEX_PROGRAM, KORVEX_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Answer what comes before the awaited window with Enter.
    for (const char* before : waiting) {
      if (std::string(before) == title) break;
      Window w = waitForWindow(c, before);
      ASSERT_NE(w, 0u);
      c.focus(w);
      c.type(XK_Return);
      ASSERT_TRUE(gone(c, before));
    }
    if (std::string(title) == "Korvex - Warp Joystick") {
      Window main = waitForWindow(c, "Korvex");
      ASSERT_NE(main, 0u);
      c.focus(main);
      ASSERT_TRUE(XClient::waitFor([&] {
        altKey(c, XK_s);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c.type(XK_j);
        return XClient::waitFor([&] { return c.findWindow(title) != 0; });
      }));
    }
    ASSERT_NE(waitForWindow(c, title), 0u);
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = XClient::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(storedSetting("BPM").toUInt(), 91u);
    EXPECT_TRUE(storedSetting("lastfile").isValid());  // written at shutdown
  }
}
