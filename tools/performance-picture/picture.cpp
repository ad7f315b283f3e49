/*
 * Turns a recording into a picture and writes it out. draw fills the background, then adds lines
 * at whole seconds, the waveform band, and the event lines with presses drawn last. parseEvents
 * turns the events text into Event values for draw. toPpm writes an Image as binary PPM. put skips
 * pixels outside the image, so each drawing step may reach past the edges.
 */
#include "tools/performance-picture/picture.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace perfpic {
namespace {

// The rgb buffer is row-major with 3 bytes per pixel. Coordinates outside the image are ignored.
void put(Image& im, int x, int y, const std::uint8_t (&c)[3]) {
  if (x < 0 || y < 0 || x >= im.width || y >= im.height) return;
  std::uint8_t* p = &im.rgb[(std::size_t(y) * im.width + x) * 3];
  p[0] = c[0];
  p[1] = c[1];
  p[2] = c[2];
}

void column(Image& im, int x, const std::uint8_t (&c)[3]) {
  for (int y = 0; y < im.height; ++y) put(im, x, y, c);
}

}  // namespace

// A width or height below 1 becomes 1, and a channel count below 1 is treated as 1. With no frames
// or a rate of 0 or less, the background alone is returned.
Image draw(const std::vector<float>& interleaved, int channels, int rate, const std::vector<Event>& events,
           int width, int height) {
  Image im;
  im.width = std::max(width, 1);
  im.height = std::max(height, 1);
  im.rgb.resize(std::size_t(im.width) * im.height * 3);
  for (std::size_t i = 0; i < im.rgb.size(); i += 3) std::copy(kBackground, kBackground + 3, &im.rgb[i]);
  channels = std::max(channels, 1);
  const std::size_t frames = interleaved.size() / std::size_t(channels);
  const double seconds = rate > 0 ? double(frames) / rate : 0;
  if (seconds <= 0) return im;
  // Maps seconds to a column: 2.5 s of 10 s at width 1200 gives column 300. The end time gives
  // column width, which put skips.
  const auto xOf = [&](double s) { return int(std::floor(s / seconds * im.width)); };

  // One line at each whole second strictly inside the recording, none at 0.
  for (int s = 1; s < seconds; ++s) column(im, xOf(s), kSecond);

  const int mid = im.height / 2;
  const double half = (im.height - 1) / 2.0;
  // Each column covers frames [first, last), with at least one frame. At 1000 frames and width
  // 1200, column 0 covers frame 0 alone. lo and hi start at 0, so the band always includes the
  // middle row.
  for (int x = 0; x < im.width; ++x) {
    const std::size_t first = frames * std::size_t(x) / std::size_t(im.width);
    const std::size_t last = std::max(first + 1, frames * std::size_t(x + 1) / std::size_t(im.width));
    float lo = 0, hi = 0;
    for (std::size_t f = first; f < last && f < frames; ++f)
      for (int c = 0; c < channels; ++c) {
        const float v = std::clamp(interleaved[f * channels + c], -1.0f, 1.0f);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    // Rows grow downward, so hi sets the top. At height 300: mid is 150 and half is 149.5. hi = 1
    // gives row 0. lo = -1 gives row 300, which put skips.
    const int top = mid - int(std::lround(hi * half));
    const int bottom = mid - int(std::lround(lo * half));
    for (int y = top; y <= bottom; ++y) put(im, x, y, kWave);
  }

  // Steps are drawn first and presses after, so a press in the same column as a step shows in the
  // press colour. Events before 0 or past the end are skipped.
  for (bool presses : {false, true})
    for (const Event& e : events)
      if (e.press == presses && e.seconds >= 0 && e.seconds <= seconds) column(im, xOf(e.seconds), presses ? kPress : kStep);
  return im;
}

// Line numbers count every line, blank ones too. '#' cuts off the rest of a line, and lines left
// empty are skipped. On the first bad line it returns false with the events already read still
// appended.
bool parseEvents(const std::string& text, std::vector<Event>& events, std::string* error) {
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string time, kind;
    if (!(words >> time)) continue;
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    Event e;
    std::size_t used = 0;
    try {
      // The whole word must be a number: "1.5s" fails because only 3 of its 4 characters are used.
      // A word stod rejects, such as "abc", sets used to 0 and fails the same way.
      e.seconds = std::stod(time, &used);
    } catch (...) {
      used = 0;
    }
    if (used != time.size() || !std::isfinite(e.seconds)) return fail("not a time in seconds: \"" + time + "\"");
    if (!(words >> kind) || (kind != "press" && kind != "step")) return fail("expected \"press\" or \"step\" after the time");
    e.press = kind == "press";
    // The label is the rest of the line after the kind, with leading blanks removed. It may be
    // empty.
    std::getline(words >> std::ws, e.label);
    events.push_back(std::move(e));
  }
  return true;
}

std::string toPpm(const Image& image) {
  // Binary P6 header (width, height, maximum value 255), followed by the raw RGB bytes.
  std::string out = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  out.append(reinterpret_cast<const char*>(image.rgb.data()), image.rgb.size());
  return out;
}

}  // namespace perfpic
