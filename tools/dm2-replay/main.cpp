// dm2-replay: serves the recorded DM2 (a file of responses) until interrupted, and logs
// the light reports it receives.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/dm2/recorded.h"

namespace {

// Prints the help text to the given stream: standard output for --help, standard error after a
// wrong or missing option.
void usage(std::ostream& out) {
  out << "Usage: dm2-replay --responses FILE [--record FILE] [--name NAME]\n"
         "\n"
         "Serves a recorded DM2 controller until interrupted: read requests are answered\n"
         "from the response file, light reports are kept and, with --record, appended to\n"
         "FILE as one line of hex bytes each.\n"
         "\n"
         "  --responses FILE  a regular file of at most 16 MiB, one item a line ('#'\n"
         "                    starts a comment):\n"
         "                      read 00 11 ...   answer to the next read (hex; \"20*10\"\n"
         "                                       repeats a byte; any length up to 4096\n"
         "                                       bytes)\n"
         "                      read fail        the next read fails\n"
         "                      lights 00 11 ... answer to the next light report\n"
         "                                       (default: the report echoed)\n"
         "                      lights fail      the next light report fails\n"
         "                      loop             after the last read start again\n"
         "                                       (default: the last one repeats)\n"
         "  --record FILE     append each light report received to FILE\n"
         "  --name NAME       device name (default \"recorded\")\n"
         "  --help            this text\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string responses, record, name = "recorded";
  // Options are read in order, and a repeated option overwrites the earlier value. The first
  // argument that is neither help nor a known option with a value after it ends the program with
  // code 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    }
    // The check i + 1 < argc sends an option given last, such as a bare "--name", to the error
    // below instead of reading past argv.
    if ((arg == "--responses" || arg == "--record" || arg == "--name") && i + 1 < argc) {
      (arg == "--responses" ? responses : arg == "--record" ? record : name) = argv[++i];
      continue;
    }
    std::cerr << "dm2-replay: unknown or incomplete option \"" << arg << "\"\n\n";
    usage(std::cerr);
    return 2;
  }
  // Without a response file there is nothing to serve, so this is a usage error like a bad option.
  if (responses.empty()) {
    std::cerr << "dm2-replay: --responses FILE is needed\n\n";
    usage(std::cerr);
    return 2;
  }
  // The response file is read while the stop signals still end the program at once.
  dm2::RecordedDevice device;
  std::string error;
  // Every failure before serving exits with code 2, with the loader's message after the program's
  // name. A clean stop exits with 0.
  if (!device.load(responses, &error)) {
    std::cerr << "dm2-replay: " << error << "\n";
    return 2;
  }
  // Block the stop signals before the device thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (!record.empty()) {
    // Found out now rather than losing every report to a file that cannot be written.
    if (!std::ofstream(record, std::ios::app)) {
      std::cerr << "dm2-replay: cannot write " << record << "\n";
      return 2;
    }
    // The log is set only once the file has been shown to open for appending.
    device.setLightLog(record);
  }
  if (!device.start(name, &error)) {
    std::cerr << "dm2-replay: cannot serve the device: " << error << "\n";
    return 2;
  }
  // Flushed with endl, so anyone watching the output sees this line as soon as the device is up.
  std::cout << "dm2-replay: serving " << device.path() << std::endl;
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives. Both lead to the same orderly stop and summary.
  sigwait(&stopSignals, &sig);
  device.stop();
  std::cout << "dm2-replay: " << device.reads() << " reads, " << device.lightReports().size() << " light reports"
            << std::endl;
  return 0;
}
