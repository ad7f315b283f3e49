// A private X server (Xvfb) for window tests, and a user at its keyboard: keys are
// typed through the server's test extension into whichever window has the focus, as a
// person's key presses would arrive.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One connection to the server. A connection belongs to one thread.
class XClient {
 public:
  explicit XClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });  // a window may go meanwhile
  }
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool connected() const { return display_ != nullptr; }

  ::Display* display() const { return display_; }

  // The first mapped window whose title is `title`; 0 when there is none.
  Window findWindow(const std::string& title) { return findIn(DefaultRootWindow(display_), title); }

  // Waits (up to a generous limit) for `ready`, calling `step` in between; false on time out.
  static bool waitFor(const std::function<bool()>& ready, const std::function<void()>& step = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (step) step();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void focus(Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  // Presses and releases the key of `keysym`, with Control held when `control`.
  void type(KeySym keysym, bool control = false) {
    const KeyCode controlCode = XKeysymToKeycode(display_, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (control) XTestFakeKeyEvent(display_, controlCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(display_, controlCode, False, CurrentTime);
    XSync(display_, False);
  }
  // Holds a key down (the server repeats nothing by itself here) and lets it go.
  void press(KeySym keysym) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), True, CurrentTime);
    XSync(display_, False);
  }
  void release(KeySym keysym) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), False, CurrentTime);
    XSync(display_, False);
  }
  // Lower-case letters and digits of `text`, one key each.
  void typeText(const std::string& text) {
    for (char c : text) type(static_cast<KeySym>(static_cast<unsigned char>(c)));
  }

  // The window's pixels as 0x00RRGGBB words, rows from the top.
  std::vector<std::uint32_t> grab(Window w, int width, int height) {
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(display_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFFu);
    XDestroyImage(image);
    return out;
  }

 private:
  Window findIn(Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      const bool match = title == name;
      XFree(name);
      XWindowAttributes a;
      if (match && XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = findIn(children[i], title);
    if (children) XFree(children);
    return found;
  }

  ::Display* display_ = nullptr;
};

// A private Xvfb on a free display number (it names it on a pipe), with a connection
// for the test's main thread.
class XServer {
 public:
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    client_ = std::make_unique<XClient>(name_);
    return client_->connected();
  }
  ~XServer() {
    client_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& name() const { return name_; }
  XClient& client() { return *client_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::unique_ptr<XClient> client_;
};
