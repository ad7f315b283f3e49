// The driver's three entry points: DriverProc for driver messages, modMessage for the
// output ports and midMessage for the input ports.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cable/config.h"
#include "cable/port.h"
#include "cable/settings.h"
#include "platform/kernel/shared_object.h"
#include "platform/midi/driver.h"
#include "platform/midi/drivers.h"
#include "platform/registry/registry.h"
#include "platform/ui/messagebox.h"

namespace tandix {
namespace {

constexpr MMVERSION kDriverVersion = 0x0147;  // 1.71

// Whether this process counts among those that enabled the driver.
std::atomic<bool> g_enabledHere{false};
// DRV_LOADs of this process not yet matched by DRV_FREE.
std::atomic<int> g_loads{0};

template <typename Caps>
void fillName(Caps& caps, int device) {
  char name[MAXPNAMELEN];
  std::snprintf(name, sizeof(name), "Tandix NT: %2d", device + 1);
  for (size_t k = 0; k < sizeof(name); ++k) {
    caps.szPname[k] = static_cast<WCHAR>(static_cast<unsigned char>(name[k]));
    if (!name[k]) break;
  }
}

DWORD outputCaps(int device, DWORD_PTR to, DWORD_PTR size) {
  MIDIOUTCAPSW caps{};
  caps.vDriverVersion = kDriverVersion;
  fillName(caps, device);
  caps.wTechnology = MOD_MIDIPORT;
  caps.wChannelMask = 0xFFFF;
  if (to) std::memcpy(reinterpret_cast<void*>(to), &caps, std::min<DWORD_PTR>(size, sizeof(caps)));
  return MMSYSERR_NOERROR;
}

DWORD inputCaps(int device, DWORD_PTR to, DWORD_PTR size) {
  MIDIINCAPSW caps{};
  caps.vDriverVersion = kDriverVersion;
  fillName(caps, device);
  if (to) std::memcpy(reinterpret_cast<void*>(to), &caps, std::min<DWORD_PTR>(size, sizeof(caps)));
  return MMSYSERR_NOERROR;
}

HINSTANCE moduleInstance() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&moduleInstance), &info) && info.dli_fbase) return info.dli_fbase;
  return nullptr;
}

// The file name of this library ("libtandixnt.so" as installed).
const char* libraryFileName() {
  static char name[256] = "libtandixnt.so";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryFileName), &info) && info.dli_fname) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    std::snprintf(name, sizeof(name), "%s", slash ? slash + 1 : info.dli_fname);
  }
  return name;
}

// Removes the settings, then this driver's entry of the driver list (found by the
// library's file name) and its entry among the user-installable drivers when that
// names the same library.
void removeRegistryEntries() {
  if (RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey) == ERROR_SUCCESS)
    RegDeleteKeyA(HKEY_CURRENT_USER, kAliasKey);

  const char* own = libraryFileName();
  for (const midi::ListedDriver& entry : midi::readDriverList()) {
    const char* slash = std::strrchr(entry.library.c_str(), '/');
    if (strcasecmp(slash ? slash + 1 : entry.library.c_str(), own) != 0) continue;
    HKEY list = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, midi::kDriverListKey, 0, KEY_ALL_ACCESS, &list) == ERROR_SUCCESS) {
      RegDeleteValueA(list, entry.alias.c_str());
      RegCloseKey(list);
    }
    HKEY user = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Userinstallable.drivers",
                      0, KEY_ALL_ACCESS, &user) == ERROR_SUCCESS) {
      char other[4096];
      DWORD type = 0;
      DWORD size = sizeof(other) - 1;
      if (RegQueryValueExA(user, entry.alias.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(other), &size) ==
              ERROR_SUCCESS &&
          type == REG_SZ) {
        other[std::min<DWORD>(size, sizeof(other) - 1)] = '\0';
        if (entry.library == other) RegDeleteValueA(user, entry.alias.c_str());
      }
      RegCloseKey(user);
    }
    break;
  }
}

// Which processes have the driver enabled. Each records itself by its owner word with
// a single compare-and-swap (into a free word, or one whose process ended), so a process
// killed between DRV_ENABLE and DRV_DISABLE leaves only a word that the others see
// belongs to no running process. Should all words be taken by running processes, one
// more is not recorded: the driver then stays enabled for it while any recorded
// process has it enabled.
void recordEnabledHere(SharedBlock& b) {
  const Owner self = selfOwner();
  for (Shared<Owner>& word : b.enabledBy) {
    Owner o = word.load();
    if ((o == 0 || ownerEnded(o)) && word.compare_exchange_strong(o, self)) return;
  }
}

void forgetEnabledHere(SharedBlock& b) {
  const Owner self = selfOwner();
  for (Shared<Owner>& word : b.enabledBy) {
    Owner o = self;
    if (word.compare_exchange_strong(o, 0)) return;
  }
}

// True when another running process has the driver enabled; words of processes that
// ended are freed on the way.
bool enabledElsewhere(SharedBlock& b) {
  bool found = false;
  for (Shared<Owner>& word : b.enabledBy) {
    Owner o = word.load();
    if (o == 0) continue;
    if (ownerEnded(o)) {
      word.compare_exchange_strong(o, 0);
      continue;
    }
    found = true;
  }
  return found;
}

}  // namespace
}  // namespace tandix

using namespace tandix;

