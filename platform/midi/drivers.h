// Managing the installed MIDI drivers: the driver list in the registry, installing and
// removing a driver library, opening a driver's configuration, and what each loaded
// driver offers in this process. Used by the MIDI command-line tool.
//
// The driver list is the values "midi", "midi1" ... "midi9" (kDriverListValues, in
// that order) of the key kDriverListKey under HKEY_LOCAL_MACHINE, each a text naming a
// driver library.
#pragma once

#include <string>
#include <vector>

#include "platform/midi/driver.h"

namespace midi {

inline constexpr const char* kDriverListKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
inline constexpr const char* kDriverListValues[] = {"midi",  "midi1", "midi2", "midi3", "midi4",
                                                    "midi5", "midi6", "midi7", "midi8", "midi9"};

// One entry of the driver list.
struct ListedDriver {
  std::string alias;    // the list value's name, "midi" ... "midi9"
  std::string library;  // the library it names
};

// The driver list as the registry holds it now, in list order.
std::vector<ListedDriver> readDriverList();

// A driver as the MIDI services of this process see it (loading the drivers if this
// is the first use of the services in the process).
struct DriverStatus {
  std::string alias;
  std::string library;
  bool loaded = false;  // loaded and answered DRV_LOAD, DRV_ENABLE and DRV_OPEN
  std::string error;    // why not, when not loaded
  UINT outputs = 0;     // ports it answers now
  UINT inputs = 0;
};
std::vector<DriverStatus> loadedDrivers();

// The outcome of a driver command: `ok`, the driver's answer (DRVCNF_*) when it was
// asked, and a sentence for the user.
struct DriverCommandResult {
  bool ok = false;
  LRESULT answer = 0;
  std::string message;
};

// Loads `library` on its own, sends DRV_LOAD, DRV_INSTALL and DRV_FREE, and when the
// driver accepted (DRVCNF_OK or DRVCNF_RESTART) writes the library's absolute path
// into the first free value of the driver list. A library already listed is refused.
DriverCommandResult installDriver(const std::string& library);

// `name` is a list value name ("midi1"), a library path or a library file name with
// or without its suffix. Sends DRV_LOAD, DRV_REMOVE and DRV_FREE to the driver (when it
// still loads) and deletes its list value.
DriverCommandResult removeDriver(const std::string& name);

// Sends DRV_QUERYCONFIGURE and then DRV_CONFIGURE (owner window `owner`) to a loaded
// driver named as for removeDriver; the answer is the driver's.
DriverCommandResult configureDriver(const std::string& name, HWND owner = nullptr);

// The name of the driver behind an output or input device index: the library's file
// name for an installed driver, "host" for the host's own ALSA ports, "jack" for a JACK
// server's ports, empty when the index
// is out of range.
std::string deviceDriverName(bool input, UINT deviceId);

}  // namespace midi
