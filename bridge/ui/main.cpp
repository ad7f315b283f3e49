// korvex: the controller bridge. Reads the DM2, sends MIDI to the chosen output port,
// sends MIDI clock, and drives the ring lights.
#include <QApplication>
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
    "\"korvex\"). Without a stored output port the MIDI Settings dialog opens first.\n"
    "\n"
    "Environment:\n"
    "  RIG_DM2_DIR        folder of the controller's device sockets (the virtual DM2)\n"
    "  RIG_REGISTRY_DIR   folder of the registry hives (MIDI drivers, calibration)\n"
    "  QT_QPA_PLATFORM    Qt platform, e.g. offscreen to run without a display\n"
    "\n"
    "Options:\n"
    "  -h, --help         show this text and exit\n";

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
  korvex::KorvexApp app;
  return app.run();
}
