// A user's hand on an X server for the run command's tests: waits for a window by its
// title, and asks a window to close the way a window manager does when its close
// button is clicked (a WM_DELETE_WINDOW message under WM_PROTOCOLS).
//   xwindow wait TITLE [SECONDS]   prints the window's id once a mapped window whose
//                                  title starts with TITLE is there; exit 1 on time out
//   xwindow close TITLE            sends the close request; exit 1 when there is no such
//                                  window
// The server is the one DISPLAY names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The first mapped window under `w` whose title starts with `title`; 0 when none.
Window findWindow(Display* display, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, w, &name) && name) {
    const bool match = std::strncmp(name, title.c_str(), title.size()) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findWindow(display, children[i], title);
  if (children) XFree(children);
  return found;
}

int usage() {
  std::fputs("usage: xwindow wait TITLE [SECONDS] | xwindow close TITLE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1], title = argv[2];
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xwindow: cannot open the display \"%s\"\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 1;
  }
  // A window may go between listing it and asking about it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int status = 0;
  if (command == "wait") {
    const double seconds = argc > 3 ? std::atof(argv[3]) : 60.0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Window w = 0;
    while (!(w = findWindow(display, DefaultRootWindow(display), title)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (w)
      std::printf("0x%lx\n", static_cast<unsigned long>(w));
    else
      std::fprintf(stderr, "xwindow: no window \"%s\" within %g s\n", title.c_str(), seconds);
    status = w ? 0 : 1;
  } else if (command == "close") {
    const Window w = findWindow(display, DefaultRootWindow(display), title);
    if (w) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, w, False, NoEventMask, &event);
      XSync(display, False);
    } else {
      std::fprintf(stderr, "xwindow: no window \"%s\" to close\n", title.c_str());
    }
    status = w ? 0 : 1;
  } else {
    status = usage();
  }
  XCloseDisplay(display);
  return status;
}
