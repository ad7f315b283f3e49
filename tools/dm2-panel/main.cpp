// dm2-panel: the virtual DM2. A window anyone can play, or headless, driven by a script.
#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/dm2-panel/panel_model.h"
#include "tools/dm2-panel/panel_window.h"
#include "tools/dm2-panel/script.h"

namespace {

// Writes the whole help text, ending with the control table from controlHelp(); main sends it to
// standard output for --help and to standard error after a bad option.
void usage(std::ostream& out) {
  out << "Usage: dm2-panel [--name NAME]\n"
         "       dm2-panel --headless [--script FILE [--times] [--start-after FILE]] [--name NAME]\n"
         "       dm2-panel --present\n"
         "\n"
         "The virtual DM2 controller. It serves a DM2 device that the bridge finds and opens\n"
         "like the real controller: the window shows the controller, played with the mouse\n"
         "(drag the rings, the joystick pad and the crossfader; right click holds a button)\n"
         "and the keyboard, its ring lights lit by the bridge.\n"
         "\n"
         "When no calibration is stored, the panel stores its own values first (every axis\n"
         "0 to 255, centre 127), so the bridge accepts it; a stored calibration is kept.\n"
         "\n"
         "  --name NAME      device name (default \"panel\"); letters, digits, '.', '_', '-'\n"
         "  --headless       no window; with --script runs the script and exits (0 when every\n"
         "                   step held, 1 when one failed, 2 on a usage or script error);\n"
         "                   without it serves the device until interrupted\n"
         "  --script FILE    steps, one a line ('#' starts a comment); a regular file of at\n"
         "                   most 1 MiB:\n"
         "      press NAME | release NAME | tap NAME\n"
         "      axis joyx|joyy|crossfader RAW        (0..255)\n"
         "      turn left|right AMOUNT               (clockwise positive; the DM2 reports\n"
         "                                           clockwise as negative motion)\n"
         "      wait MS | wait-open [MS] | wait-reads N [MS] | wait-file PATH [MS]\n"
         "      expect-lights LEFT RIGHT [MS]        (ring bytes, bit k = position k lit)\n"
         "      calibrate CrMin CrMax CroCenter xMin xMax xCenter yMin yMax yCenter\n"
         "                                           (-32768..32767 each)\n"
         "  --times          with --script: each step's line starts with the time it began,\n"
         "                   \"@<milliseconds since the epoch> \"\n"
         "  --start-after GO with --script: serve the device at once but begin the script only\n"
         "                   once the file GO exists, so that a program can first get ready\n"
         "                   (the rig's run command creates it when the bridge says it has\n"
         "                   loaded its mapping)\n"
         "  --present        list the DM2 devices being served (one socket a line) and exit:\n"
         "                   0 when there is one, 1 when there is none\n"
         "  --help           this text\n"
         "\n"
         "Devices live under $RIG_DM2_DIR (default $XDG_RUNTIME_DIR/liveloop-rig/dm2).\n"
         "\n"
         "Controls (script name, key, what it is):\n"
      << panel::controlHelp();
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false, times = false;
  std::string script, name = "panel", startAfter;
  // Options are handled left to right, and --help and --present act and return at once, so
  // anything after them goes unchecked: "--present --bogus" exits with the --present status.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--headless") {
      headless = true;
    } else if (arg == "--times") {
      times = true;
    } else if (arg == "--present") {
      // Every path found is printed before the result is checked. An enumeration failure therefore
      // exits 2 even when some paths were listed, and otherwise any non-empty list gives 0.
      dm2::Result result = dm2::Result::ok;
      const std::vector<std::string> present = dm2::presentDevices(dm2::kControllerClass, &result);
      for (const std::string& path : present) std::cout << path << "\n";
      if (result == dm2::Result::enumerationFailed) {
        std::cerr << "dm2-panel: the device folder " << dm2::classFolder(dm2::kControllerClass)
                  << " cannot be read or is not private to this user\n";
        return 2;
      }
      return present.empty() ? 1 : 0;
    } else if ((arg == "--script" || arg == "--name") && i + 1 < argc) {
      (arg == "--script" ? script : name) = argv[++i];
    } else if (arg == "--start-after" && i + 1 < argc) {
      startAfter = argv[++i];
    } else {
      // Also reached by --script, --name or --start-after given as the last argument, because the
      // value test i + 1 < argc fails for them.
      std::cerr << "dm2-panel: unknown or incomplete option \"" << arg << "\"\n\n";
      usage(std::cerr);
      return 2;
    }
  }
  // These checks come after the whole loop, so the order in which the options appear does not
  // matter.
  if (!script.empty() && !headless) {
    std::cerr << "dm2-panel: --script needs --headless\n";
    return 2;
  }
  // When both --times and --start-after lack a script, only --times is named in the message.
  if ((times || !startAfter.empty()) && script.empty()) {
    std::cerr << "dm2-panel: " << (times ? "--times" : "--start-after") << " needs --script\n";
    return 2;
  }

  // The script is read and parsed before the device is served, so a bad script exits 2 without
  // ever creating the device.
  std::vector<panel::Step> steps;
  if (!script.empty()) {
    std::string text, error;
    if (!panel::readScriptFile(script, text, &error)) {
      std::cerr << "dm2-panel: " << error << "\n";
      return 2;
    }
    if (!panel::parseScript(text, steps, &error)) {
      std::cerr << "dm2-panel: " << script << ", " << error << "\n";
      return 2;
    }
  }

  // Serving until interrupted: block the stop signals before any thread starts, so only
  // sigwait sees them. A script run keeps their default action.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Only SIGINT and SIGTERM are blocked, and only in the serve-until-interrupted mode; any other
  // signal keeps its default action.
  if (headless && script.empty()) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string error;
  bool calibrated = false;
  // A calibration failure is reported but not fatal: the device is still served, and the bridge
  // may then refuse it.
  if (!panel::calibrateIfMissing(&calibrated, &error))
    std::cerr << "dm2-panel: no calibration is stored and the panel's could not be: " << error << "\n";
  else if (calibrated)
    std::cout << "dm2-panel: no calibration was stored; stored the panel's (0 to 255, centre 127)" << std::endl;

  panel::PanelModel model;
  // QApplication is built here only because the message box needs one; with or without the box,
  // the exit status is 2.
  if (!model.startDevice(name, &error)) {
    std::cerr << "dm2-panel: cannot serve the device: " << error << "\n";
    if (!headless) {
      QApplication app(argc, argv);
      QMessageBox::critical(nullptr, "DM2 panel",
                            QString::fromStdString("The virtual controller cannot be served:\n" + error +
                                                   "\n\nStart it with another --name to run a second one."));
    }
    return 2;
  }
  // std::endl flushes, so a program reading this output sees the device path at once.
  std::cout << "dm2-panel: serving " << model.devicePath() << std::endl;

  if (headless) {
    if (script.empty()) {
      int sig = 0;
      // Returns on whichever of the two blocked signals arrives first; returning lets the model's
      // destructor stop the device.
      sigwait(&stopSignals, &sig);
      return 0;
    }
    // Polls every 20 ms with no time limit. The error_code overload turns a failed status check
    // into "not there yet" instead of an exception.
    if (!startAfter.empty()) {
      std::cout << "dm2-panel: the script begins once " << startAfter << " exists" << std::endl;
      std::error_code ec;
      while (!std::filesystem::exists(startAfter, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A failed step exits 1, which keeps it apart from the usage and script errors that exit 2.
    if (!panel::runScript(model, steps, std::cout, &error, times)) {
      std::cerr << "dm2-panel: " << script << ", " << error << "\n";
      return 1;
    }
    std::cout << "dm2-panel: script done" << std::endl;
    return 0;
  }

  // The window's event loop runs until the window closes, and its result becomes the exit status.
  QApplication app(argc, argv);
  panel::PanelWindow window(model);
  window.show();
  return app.exec();
}
