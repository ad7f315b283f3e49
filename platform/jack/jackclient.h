// Small helpers shared by every part of the rig that speaks to a JACK server: the MIDI
// services' JACK ports, the audio library's JACK output and the cable's JACK bridge.
//
// JACK is optional everywhere in the rig: a machine without a running server simply
// has no JACK ports and no JACK output. Nothing here ever starts a server.
#pragma once

#include <jack/jack.h>

#include <chrono>
#include <string>

namespace rigjack {

// Opens a client of the running server without starting one. `exactName` refuses a
// name the server would have to change (so the caller knows its ports' full names).
// Answers null when no server runs or the server refuses the client; `why`, when
// given, then says why in words. JACK's own complaints are kept off the standard
// error, since "no server" is an ordinary answer here.
//
// A running server gives a new client a fixed two seconds to answer its first
// notifications, whatever the server's client timeout, and a request of the opening
// client can go unanswered in time on a loaded machine: the client is then refused
// although nothing is wrong. Such a refusal (JackServerError) is tried again a few
// times; "no server" and the other answers are final.
jack_client_t* openClient(const std::string& name, bool exactName, std::string* why = nullptr);

// True when `status` tells that a server was reached but the open failed on the way:
// the refusal a missed deadline gives (and a name taken, which fails again at once).
bool refusedByRunningServer(jack_status_t status);

// Why an open of client `name` failed, from the status JACK answered.
std::string describeOpenFailure(jack_status_t status, const std::string& name);

// Waits (at most `limit`) until the graph the server runs connects `port` to the port
// named `other`; true once it does. jack_connect returns when the server has taken a
// connection, but the server switches to the new graph only when a later cycle
// begins, and a loaded server puts that off while clients are late: what a port
// carries before then is lost.
bool awaitConnection(const jack_port_t* port, const std::string& other, std::chrono::milliseconds limit);

// True when a JACK server answers now.
bool serverRunning();

// A client name unique to this process: `<prefix>-<pid>-<n>`.
std::string uniqueClientName(const std::string& prefix);

// The client part of a full port name ("client:port" -> "client").
std::string clientOf(const std::string& fullPortName);

}  // namespace rigjack
