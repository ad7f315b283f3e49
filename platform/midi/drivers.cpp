// Driver commands: install, remove and configure a driver, and what the loaded drivers
// of this process offer.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "platform/midi/drivers.h"
#include "platform/midi/host.h"
#include "platform/registry/registry.h"
#include "platform/registry/store.h"

namespace midi {
namespace {

using detail::DriverHost;
using detail::namesDriver;

// Each byte becomes one 16-bit unit of the same value. The aliases "midi" to "midi9" are ASCII, so
// they come through unchanged.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Where a driver is listed, handed to it with DRV_INSTALL, DRV_REMOVE, DRV_CONFIGURE.
struct ConfigInfo {
  // `info` points into this object's own strings. The object must therefore stay alive, and
  // unmoved, for as long as the driver may read param().
  explicit ConfigInfo(const std::string& alias) : section(u"Drivers32"), name(widen(alias)) {
    info.dwDCISize = sizeof(info);
    info.lpszDCISectionName = section.c_str();
    info.lpszDCIAliasName = name.c_str();
  }
  LPARAM param() { return reinterpret_cast<LPARAM>(&info); }
  std::u16string section, name;
  DRVCONFIGINFO info{};
};

// A driver library loaded on its own, apart from the drivers of the running services,
// for one installation command: DRV_LOAD on construction, DRV_FREE and unloading at
// the end.
class StandaloneDriver {
 public:
  explicit StandaloneDriver(const std::string& library) {
    record_.library = library;
    // RTLD_NOW resolves every symbol at load time. A library with unresolved symbols fails here,
    // with dlerror's text as the error.
    module_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
      const char* why = dlerror();
      error_ = why ? why : "cannot load the library";
      return;
    }
    proc_ = reinterpret_cast<DRIVERPROC>(dlsym(module_, "DriverProc"));
    // The library must export DriverProc and at least one of the two device entry points.
    bool devices = dlsym(module_, "modMessage") || dlsym(module_, "midMessage");
    if (!proc_ || !devices) {
      error_ = "not a MIDI driver: the library has no DriverProc, modMessage or midMessage";
      proc_ = nullptr;
      return;
    }
    // An answer of 0 to DRV_LOAD is a refusal. Clearing `proc_` means ok() reports false and the
    // destructor sends no DRV_FREE, though the library is still unloaded.
    if (proc_(0, &record_, DRV_LOAD, 0, 0) == 0) {
      error_ = record_.refusedLoad();
      proc_ = nullptr;
    }
  }
  ~StandaloneDriver() {
    // DRV_FREE must come before dlclose, because the procedure lives inside the library being
    // closed.
    if (proc_) proc_(0, &record_, DRV_FREE, 0, 0);
    if (module_) dlclose(module_);
  }
  StandaloneDriver(const StandaloneDriver&) = delete;
  StandaloneDriver& operator=(const StandaloneDriver&) = delete;

  bool ok() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  // Only to be called when ok() is true, since `proc_` is null otherwise.
  LRESULT send(UINT msg, LPARAM p1, LPARAM p2) { return proc_(0, &record_, msg, p1, p2); }