extern "C" {

__attribute__((visibility("default"))) LRESULT DriverProc(DWORD_PTR driverId, HDRVR driver, UINT msg, LPARAM p1,
                                                          LPARAM p2) {
  SharedBlock* b = block();
  if (!b) {
    if (msg != DRV_LOAD) return DefDriverProc(driverId, driver, msg, p1, p2);
    // Most often the runtime folder is unusable: say which and why.
    const std::string why = rig::kernel::runtimeDirectoryProblem();
    if (!why.empty()) DriverLoadProblem(driver, ("the cable's shared block cannot be opened: " + why).c_str());
    return 0;
  }
  switch (msg) {
    case DRV_LOAD:
      g_loads.fetch_add(1);
      createSettingsKey();
      b->module = moduleInstance();
      return 1;
    case DRV_ENABLE:
      if (!g_enabledHere.exchange(true)) recordEnabledHere(*b);
      b->enabled = 1;
      return 1;
    case DRV_OPEN:
      loadSettingsInto(*b);
      return 1;
    case DRV_CLOSE:
      return 1;
    case DRV_DISABLE:
      // Every process sends this when it unloads the driver; the flag is shared, so it
      // is cleared only by the last process that had the driver enabled.
      if (g_enabledHere.exchange(false)) forgetEnabledHere(*b);
      if (enabledElsewhere(*b)) return 1;
      b->enabled = 0;
      return 1;
    case DRV_FREE:
      // The last DRV_FREE of this process lets go of its view of the block (the
      // services and an installation command may each have loaded the driver).
      if (g_loads.fetch_sub(1) == 1) releaseBlock();
      return 1;
    case DRV_CONFIGURE:
      if (!b->module.load()) {
        MessageBoxA(nullptr, loadText(416), "Tandix NT", MB_OK | MB_ICONWARNING);
        return 0;
      }
      return runConfigureDialog(*b, reinterpret_cast<HWND>(p1));
    case DRV_QUERYCONFIGURE:
      return 1;
    case DRV_INSTALL:
      b->installed = 1;
      return DRVCNF_RESTART;
    case DRV_REMOVE:
      removeRegistryEntries();
      return DRVCNF_RESTART;
    default:
      return DefDriverProc(driverId, driver, msg, p1, p2);
  }
}

__attribute__((visibility("default"))) DWORD modMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1,
                                                        DWORD_PTR p2) {
  SharedBlock* b = block();
  if (!b) return MMSYSERR_NOMEM;
  if (!b->enabled.load()) {
    if (msg == MODM_GETNUMDEVS || msg == DRVM_INIT) return 0;
    return MMSYSERR_NOTENABLED;
  }
  const int n = portCount(*b);
  if (device >= static_cast<UINT>(n)) return MMSYSERR_BADDEVICEID;
  const int port = static_cast<int>(device);
  switch (msg) {
    case MODM_GETNUMDEVS:
      return static_cast<DWORD>(n);
    case MODM_GETDEVCAPS:
      return outputCaps(port, p1, p2);
    case MODM_OPEN:
      return openWriter(*b, port, reinterpret_cast<DWORD_PTR*>(user), reinterpret_cast<const MIDIOPENDESC*>(p1),
                        static_cast<DWORD>(p2));
    case MODM_CLOSE:
    case MODM_DATA:
    case MODM_LONGDATA:
    case MODM_RESET: {
      WriterSlot* w = writerFromHandle(*b, port, user);
      if (!w) return MMSYSERR_INVALHANDLE;
      if (msg == MODM_CLOSE) return closeWriter(*b, port, *w);
      if (msg == MODM_RESET) return resetWriter(*b, port, *w);
      if (msg == MODM_DATA) {
        if (!b->active[port].load()) return MMSYSERR_NOTENABLED;
        const DWORD message = static_cast<DWORD>(p1);
        if (feedbackDetected(*b, port, message)) {
          shutDownPort(*b, port, *w);
          return MMSYSERR_NOTENABLED;
        }
        return sendShort(*b, port, *w, message);
      }
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      if (!hdr || !(hdr->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
      return sendLong(*b, port, *w, hdr);
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

__attribute__((visibility("default"))) DWORD midMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1,
                                                        DWORD_PTR p2) {
  SharedBlock* b = block();
  if (!b) return MMSYSERR_NOMEM;
  if (!b->enabled.load()) {
    if (msg == MIDM_GETNUMDEVS) return 1;
    if (msg == DRVM_INIT) return 0;
    return MMSYSERR_NOTENABLED;
  }
  const int n = portCount(*b);
  if (device >= static_cast<UINT>(n)) return MMSYSERR_BADDEVICEID;
  const int port = static_cast<int>(device);
  switch (msg) {
    case MIDM_GETNUMDEVS:
      return static_cast<DWORD>(n);
    case MIDM_GETDEVCAPS:
      return inputCaps(port, p1, p2);
    case MIDM_OPEN:
      return openReader(*b, port, reinterpret_cast<DWORD_PTR*>(user), reinterpret_cast<const MIDIOPENDESC*>(p1),
                        static_cast<DWORD>(p2));
    case MIDM_CLOSE:
    case MIDM_ADDBUFFER:
    case MIDM_START:
    case MIDM_STOP:
    case MIDM_RESET: {
      if (!ownsReader(*b, port, user)) return MMSYSERR_INVALHANDLE;
      const int slot = static_cast<int>(user);
      switch (msg) {
        case MIDM_CLOSE:
          return closeReader(*b, port, slot);
        case MIDM_ADDBUFFER: {
          auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
          if (!hdr) return MIDIERR_UNPREPARED;
          return addBuffer(*b, port, slot, hdr);
        }
        case MIDM_START:
          return startReader(*b, port, slot);
        case MIDM_STOP:
          return stopReader(*b, port, slot);
        default:
          return resetReader(*b, port, slot);
      }
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

}  // extern "C"
