// vtsnapshot: the record of both decks that the screen draws from, filled by the engine.
// Fields are grouped by kind, deck A first in each pair.
#pragma once

#include <cstdint>
#include <string>

struct vtsnapshot {
  int selected = 0;
  std::string name[2] = {"no file loaded", "no file loaded"};
  float speed[2] = {0.0f, 0.0f};
  std::uint8_t bending[2] = {0, 0};
  std::uint8_t bendUp[2] = {0, 0};
  int loopPoints[2] = {-1, -1};
  int current[2] = {0, 0};
  int next[2] = {0, 0};
  int loopMode[2] = {0, 0};
  int percentage[2] = {0, 0};
  std::uint8_t playing[2] = {0, 0};
};
