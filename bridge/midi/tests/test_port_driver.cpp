// A user-mode MIDI driver for the bridge's tests: one output and one input port. What
// is sent to the output reaches every started input of the same driver in this
// process, at once and on the sending thread, so a test sees each message as soon as
// the send returns.
//
// Built several times with different port names (TEST_PORT_NAME). When the variable
// named by TEST_NOTREADY_ENV holds a number n when an output opens, that output answers
// "not ready" to the first n sends (-1: to every send), as a busy driver does. While the
// variable named by TEST_INCAPS_FAIL_ENV is set, the input's capabilities query fails.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/midi/driver.h"

namespace {

struct Input {
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  bool started = false;
};

struct Output {
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  long notReady = 0;  // sends still to refuse; negative: all
};

std::mutex g_lock;
std::vector<Input*> g_inputs;

void callBack(const MIDIOPENDESC& desc, DWORD flags, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  DriverCallback(desc.dwCallback, flags >> 16, desc.hMidi, msg, desc.dwInstance, p1, p2);
}

template <class Caps>
DWORD caps(DWORD_PTR p1, DWORD_PTR p2) {
  Caps c{};
  const char16_t* name = TEST_PORT_NAME;
  for (int i = 0; name[i] && i < MAXPNAMELEN - 1; ++i) c.szPname[i] = name[i];
  std::memcpy(reinterpret_cast<void*>(p1), &c, std::min<size_t>(sizeof c, static_cast<size_t>(p2)));
  return MMSYSERR_NOERROR;
}

}  // namespace

extern "C" {

LRESULT DriverProc(DWORD_PTR id, HDRVR driver, UINT msg, LPARAM p1, LPARAM p2) {
  return DefDriverProc(id, driver, msg, p1, p2);
}

DWORD modMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == MODM_GETNUMDEVS) return 1;
  if (device != 0) return MMSYSERR_BADDEVICEID;
  switch (msg) {
    case MODM_GETDEVCAPS:
      return caps<MIDIOUTCAPSW>(p1, p2);
    case MODM_OPEN: {
      auto* o = new Output;
      o->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
      o->flags = static_cast<DWORD>(p2);
      if (const char* n = std::getenv(TEST_NOTREADY_ENV)) o->notReady = std::atol(n);
      *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(o);
      callBack(o->desc, o->flags, MOM_OPEN, 0, 0);
      return MMSYSERR_NOERROR;
    }
    case MODM_DATA: {
      auto* o = reinterpret_cast<Output*>(user);
      std::vector<Input> to;
      {
        std::lock_guard<std::mutex> g(g_lock);
        if (o->notReady != 0) {
          if (o->notReady > 0) --o->notReady;
          return MIDIERR_NOTREADY;
        }
        for (Input* in : g_inputs)
          if (in->started) to.push_back(*in);
      }
      // Called back without the lock held, so a client may send from its callback.
      for (const Input& in : to) callBack(in.desc, in.flags, MIM_DATA, p1, 0);
      return MMSYSERR_NOERROR;
    }
    case MODM_RESET:
      return MMSYSERR_NOERROR;
    case MODM_CLOSE: {
      auto* o = reinterpret_cast<Output*>(user);
      MIDIOPENDESC desc = o->desc;
      DWORD flags = o->flags;
      delete o;
      callBack(desc, flags, MOM_CLOSE, 0, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

DWORD midMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == MIDM_GETNUMDEVS) return 1;
  if (device != 0) return MMSYSERR_BADDEVICEID;
  switch (msg) {
    case MIDM_GETDEVCAPS:
      if (std::getenv(TEST_INCAPS_FAIL_ENV)) return MMSYSERR_ERROR;
      return caps<MIDIINCAPSW>(p1, p2);
    case MIDM_OPEN: {
      auto* in = new Input;
      in->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
      in->flags = static_cast<DWORD>(p2);
      {
        std::lock_guard<std::mutex> g(g_lock);
        g_inputs.push_back(in);
      }
      *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(in);
      callBack(in->desc, in->flags, MIM_OPEN, 0, 0);
      return MMSYSERR_NOERROR;
    }
    case MIDM_START:
    case MIDM_STOP:
    case MIDM_RESET: {
      auto* in = reinterpret_cast<Input*>(user);
      std::lock_guard<std::mutex> g(g_lock);
      in->started = msg == MIDM_START;
      return MMSYSERR_NOERROR;
    }
    case MIDM_CLOSE: {
      auto* in = reinterpret_cast<Input*>(user);
      {
        std::lock_guard<std::mutex> g(g_lock);
        std::erase(g_inputs, in);
      }
      MIDIOPENDESC desc = in->desc;
      DWORD flags = in->flags;
      delete in;
      callBack(desc, flags, MIM_CLOSE, 0, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

}  // extern "C"
