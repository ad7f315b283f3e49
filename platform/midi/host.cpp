// The driver host: loads the drivers of the driver list into this process on first use
// of the MIDI services and unloads them at exit.
#include "platform/midi/host.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "platform/midi/drivers.h"
#include "platform/registry/registry.h"

namespace midi {

// Reads the driver list: each value name in kDriverListValues, in that order, becomes an (alias,
// library) entry. A missing key answers an empty list, and a missing, non-string or empty value is
// skipped.
std::vector<ListedDriver> readDriverList() {
  std::vector<ListedDriver> list;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverListKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return list;
  for (const char* name : kDriverListValues) {
    char text[4096];
    DWORD type = 0;
    // One byte is held back so a terminator always fits after the longest value.
    DWORD size = sizeof(text) - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      continue;
    // The reported size may or may not count a stored terminator, and is clamped so the index
    // stays inside the buffer. For example, "a.so" with its terminator reports 5, so text[5] is
    // set.
    text[std::min<DWORD>(size, sizeof(text) - 1)] = '\0';
    if (text[0] == '\0') continue;
    list.push_back({name, text});
  }
  RegCloseKey(key);
  return list;
}

}  // namespace midi

namespace midi::detail {

// Checks run from cheapest to costliest. The alias is matched ignoring case; the library by exact
// path, then by file name or stem. The filesystem check uses an error code, so a name that is no
// existing file answers false instead of throwing. For example, library "/usr/lib/foo.so" is named
// by "foo.so" and by "foo".
bool namesDriver(const std::string& name, const std::string& alias, const std::string& library) {
  if (name.empty()) return false;
  if (strcasecmp(name.c_str(), alias.c_str()) == 0) return true;
  if (library.empty()) return false;
  if (name == library) return true;
  std::filesystem::path lib(library);
  if (name == lib.filename().string() || name == lib.stem().string()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(name, library, ec);
}

DriverHost& DriverHost::instance() {
  // Constructed on the first use of the services in the process; destroyed (drivers
  // unloaded in reverse order) at exit.
  static DriverHost host;
  return host;
}

// A failed entry is still kept, with its error, so drivers() can report it. The two built-in
// drivers go last, so their device indices follow every installed driver's.
DriverHost::DriverHost() {
  for (const ListedDriver& entry : readDriverList()) {
    auto d = std::make_unique<DriverRecord>();
    d->alias = entry.alias;
    d->library = entry.library;
    // Two list values naming one library would load it once but offer its ports twice.
    bool twice = false;
    // Only loaded records are compared, so an earlier entry that failed to load does not block a
    // later one naming the same library.
    for (const auto& other : drivers_)
      if (other->loaded && namesDriver(d->library, other->alias, other->library)) twice = true;
    if (twice)
      d->error = "already loaded as " + d->library;
    else
      load(*d);
    drivers_.push_back(std::move(d));
  }
  auto host = std::make_unique<DriverRecord>();
  host->alias = "host";
  host->mod = hostModMessage;
  host->mid = hostMidMessage;
  host->loaded = true;
  drivers_.push_back(std::move(host));
  auto jack = std::make_unique<DriverRecord>();
  jack->alias = "jack";
  jack->mod = jackModMessage;
  jack->mid = jackMidMessage;
  jack->loaded = true;
  drivers_.push_back(std::move(jack));
}

void DriverHost::load(DriverRecord& d) {
  // RTLD_LOCAL keeps the driver's symbols from resolving references in libraries loaded later, so
  // drivers that export the same entry names do not clash.
  d.module = dlopen(d.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!d.module) {
    const char* why = dlerror();
    d.error = why ? why : "cannot load the library";
    return;
  }
  d.proc = reinterpret_cast<DRIVERPROC>(dlsym(d.module, "DriverProc"));
  d.mod = reinterpret_cast<DEVICEMESSAGEPROC>(dlsym(d.module, "modMessage"));
  d.mid = reinterpret_cast<DEVICEMESSAGEPROC>(dlsym(d.module, "midMessage"));
  if (!d.proc || (!d.mod && !d.mid)) {
    d.error = !d.proc ? "the library has no DriverProc" : "the library has neither modMessage nor midMessage";
    d.mod = d.mid = nullptr;
    d.proc = nullptr;
    dlclose(d.module);
    d.module = nullptr;
    return;
  }
  // The record's address serves as the driver handle. It stays fixed because each record is owned
  // through a unique_ptr.
  HDRVR self = &d;
  // Cleared so that refusedLoad reports only a reason given during this DRV_LOAD.
  d.loadProblem.clear();
  // A zero answer means refusal. Each later refusal undoes the steps already accepted, in reverse
  // order.
  if (d.proc(0, self, DRV_LOAD, 0, 0) == 0) {
    d.error = d.refusedLoad();
  } else if (d.proc(0, self, DRV_ENABLE, 0, 0) == 0) {
    d.error = "the driver refused DRV_ENABLE";
    d.proc(0, self, DRV_FREE, 0, 0);
  } else if (LRESULT id = d.proc(0, self, DRV_OPEN, 0, 0); id == 0) {
    d.error = "the driver refused DRV_OPEN";
    d.proc(0, self, DRV_DISABLE, 0, 0);
    d.proc(0, self, DRV_FREE, 0, 0);
  } else {
    d.driverId = static_cast<DWORD_PTR>(id);
    d.loaded = true;
    // Device entry points get DRVM_INIT only once the driver is fully open.
    if (d.mod) d.mod(0, DRVM_INIT, 0, 0, 0);
    if (d.mid) d.mid(0, DRVM_INIT, 0, 0, 0);
    return;
  }
  // All three refusals end here, leaving the record unloaded, with no entry points and no module.
  d.proc = nullptr;
  d.mod = d.mid = nullptr;
  dlclose(d.module);
  d.module = nullptr;
}

void DriverHost::unload(DriverRecord& d) {
  // The built-in drivers have no module and are skipped here. Their ports are shut down
  // separately.
  if (!d.loaded || !d.module) return;
  if (d.mod) d.mod(0, DRVM_EXIT, 0, 0, 0);
  if (d.mid) d.mid(0, DRVM_EXIT, 0, 0, 0);
  HDRVR self = &d;
  // Reverses load: DRV_CLOSE, DRV_DISABLE, DRV_FREE, each with the id DRV_OPEN answered.
  d.proc(d.driverId, self, DRV_CLOSE, 0, 0);
  d.proc(d.driverId, self, DRV_DISABLE, 0, 0);
  d.proc(d.driverId, self, DRV_FREE, 0, 0);
  d.loaded = false;
  d.mod = d.mid = nullptr;
  d.proc = nullptr;
  dlclose(d.module);
  d.module = nullptr;
}

std::atomic<bool> g_shuttingDown{false};

DriverHost::~DriverHost() {
  // The program's own objects may already be gone at this point of the exit, so from
  // here on drivers call no one back.
  g_shuttingDown = true;
  // Clients still open at exit are reset and closed first, so that no driver keeps a
  // thread or a shared slot for a process that is going away.
  std::vector<MidiClientHandle*> open;
  {
    std::lock_guard lock(clientsLock_);
    // Swapping under the lock leaves clients_ empty, so later isClient and removeClient calls find
    // nothing. The driver calls below then run without holding the lock.
    open.swap(clients_);
  }
  // Handles are closed newest first.
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    MidiClientHandle* h = *it;
    DEVICEMESSAGEPROC proc = h->input ? h->device.driver->mid : h->device.driver->mod;
    if (proc) {
      if (h->input) {
        proc(h->device.local, MIDM_STOP, h->driverUser, 0, 0);
        proc(h->device.local, MIDM_RESET, h->driverUser, 0, 0);
        proc(h->device.local, MIDM_CLOSE, h->driverUser, 0, 0);
      } else {
        proc(h->device.local, MODM_RESET, h->driverUser, 0, 0);
        proc(h->device.local, MODM_CLOSE, h->driverUser, 0, 0);
      }
    }
    delete h;
  }
  // The built-in ports are shut down before any installed driver is unloaded, and installed
  // drivers unload in reverse list order.
  hostPortsShutdown();
  jackPortsShutdown();
  for (auto it = drivers_.rbegin(); it != drivers_.rend(); ++it) unload(**it);
}

UINT DriverHost::count(bool input) {
  UINT n = 0;
  for (const auto& d : drivers_)
    if (d->loaded) n += input ? d->inputCount() : d->outputCount();
  return n;
}

std::optional<DeviceRef> DriverHost::resolve(bool input, UINT deviceId) {
  UINT first = 0;
  for (const auto& d : drivers_) {
    if (!d->loaded) continue;
    UINT n = input ? d->inputCount() : d->outputCount();
    // Indices run through the loaded drivers in list order. With counts 2 then 3, device 3 fails
    // the first driver (3 < 2 is false), then maps to local index 1 of the second. An index past
    // the total, such as MIDI_MAPPER, answers nullopt.
    if (deviceId - first < n) return DeviceRef{d.get(), deviceId - first};
    first += n;
  }
  return std::nullopt;
}

std::vector<DriverRecord*> DriverHost::drivers() {
  std::vector<DriverRecord*> all;
  for (const auto& d : drivers_) all.push_back(d.get());
  return all;
}

DriverRecord* DriverHost::find(const std::string& name) {
  for (const auto& d : drivers_)
    if (!d->library.empty() && namesDriver(name, d->alias, d->library)) return d.get();
  return nullptr;
}

void DriverHost::addClient(MidiClientHandle* h) {
  std::lock_guard lock(clientsLock_);
  clients_.push_back(h);
}

bool DriverHost::removeClient(MidiClientHandle* h) {
  std::lock_guard lock(clientsLock_);
  auto it = std::find(clients_.begin(), clients_.end(), h);
  // False for a handle that is not registered, such as one already closed or removed by the exit
  // sweep.
  if (it == clients_.end()) return false;
  clients_.erase(it);
  return true;
}

bool DriverHost::isClient(MidiClientHandle* h) {
  if (!h) return false;
  std::lock_guard lock(clientsLock_);
  return std::find(clients_.begin(), clients_.end(), h) != clients_.end();
}

}  // namespace midi::detail
