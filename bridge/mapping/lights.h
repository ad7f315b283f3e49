// The light patterns of a ring (bit k lights ring position k): a level meter for an
// incoming controller, one light per incoming note, and the scratch ring's position.
#pragma once

#include <cstdint>

#include "bridge/mapping/mapping.h"
#include "bridge/mapping/prevstate.h"

namespace korvex {

// Position 3 plus n lights running around the ring from it, n = value * 8 / 128.
std::uint32_t controllerMeterLights(int value);

// The positions j whose note "midibutton" j has an incoming velocity above 0 on the
// ring's "midich" (row 16 for any channel).
std::uint32_t noteLights(const lights_t& ring, const int (&innote)[17][128]);

// The ring display of a position result r (executeRing): a bar from position 3 for
// r > 0, a single running light for r <= 0 (the offset form returns -position).
std::uint32_t ringPositionLights(int r, bool invert);

// The incoming-table row a light ring's "midich" selects.
inline int lightsRow(const lights_t& ring) {
  return ring.midich >= 0 && ring.midich < 16 ? ring.midich : kAnyChannelRow;
}

}  // namespace korvex
