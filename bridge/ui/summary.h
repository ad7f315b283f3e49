// The one-line texts the editors show beside each "..." button: what an event, a
// parameter or a MIDI input mapping sends, in words.
#pragma once

#include <string>

#include "bridge/mapping/mapping.h"

namespace korvex {

std::string eventSummary(const button_t& e);
std::string parameterSummary(const parameter_t& p);
std::string inMappingSummary(const midiinmapping_t& m);

// "start", "stop" or "continue".
const char* realtimeName(rtmsg_t msg);

}  // namespace korvex
