// The driver host: the drivers loaded into this process and the map from a client's
// device index to (driver, the driver's own device index). Internal to the MIDI
// services.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/midi/driver.h"

// One loaded driver: an installed library, or the built-in driver of the host's own
// ports. Every device message goes through `mod` (outputs) or `mid` (inputs).
struct DriverRecord {
  std::string alias;    // list value name, or "host"
  std::string library;  // library path, empty for the built-in driver
  void* module = nullptr;
  DRIVERPROC proc = nullptr;
  DEVICEMESSAGEPROC mod = nullptr;
  DEVICEMESSAGEPROC mid = nullptr;
  DWORD_PTR driverId = 0;  // what DRV_OPEN answered; passed with later driver messages
  bool loaded = false;
  std::string error;
  std::string loadProblem;  // why the driver refused DRV_LOAD, when it said so

  // The error of a driver that refused DRV_LOAD, with its reason when it gave one.
  std::string refusedLoad() const {
    return loadProblem.empty() ? "the driver refused DRV_LOAD" : "the driver refused DRV_LOAD: " + loadProblem;
  }

  UINT outputCount() const { return mod ? static_cast<UINT>(mod(0, MODM_GETNUMDEVS, 0, 0, 0)) : 0; }
  UINT inputCount() const { return mid ? static_cast<UINT>(mid(0, MIDM_GETNUMDEVS, 0, 0, 0)) : 0; }
};

namespace midi::detail {

struct DeviceRef {
  DriverRecord* driver;
  UINT local;  // the device index within that driver
};

class DriverHost {
 public:
  // The host of this process, loading the listed drivers on the first call.
  static DriverHost& instance();

  // Device counts and the map from a client device index, asking each driver for its
  // current count (a disabled driver may answer fewer).
  UINT count(bool input);
  std::optional<DeviceRef> resolve(bool input, UINT deviceId);

  std::vector<DriverRecord*> drivers();  // installed ones in list order, then the host's
  DriverRecord* find(const std::string& name);

  // Client handles live from a successful open until a successful close; the host
  // closes those still open before it unloads the drivers at exit.
  void addClient(MidiClientHandle* h);
  bool removeClient(MidiClientHandle* h);
  bool isClient(MidiClientHandle* h);

  ~DriverHost();

 private:
  DriverHost();
  void load(DriverRecord& d);
  void unload(DriverRecord& d);

  std::vector<std::unique_ptr<DriverRecord>> drivers_;
  std::mutex clientsLock_;
  std::vector<MidiClientHandle*> clients_;
};

// Set when the host starts unloading at exit; DriverCallback then calls no one.
extern std::atomic<bool> g_shuttingDown;

// The built-in driver of the host's own MIDI ports (RtMidi). Its entry points behave
// like an installed driver's.
DWORD hostModMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
DWORD hostMidMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
void hostPortsShutdown();

// The built-in driver of a running JACK server's MIDI ports, after the host's own.
DWORD jackModMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
DWORD jackMidMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
void jackPortsShutdown();

// True when `name` names the driver: its alias, its library path, or the library's
// file name with or without the suffix (letter case ignored for the alias only).
bool namesDriver(const std::string& name, const std::string& alias, const std::string& library);

}  // namespace midi::detail

// A client's open device.
struct MidiClientHandle {
  bool input = false;
  midi::detail::DeviceRef device{};
  DWORD_PTR driverUser = 0;  // the driver's own client handle, set at open
  MIDIOPENDESC desc{};
  DWORD openFlags = 0;
};
