// performance-picture: draws a recorded performance (a WAV file) with the moments of
// its steps, as a PPM picture.
#include <sndfile.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/performance-picture/picture.h"

namespace {

// Printed to standard output for --help and to standard error when the argument count is wrong.
const char* const kUsage =
    "Usage: performance-picture RECORDING.wav EVENTS OUT.ppm [--size WIDTHxHEIGHT]\n"
    "\n"
    "Draws the recording's waveform (the lowest and highest sample of each column), a\n"
    "line every second, and a line at each event: pad presses in red, other steps in\n"
    "blue. EVENTS has one event a line, \"SECONDS press|step LABEL\", seconds counted from\n"
    "the start of the recording ('#' starts a comment). The picture is a binary PPM\n"
    "(1200x300 unless --size says otherwise); `convert OUT.ppm OUT.png` makes a PNG.\n"
    "Exit code 0 when the picture is written, 2 on bad arguments or input.\n";

// Returns 2 so callers can return its result straight from main as the exit code.
int fail(const std::string& why) {
  std::cerr << "performance-picture: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int width = 1200, height = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // --size takes the next argument, e.g. "640x480" reads as 640, 'x', 480. A --size with nothing
    // after it is kept as an ordinary argument.
    if (a == "--size" && i + 1 < argc) {
      char x = 0;
      std::istringstream size(argv[++i]);
      if (!(size >> width >> x >> height) || x != 'x' || width < 16 || height < 16 || width > 8192 || height > 8192)
        return fail("--size wants WIDTHxHEIGHT, each 16 to 8192");
      continue;
    }
    args.push_back(a);
  }
  if (args.size() != 3) {
    std::cerr << kUsage;
    return 2;
  }

  SF_INFO info{};
  SNDFILE* wav = sf_open(args[0].c_str(), SFM_READ, &info);
  if (!wav) return fail("cannot read " + args[0] + ": " + sf_strerror(nullptr));
  // Sized for the frames the header reports, then cut down to the frames actually read.
  std::vector<float> samples(std::size_t(info.frames) * std::size_t(info.channels));
  const sf_count_t got = sf_readf_float(wav, samples.data(), info.frames);
  sf_close(wav);
  samples.resize(std::size_t(got) * std::size_t(info.channels));

  std::ifstream eventsFile(args[1]);
  if (!eventsFile) return fail("cannot read " + args[1]);
  std::stringstream text;
  text << eventsFile.rdbuf();
  std::vector<perfpic::Event> events;
  std::string error;
  // The parser's "line N: ..." error is prefixed with the events file name.
  if (!perfpic::parseEvents(text.str(), events, &error)) return fail(args[1] + ", " + error);

  const perfpic::Image image = perfpic::draw(samples, info.channels, info.samplerate, events, width, height);
  std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
  out << perfpic::toPpm(image);
  if (!out.flush()) return fail("cannot write " + args[2]);
  // Duration is frames read divided by the sample rate.
  std::cout << args[2] << ": " << width << "x" << height << ", " << double(got) / info.samplerate << " s, "
            << events.size() << " events\n";
  return 0;
}
