// vantor: the live looper. Runs in a rig folder.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "looper/app/vantorapp.h"
#include "platform/ui/messagebox.h"

namespace {

const char* const kUsage =
    "usage: vantor [--help]\n"
    "\n"
    "Other arguments are ignored (a note on the standard error names each one).\n"
    "\n"
    "The live looper: two decks playing the sound files of a folder each, loop points\n"
    "from the markers of WAV files, FX samples, effect plug-ins, played from one MIDI\n"
    "input port and the keyboard (F1 in the window shows the keys).\n"
    "\n"
    "Run it in its rig folder. The working directory holds:\n"
    "  vantor.ini   the settings; when it is missing a configuration dialog asks for\n"
    "               the MIDI input and the sound cards and writes it\n"
    "  vantor.gif   the background picture, 800 by 600 pixels\n"
    "  FX/          the FX samples (*.wav, *.mp3)\n"
    "  VST/         the effect plug-ins (*.so), loaded for each deck\n"
    "\n"
    "Escape or closing the window ends it (as do Ctrl+C and SIGTERM, also while a box\n"
    "or the folder picker is open); the settings are saved then.\n"
    "\n"
    "SIGUSR1 makes it log how many MIDI messages it has taken so far (\"vantor: N MIDI\n"
    "messages taken\"); it logs that line once more when it ends.\n";

// The window closes at the next frame; a box or dialog the looper waits for closes at
// once, so the run goes on to its end and saves the settings.
void onStopSignal(int) {
  requestVantorStop();
  rigui::endBoxes();
}
void onReportSignal(int) { requestVantorMidiReport(); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A launcher may pass a path or an option of its own: vantor takes none, so it
    // says what it ignores and starts as usual.
    std::fprintf(stderr, "vantor: ignoring the argument '%s' (see vantor --help)\n", argv[i]);
  }
  // Ending from the terminal or the session closes the window, so the settings are saved.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction report {};
  report.sa_handler = onReportSignal;
  sigemptyset(&report.sa_mask);
  report.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &report, nullptr);
  return runVantor();
}
