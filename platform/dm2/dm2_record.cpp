// dm2-record: captures the input reports of a DM2 controller plugged in over USB into
// a response file that the recorded device replays, so a session on the real
// controller can become a test.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dm2/usb.h"

namespace {

const char* const kUsage =
    "Usage: dm2-record [--seconds N] [--device ID] FILE\n"
    "\n"
    "Records the input reports of the DM2 controller plugged in over USB (0665:0301)\n"
    "for N seconds (default 10) and writes them to FILE as \"read\" lines, one per\n"
    "report, in the response-file format the recorded device replays. Play the\n"
    "controller meanwhile; \"-\" as FILE writes to standard output.\n"
    "\n"
    "Options:\n"
    "  --seconds N   how long to record (default 10)\n"
    "  --device ID   the controller at this USB place (\"<bus>-<ports>\"); default: the\n"
    "                first one found\n"
    "  --list        list the controllers plugged in and exit\n"
    "  -h, --help    show this text and exit\n"
    "\n"
    "Without access to the controller, install the udev rule 70-liveloop-dm2.rules\n"
    "(cmake --install does) and plug the controller in again.\n";

}  // namespace

// Parses the arguments, picks a controller, opens it, then records into the file. Exit status is 0
// after help, a listing or a recording without error; 2 for a usage mistake; 1 when no controller
// is found, it cannot be opened, the file cannot be written, or recording reports an error.
int main(int argc, char** argv) {
  double seconds = 10.0;
  std::string device;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(a, "--list")) {
      for (const std::string& id : dm2::usb::presentControllers()) std::printf("%s\n", id.c_str());
      return 0;
    }
    // Both options need a following value. When either is the last argument, the check fails and
    // the argument falls through to the unknown-option case below.
    if ((!std::strcmp(a, "--seconds") || !std::strcmp(a, "--device")) && i + 1 < argc) {
      const char* v = argv[++i];
      // The third character tells the two options apart: 'd' in "--device", 's' in "--seconds".
      if (a[2] == 'd') {
        device = v;
        continue;
      }
      char* end = nullptr;
      seconds = std::strtod(v, &end);
      // Refuses an empty value, trailing text ("5s" leaves `end` on 's'), zero, negatives and NaN
      // (NaN fails `seconds > 0.0`), and anything over one day.
      if (end == v || *end || !(seconds > 0.0) || seconds > 24 * 3600.0) {
        std::fprintf(stderr, "dm2-record: --seconds wants a number of seconds above 0, not '%s'\n", v);
        return 2;
      }
      continue;
    }
    // A lone "-" is not an option: it names standard output as the file.
    if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "dm2-record: unknown option '%s'\n\n%s", a, kUsage);
      return 2;
    }
    if (!file.empty()) {
      std::fprintf(stderr, "dm2-record: one output file only\n\n%s", kUsage);
      return 2;
    }
    file = a;
  }
  if (file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (device.empty()) {
    std::vector<std::string> found = dm2::usb::presentControllers();
    if (found.empty()) {
      std::fputs("dm2-record: no DM2 controller is plugged in over USB\n", stderr);
      return 1;
    }
    device = found.front();
  }
  dm2::usb::Session session;
  std::string why;
  if (session.open(device, &why) != dm2::Result::ok) {
    std::fprintf(stderr, "dm2-record: %s\n", why.c_str());
    return 1;
  }
  // The controller is opened before the file, so a failed open creates or truncates no file.
  std::FILE* out = file == "-" ? stdout : std::fopen(file.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "dm2-record: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "dm2-record: recording USB %s for %g s; play the controller now\n", device.c_str(), seconds);
  std::string error;
  // Returns the number of reports written. A non-empty `error` makes the run fail even when some
  // reports were written; the file is closed and the count is printed either way.
  const std::uint64_t n = dm2::usb::recordReports(session, seconds, out, &error);
  if (out != stdout) std::fclose(out);
  std::fprintf(stderr, "dm2-record: %llu reports written%s%s\n", static_cast<unsigned long long>(n),
               error.empty() ? "" : "; ", error.c_str());
  return error.empty() ? 0 : 1;
}
