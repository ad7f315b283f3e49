// A picture of the DM2 (SVG) with what each control does in the looper under a given
// mapping. The texts are derived from the mapping's events and parameters and from
// the looper's MIDI control (notes and controllers on MIDI channel 1), so the picture
// shows what the file really sends.
#pragma once

#include <string>

#include "bridge/mapping/mapping.h"

namespace korvex {

std::string dm2Picture(mapping_t& m);

// What a note or controller on MIDI channel 1 does in the looper; "" for nothing.
std::string looperNote(int note);
std::string looperController(int controller);

}  // namespace korvex
