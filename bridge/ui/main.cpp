// korvex: the controller bridge. Reads the DM2, sends MIDI to the chosen output port,
// sends MIDI clock, and drives the ring lights.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bridge/ui/app.h"

namespace {

const char* const kUsage =
    "Usage: korvex [--help]\n"
    "\n"
    "The controller bridge of the live loop rig: reads the DM2 controller about every\n"
    "2 ms, turns its controls into MIDI on the output port chosen under\n"
    "Options > MIDI Settings..., sends MIDI clock at the set tempo and drives the ring\n"
    "lights.\n"
    "\n"
    "Settings are kept in the user's profile (organisation \"halvik\", application\n"
    "\"korvex\"). Without a stored output port the MIDI Settings dialog opens first\n"
    "(not without a display: korvex then sends nowhere and says so). The error output\n"
    "tells the ports in use, e.g. \"korvex: MIDI output port: Tandix NT:  1\" or\n"
    "\"korvex: MIDI output port: none\". A stored port that is missing stays stored.\n"
    "\n"
    "Environment:\n"
    "  RIG_DM2_DIR        folder of the controller's device sockets (the virtual DM2)\n"
    "  RIG_DM2_USB        0: do not look for the controller on USB\n"
    "  RIG_REGISTRY_DIR   folder of the registry hives (MIDI drivers, calibration)\n"
    "  QT_QPA_PLATFORM    Qt platform, e.g. offscreen to run without a display\n"
    "\n"
    "The controller is used from the virtual DM2's sockets or over USB (the udev rule\n"
    "70-liveloop-dm2.rules grants access). One that goes away is reported once and\n"
    "taken up again when it returns; the error output says when it connects.\n"
    "\n"
    "SIGINT and SIGTERM close the program as File > Exit does, without asking to save,\n"
    "also while a dialog or a box is open.\n"
    "\n"
    "Options:\n"
    "  -h, --help         show this text and exit\n";

// SIGINT and SIGTERM close the program the ordinary way, so the settings are saved
// and the controller's lights go off: the handler only wakes the main thread.
int g_signalPipe[2] = {-1, -1};
std::atomic<bool> g_quit{false};

void onSignal(int) {
  g_quit = true;
  char c = 'q';
  ssize_t n = ::write(g_signalPipe[1], &c, 1);
  (void)n;
}

void installQuitSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
    // exit, not quit: it also ends a dialog's or a box's own loop, and it holds
    // before the main loop has started (the first-start MIDI Settings dialog).
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  QApplication qapp(argc, argv);
  QApplication::setOrganizationName("halvik");
  QApplication::setApplicationName("korvex");
  for (int i = 1; i < argc; ++i) {
    std::fprintf(stderr, "korvex: unknown option '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }
  installQuitSignals();
  korvex::KorvexApp app;
  app.startup();
  int rc = g_quit ? 0 : app.exec();
  app.shutdown();
  return rc;
}
