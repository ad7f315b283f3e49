// Small helpers shared by every part of the rig that speaks to a JACK server: the MIDI
// services' JACK ports, the audio library's JACK output and the cable's JACK bridge.
//
// JACK is optional everywhere in the rig: a machine without a running server simply
// has no JACK ports and no JACK output. Nothing here ever starts a server.
#pragma once

#include <jack/jack.h>

#include <string>

namespace rigjack {

// Opens a client of the running server without starting one. `exactName` refuses a
// name the server would have to change (so the caller knows its ports' full names).
// Answers null when no server runs; JACK's own complaints about that are kept off
// the standard error, since "no server" is an ordinary answer here.
jack_client_t* openClient(const std::string& name, bool exactName);

// True when a JACK server answers now.
bool serverRunning();

// A client name unique to this process: `<prefix>-<pid>-<n>`.
std::string uniqueClientName(const std::string& prefix);

// The client part of a full port name ("client:port" -> "client").
std::string clientOf(const std::string& fullPortName);

}  // namespace rigjack
