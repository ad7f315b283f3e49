// A small MIDI driver for the looper's input tests: one port, "Direct Port". A short
// message sent to its output is handed at once, on the sending thread, to every input
// of the port that is open and started in the same process. So a test knows that every
// message it sent has reached the inputs when its send returns, and several sending
// threads make several callback threads at once.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/midi/driver.h"

namespace {

struct Reader {
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  bool started = false;  // guarded by g_lock
};

// Held while messages are handed out, so that a closed input is never called again.
std::mutex g_lock;
std::vector<Reader*> g_readers;

void callBack(const Reader& r, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  DriverCallback(r.desc.dwCallback, r.flags >> 16, r.desc.hMidi, msg, r.desc.dwInstance, p1, p2);
}

template <typename Caps>
DWORD capabilities(DWORD_PTR to, DWORD_PTR size, Caps caps) {
  const char16_t name[] = u"Direct Port";
  std::memcpy(caps.szPname, name, sizeof(name));
  std::memcpy(reinterpret_cast<void*>(to), &caps, std::min<size_t>(size, sizeof(caps)));
  return MMSYSERR_NOERROR;
}

}  // namespace

extern "C" {

LRESULT DriverProc(DWORD_PTR driverId, HDRVR driver, UINT msg, LPARAM p1, LPARAM p2) {
  return DefDriverProc(driverId, driver, msg, p1, p2);
}

DWORD modMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  if (msg == MODM_GETNUMDEVS) return 1;
  if (device != 0) return MMSYSERR_BADDEVICEID;
  switch (msg) {
    case MODM_GETDEVCAPS: {
      MIDIOUTCAPSW caps{};
      caps.wTechnology = MOD_MIDIPORT;
      caps.wChannelMask = 0xFFFF;
      return capabilities(p1, p2, caps);
    }
    case MODM_OPEN:
      *reinterpret_cast<DWORD_PTR*>(user) = 1;  // outputs keep no state
      return MMSYSERR_NOERROR;
    case MODM_CLOSE:
    case MODM_RESET:
      return MMSYSERR_NOERROR;
    case MODM_DATA: {
      std::lock_guard g(g_lock);
      for (Reader* r : g_readers)
        if (r->started) callBack(*r, MIM_DATA, p1, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

DWORD midMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  if (msg == MIDM_GETNUMDEVS) return 1;
  if (device != 0) return MMSYSERR_BADDEVICEID;
  if (msg == MIDM_GETDEVCAPS) return capabilities(p1, p2, MIDIINCAPSW{});
  if (msg == MIDM_OPEN) {
    auto* r = new Reader;
    r->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
    r->flags = static_cast<DWORD>(p2);
    {
      std::lock_guard g(g_lock);
      g_readers.push_back(r);
    }
    *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(r);
    callBack(*r, MIM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
  }
  auto* r = reinterpret_cast<Reader*>(user);
  std::unique_lock g(g_lock);
  switch (msg) {
    case MIDM_START:
      r->started = true;
      return MMSYSERR_NOERROR;
    case MIDM_STOP:
    case MIDM_RESET:
      r->started = false;
      return MMSYSERR_NOERROR;
    case MIDM_CLOSE: {
      g_readers.erase(std::find(g_readers.begin(), g_readers.end(), r));
      g.unlock();
      callBack(*r, MIM_CLOSE, 0, 0);
      delete r;
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

}  // extern "C"