 private:
  // This record is passed to the driver as its HDRVR, so a DriverLoadProblem sentence lands here.
  DriverRecord record_;
  void* module_ = nullptr;
  DRIVERPROC proc_ = nullptr;
  std::string error_;
};

// Installing and removing read the driver list, pick a value and write it: two such
// commands at once (in two processes) must not pick the same free value, so each holds
// an exclusive lock on a file beside the registry's hives while it works.
class DriverListLock {
 public:
  DriverListLock() {
    const std::string dir = rig::registry::makeHiveDirectory();
    // Without a hive directory no lock is taken, and the command proceeds unlocked.
    if (dir.empty()) return;
    fd_ = ::open((dir + "/.driver-list.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock blocks until another process holding the lock closes its descriptor. If the open
    // fails, no lock is held.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DriverListLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DriverListLock(const DriverListLock&) = delete;
  DriverListLock& operator=(const DriverListLock&) = delete;

 private:
  int fd_ = -1;
};

DriverCommandResult failure(std::string message) { return {false, 0, std::move(message)}; }

const ListedDriver* findListed(const std::vector<ListedDriver>& list, const std::string& name) {
  // The first matching entry in list order is returned.
  for (const ListedDriver& entry : list)
    if (namesDriver(name, entry.alias, entry.library)) return &entry;
  return nullptr;
}

}  // namespace

std::vector<DriverStatus> loadedDrivers() {
  std::vector<DriverStatus> all;
  for (DriverRecord* d : DriverHost::instance().drivers()) {
    DriverStatus s;
    s.alias = d->alias;
    s.library = d->library;
    s.loaded = d->loaded;
    s.error = d->error;
    // Port counts are asked only of loaded drivers; the others report 0 outputs and 0 inputs.
    if (d->loaded) {
      s.outputs = d->outputCount();
      s.inputs = d->inputCount();
    }
    all.push_back(std::move(s));
  }
  return all;
}

DriverCommandResult installDriver(const std::string& library) {
  std::error_code ec;
  // Making the path canonical resolves relative paths and symbolic links. The same library reached
  // by another path then matches its listed entry.
  std::filesystem::path path = std::filesystem::canonical(library, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec)) return failure("no such driver library: " + library);
  const std::string absolute = path.string();

  // The lock is held from reading the list until the function returns, which covers picking the
  // value and writing it.
  DriverListLock lock;
  std::vector<ListedDriver> list = readDriverList();
  if (const ListedDriver* listed = findListed(list, absolute))
    return failure(absolute + " is already installed as " + listed->alias);
  const char* alias = nullptr;
  // The first free value in list order is taken. For example, with "midi" and "midi2" taken, the
  // new driver becomes "midi1".
  for (const char* name : kDriverListValues) {
    bool taken = false;
    for (const ListedDriver& entry : list) taken = taken || entry.alias == name;
    if (!taken) {
      alias = name;
      break;
    }
  }
  if (!alias) return failure("the driver list is full (midi to midi9 are all taken)");

  LRESULT answer = 0;
  {
    // The driver sits in its own block, so DRV_FREE and the unload happen before the registry is
    // touched, including on the early return.
    StandaloneDriver driver(absolute);
    if (!driver.ok()) return failure(absolute + ": " + driver.error());
    ConfigInfo info(alias);
    answer = driver.send(DRV_INSTALL, 0, info.param());
  }
  // Any answer other than DRVCNF_OK or DRVCNF_RESTART leaves the registry unchanged, and the
  // driver's answer is reported.
  if (answer != DRVCNF_OK && answer != DRVCNF_RESTART)
    return {false, answer, "the driver declined to be installed; nothing was changed"};

  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return {false, answer, "cannot open the driver list in the registry"};
  // The size counts the terminating null character along with the path.
  LONG r = RegSetValueExA(key, alias, 0, REG_SZ, reinterpret_cast<const BYTE*>(absolute.c_str()),
                          static_cast<DWORD>(absolute.size() + 1));
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return {false, answer, "cannot write the driver list in the registry"};
  std::string message = "installed " + absolute + " as " + alias;
  if (answer == DRVCNF_RESTART) message += " (programs already running see it when they restart)";
  return {true, answer, message};
}

DriverCommandResult removeDriver(const std::string& name) {
  DriverListLock lock;
  std::vector<ListedDriver> list = readDriverList();
  const ListedDriver* listed = findListed(list, name);
  if (!listed) return failure("no installed driver is named " + name);
  const ListedDriver entry = *listed;

  LRESULT answer = 0;
  std::string note;
  {
    // A library that no longer loads does not stop the removal; only the DRV_REMOVE message is
    // skipped.
    StandaloneDriver driver(entry.library);
    if (driver.ok()) {
      ConfigInfo info(entry.alias);
      answer = driver.send(DRV_REMOVE, 0, info.param());
    } else {
      // A library that is gone or broken is still taken off the list.
      note = " (the driver itself could not be told: " + driver.error() + ")";
    }
  }

  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverListKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return {false, answer, "cannot open the driver list in the registry"};
  LONG r = RegDeleteValueA(key, entry.alias.c_str());
  RegCloseKey(key);
  // The driver may have taken itself off the list already.
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
    return {false, answer, "cannot change the driver list in the registry"};
  return {true, answer, "removed " + entry.alias + " (" + entry.library + ")" + note};
}

DriverCommandResult configureDriver(const std::string& name, HWND owner) {
  // This uses the driver already loaded in this process, with its own driver id, rather than a
  // standalone copy, and it takes no lock.
  DriverRecord* d = DriverHost::instance().find(name);
  if (!d) return failure("no installed driver is named " + name);
  if (!d->loaded) return failure(d->alias + " is not loaded: " + d->error);
  // An answer of 0 to DRV_QUERYCONFIGURE means the driver offers no configuration, so
  // DRV_CONFIGURE is never sent.
  if (d->proc(d->driverId, d, DRV_QUERYCONFIGURE, 0, 0) == 0)
    return failure(d->alias + " has no configuration");
  ConfigInfo info(d->alias);
  LRESULT answer = d->proc(d->driverId, d, DRV_CONFIGURE, reinterpret_cast<LPARAM>(owner), info.param());
  // Every answer counts as success. Any value other than DRVCNF_CANCEL or DRVCNF_RESTART is
  // reported as saved.
  switch (answer) {
    case DRVCNF_CANCEL:
      return {true, answer, "configuration of " + d->alias + " cancelled"};
    case DRVCNF_RESTART:
      return {true, answer, "configuration of " + d->alias + " saved; it takes effect when programs restart"};
    default:
      return {true, answer, "configuration of " + d->alias + " saved"};
  }
}

std::string deviceDriverName(bool input, UINT deviceId) {
  auto device = DriverHost::instance().resolve(input, deviceId);
  if (!device) return "";
  // A driver record without a library path is named by its alias instead.
  if (device->driver->library.empty()) return device->driver->alias;
  // Only the file name is kept; for example, "/usr/lib/midi/synth.so" gives "synth.so".
  return std::filesystem::path(device->driver->library).filename().string();
}

}  // namespace midi
