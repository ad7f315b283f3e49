/*
 * Builds the 8-bit ring light patterns. Meter and position bars grow outward from position 3,
 * which every bar keeps lit. Note lights come from the remembered incoming velocities. Offset
 * positions show as one running light.
 */
#include "bridge/mapping/lights.h"

namespace korvex {

namespace {

// From position 3 the bar runs anticlockwise through the left side and round again.
constexpr int kBarOrder[8] = {2, 1, 0, 7, 6, 5, 4, 3};

std::uint32_t bar(int n) {
  std::uint32_t bits = 1u << 3;
  for (int i = 0; i < n && i < 8; ++i) bits |= 1u << kBarOrder[i];
  return bits;
}

}  // namespace

std::uint32_t controllerMeterLights(int value) {
  int n = value * 8 / 128;
  return bar(n < 0 ? 0 : (n > 7 ? 7 : n));
}

std::uint32_t noteLights(const lights_t& ring, const int (&innote)[17][128]) {
  const int row = lightsRow(ring);
  std::uint32_t bits = 0;
  for (int j = 0; j < 8; ++j)
    if (innote[row][ring.midibutton[j] & 0x7F] > 0) bits |= 1u << j;
  return bits;
}

std::uint32_t ringPositionLights(int r, bool invert) {
  if (r > 0) {
    int n = r * 8 / 3000;
    if (n > 8) n = 8;
    if (!invert) return bar(n);
    std::uint32_t bits = 1u << 3;
    for (int i = 0; i < n; ++i) bits |= 1u << ((4 + i) % 8);
    return bits;
  }
  if (invert) r = -r;
  int n = r * 8 / 3000;  // toward zero
  // A light index can be negative before wrapping. For example, r = -1500 uninverted gives n = -4,
  // (-4 + 3) % 8 = -1, and the +8 wraps it to 7.
  return 1u << ((((n + 3) % 8) + 8) % 8);
}

}  // namespace korvex
