// The picture of a recorded performance: the waveform of the mix, a line per second,
// and a line at each moment of the performance (pad presses in red, the other steps
// in blue), so one can see where each press landed in the sound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace perfpic {

struct Event {
  double seconds = 0;  // from the start of the recording
  bool press = false;  // a pad press (red); otherwise another step (blue)
  std::string label;
};

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // row by row from the top left, 3 bytes a pixel
  const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

inline constexpr std::uint8_t kBackground[3] = {16, 16, 24};
inline constexpr std::uint8_t kWave[3] = {120, 200, 120};
inline constexpr std::uint8_t kSecond[3] = {48, 48, 64};
inline constexpr std::uint8_t kPress[3] = {230, 40, 40};
inline constexpr std::uint8_t kStep[3] = {60, 110, 230};

// Draws `frames` interleaved stereo frames at `rate` into a width × height picture:
// each column shows the lowest and highest sample of its stretch of time (both
// channels), then the second lines, then the steps, then the presses on top.
Image draw(const std::vector<float>& interleaved, int channels, int rate, const std::vector<Event>& events,
           int width, int height);

// Reads events, one a line: "SECONDS press|step LABEL..." ('#' starts a comment).
// False with "line N: ..." in `*error` on the first bad line.
bool parseEvents(const std::string& text, std::vector<Event>& events, std::string* error);

// Binary PPM (P6).
std::string toPpm(const Image& image);

}  // namespace perfpic
