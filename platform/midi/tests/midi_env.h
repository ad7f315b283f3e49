// The test environment every MIDI services test process runs in: its own registry and
// loopback folders, and a driver list of
//   midi  = loopback driver B ("Second Port 1"), installed through installDriver
//   midi1 = loopback driver A ("Loopback Port 1"), written straight into the list
//   midi2 = a library that is no driver
//   midi3 = a library that does not exist
//   midi4 = driver A a second time
// so devices 0 and 1 are B's and A's ports, and the three broken entries add nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/midi/tests/support.h"

namespace miditest {

constexpr const char* kPortA = "Loopback Port 1";
constexpr const char* kPortB = "Second Port 1";

// The process-wide folders (set up before the first test).
TempDir& root();

}  // namespace miditest
