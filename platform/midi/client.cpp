// The MIDI client functions: they check their arguments and handles, then hand each
// request to the driver behind the device as a device message.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/midi/host.h"
#include "platform/midi/mmsystem.h"

using midi::detail::DeviceRef;
using midi::detail::DriverHost;

namespace {

// Output handles call the driver's modMessage and input handles its midMessage. A driver built for
// one direction has no entry point for the other, and that case answers MMSYSERR_NODRIVER. The
// driver gets back the `driverUser` value it stored during the open.
DWORD send(MidiClientHandle* h, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  DEVICEMESSAGEPROC proc = h->input ? h->device.driver->mid : h->device.driver->mod;
  if (!proc) return MMSYSERR_NODRIVER;
  return proc(h->device.local, msg, h->driverUser, p1, p2);
}

// A live handle of the wanted direction, or null (then the call answers
// MMSYSERR_INVALHANDLE: a closed or foreign handle is never followed).
MidiClientHandle* checked(MidiClientHandle* h, bool input) {
  // The registration test runs first, so `h->input` is read only for a handle the host still
  // lists. A handle removed by closeDevice is refused before it is dereferenced. An input handle
  // given to an output call is refused as well.
  if (!DriverHost::instance().isClient(h) || h->input != input) return nullptr;
  return h;
}

// Only the callback-kind bits of `flags` are examined. For example, CALLBACK_FUNCTION with a
// callback of 0 answers MMSYSERR_INVALPARAM, and a kind outside the known five answers
// MMSYSERR_INVALFLAG.
MMRESULT checkOpenFlags(DWORD_PTR callback, DWORD flags) {
  switch (flags & CALLBACK_TYPEMASK) {
    case CALLBACK_NULL:
      return MMSYSERR_NOERROR;
    case CALLBACK_FUNCTION:
      return callback ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
    case CALLBACK_WINDOW:
    case CALLBACK_THREAD:
    case CALLBACK_EVENT:
      // Window, thread and event callbacks have no counterpart on this system.
      return MMSYSERR_NOTSUPPORTED;
    default:
      return MMSYSERR_INVALFLAG;
  }
}

MMRESULT openDevice(bool input, MidiClientHandle** out, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags) {
  // A null output pointer is refused before anything else. Otherwise `*out` is cleared, so every
  // failure below leaves the caller holding null.
  if (!out) return MMSYSERR_INVALPARAM;
  *out = nullptr;
  // The flags are checked before the device id, so a bad flag is reported even when the id is also
  // bad.
  if (MMRESULT r = checkOpenFlags(callback, flags); r != MMSYSERR_NOERROR) return r;
  DriverHost& host = DriverHost::instance();
  auto device = host.resolve(input, deviceId);
  if (!device) return MMSYSERR_BADDEVICEID;
  auto* h = new MidiClientHandle;
  h->input = input;
  h->device = *device;
  h->openFlags = flags;
  h->desc.hMidi = h;
  // With CALLBACK_NULL the callback value is zeroed, so a stray address passed alongside it never
  // reaches the driver.
  h->desc.dwCallback = (flags & CALLBACK_TYPEMASK) == CALLBACK_NULL ? 0 : callback;
  h->desc.dwInstance = instance;
  // Registered before the driver is asked, so that a callback the driver makes while
  // opening (MOM_OPEN, MIM_OPEN) already carries a valid handle.
  host.addClient(h);
  // The driver stores its own client handle through the `user` pointer; the open
  // description and the open flags travel as the two parameters.
  DEVICEMESSAGEPROC proc = input ? device->driver->mid : device->driver->mod;
  DWORD r = proc(device->local, input ? MIDM_OPEN : MODM_OPEN, reinterpret_cast<DWORD_PTR>(&h->driverUser),
                 reinterpret_cast<DWORD_PTR>(&h->desc), flags);
  // On refusal the handle is unregistered before it is freed, so checked() never accepts the freed
  // pointer. The driver's error code is returned as it is.
  if (r != MMSYSERR_NOERROR) {
    host.removeClient(h);
    delete h;
    return r;
  }
  *out = h;
  return MMSYSERR_NOERROR;
}

MMRESULT closeDevice(MidiClientHandle* h, bool input) {
  if (!checked(h, input)) return MMSYSERR_INVALHANDLE;
  // The driver is told first. If it refuses the close, the handle stays registered and open, and
  // the caller gets the driver's code.
  DWORD r = send(h, input ? MIDM_CLOSE : MODM_CLOSE, 0, 0);
  if (r != MMSYSERR_NOERROR) return r;
  // The handle is deleted only when removeClient reports that it removed it.
  if (DriverHost::instance().removeClient(h)) delete h;
  return MMSYSERR_NOERROR;
}

MMRESULT checkHeader(MIDIHDR* hdr, UINT size) {
  // `size` must cover a whole MIDIHDR, and the header must point at data. Anything less answers
  // MMSYSERR_INVALPARAM without the driver being asked.
  if (!hdr || size < sizeof(MIDIHDR) || !hdr->lpData) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

// Drivers may prepare buffers themselves; those that answer MMSYSERR_NOTSUPPORTED get
// the default: the buffer is marked prepared.
MMRESULT prepare(MidiClientHandle* h, bool input, MIDIHDR* hdr, UINT size) {
  if (!checked(h, input)) return MMSYSERR_INVALHANDLE;
  if (MMRESULT r = checkHeader(hdr, size); r != MMSYSERR_NOERROR) return r;
  // A header already marked prepared succeeds at once, so preparing it a second time sends nothing
  // to the driver.
  if (hdr->dwFlags & MHDR_PREPARED) return MMSYSERR_NOERROR;
  DWORD r = send(h, input ? MIDM_PREPARE : MODM_PREPARE, reinterpret_cast<DWORD_PTR>(hdr), size);
  if (r == MMSYSERR_NOTSUPPORTED) {
    hdr->dwFlags |= MHDR_PREPARED;
    r = MMSYSERR_NOERROR;
  }
  return r;
}

MMRESULT unprepare(MidiClientHandle* h, bool input, MIDIHDR* hdr, UINT size) {
  if (!checked(h, input)) return MMSYSERR_INVALHANDLE;
  if (MMRESULT r = checkHeader(hdr, size); r != MMSYSERR_NOERROR) return r;
  // An unprepared header succeeds at once. A header still queued is refused with
  // MIDIERR_STILLPLAYING before the driver hears of it.
  if (!(hdr->dwFlags & MHDR_PREPARED)) return MMSYSERR_NOERROR;
  if (hdr->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  DWORD r = send(h, input ? MIDM_UNPREPARE : MODM_UNPREPARE, reinterpret_cast<DWORD_PTR>(hdr), size);
  if (r == MMSYSERR_NOTSUPPORTED) {
    hdr->dwFlags &= ~MHDR_PREPARED;
    r = MMSYSERR_NOERROR;
  }
  return r;
}

// Hands a prepared buffer that is not already queued to the driver.
MMRESULT queueBuffer(MidiClientHandle* h, bool input, MIDIHDR* hdr, UINT size) {
  if (!checked(h, input)) return MMSYSERR_INVALHANDLE;
  if (MMRESULT r = checkHeader(hdr, size); r != MMSYSERR_NOERROR) return r;
  // The flag tests run in order. An unprepared header answers MIDIERR_UNPREPARED even when it is
  // also marked queued.
  if (!(hdr->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (hdr->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  // On output, a long message (system exclusive data) goes as MODM_LONGDATA. On input, the buffer
  // is handed over with MIDM_ADDBUFFER.
  return send(h, input ? MIDM_ADDBUFFER : MODM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), size);
}

// Used for requests that carry no parameters: reset, start and stop.
MMRESULT simple(MidiClientHandle* h, bool input, UINT msg) {
  if (!checked(h, input)) return MMSYSERR_INVALHANDLE;
  return send(h, msg, 0, 0);
}

// Copies a 16-bit product name into an 8-bit one; characters outside ASCII become '?'.
void narrowName(const WCHAR* from, CHAR* to) {
  int i = 0;
  // The loop stops at MAXPNAMELEN - 1 characters, leaving room for the terminator. For example,
  // the 16-bit name "Synth é" becomes "Synth ?", since é is 0xE9.
  for (; i < MAXPNAMELEN - 1 && from[i]; ++i) to[i] = from[i] < 0x80 ? static_cast<CHAR>(from[i]) : '?';
  to[i] = '\0';
}

template <typename Wide>
MMRESULT capabilities(bool input, UINT_PTR deviceId, Wide& wide) {
  DriverHost& host = DriverHost::instance();
  // UINT_PTR may be wider than UINT. An id above 32 bits is refused rather than cut down;
  // 0x100000000 would otherwise become device 0.
  if (deviceId > 0xFFFFFFFFu) return MMSYSERR_BADDEVICEID;
  auto device = host.resolve(input, static_cast<UINT>(deviceId));
  if (!device) return MMSYSERR_BADDEVICEID;
  DEVICEMESSAGEPROC proc = input ? device->driver->mid : device->driver->mod;
  // Zeroing first means any field the driver leaves unwritten reads as 0. The name also stays
  // terminated if the driver copies fewer bytes.
  std::memset(&wide, 0, sizeof(wide));
  return proc(device->local, input ? MIDM_GETDEVCAPS : MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&wide),
              sizeof(wide));
}

// Copies at most `size` bytes of a full record, as the drivers do.
template <typename Record>
void copyOut(const Record& full, void* to, UINT size) {
  // A caller's smaller size gets a prefix of the record. For example, a size of 4 receives only
  // wMid and wPid.
  std::memcpy(to, &full, std::min<size_t>(size, sizeof(Record)));
}

MMRESULT errorText(MMRESULT code, LPSTR text, UINT size) {
  static const struct {
    MMRESULT code;
    const char* text;
  } kTexts[] = {
      {MMSYSERR_NOERROR, "The operation completed successfully."},
      {MMSYSERR_ERROR, "An unspecified error occurred."},
      {MMSYSERR_BADDEVICEID, "The device identifier is out of range."},
      {MMSYSERR_NOTENABLED, "The driver is not enabled, or the port is not active."},
      {MMSYSERR_ALLOCATED, "The device is already in use by as many clients as it allows."},
      {MMSYSERR_INVALHANDLE, "The device handle is not valid."},
      {MMSYSERR_NODRIVER, "No driver is installed for the device."},
      {MMSYSERR_NOMEM, "The driver could not allocate what it needs."},
      {MMSYSERR_NOTSUPPORTED, "The function is not supported."},
      {MMSYSERR_BADERRNUM, "The error number is out of range."},
      {MMSYSERR_INVALFLAG, "An invalid flag was passed."},
      {MMSYSERR_INVALPARAM, "An invalid parameter was passed."},
      {MMSYSERR_HANDLEBUSY, "The handle is in use by another thread."},
      {MIDIERR_UNPREPARED, "The buffer header has not been prepared."},
      {MIDIERR_STILLPLAYING, "Buffers are still queued on the device."},
      {MIDIERR_NOMAP, "There is no MIDI map."},
      {MIDIERR_NOTREADY, "The device is busy; try again."},
      {MIDIERR_NODEVICE, "The MIDI device is not present."},
      {MIDIERR_INVALIDSETUP, "The MIDI setup is not valid."},
      {MIDIERR_BADOPENMODE, "The operation is not allowed in this open mode."},
      {MIDIERR_DONT_CONTINUE, "The operation should not continue."},
  };
  // A null buffer or a size of 0 is refused before the table is searched.
  if (!text || size == 0) return MMSYSERR_INVALPARAM;
  for (const auto& entry : kTexts) {
    if (entry.code == code) {
      // snprintf truncates and always terminates. With a size of 10, the text is cut to its first
      // 9 characters plus the terminator.
      std::snprintf(text, size, "%s", entry.text);
      return MMSYSERR_NOERROR;
    }
  }
  // An unknown code leaves an empty string and answers MMSYSERR_BADERRNUM.
  text[0] = '\0';
  return MMSYSERR_BADERRNUM;
}

}  // namespace

extern "C" {

UINT WINAPI midiOutGetNumDevs(void) { return DriverHost::instance().count(false); }
UINT WINAPI midiInGetNumDevs(void) { return DriverHost::instance().count(true); }

MMRESULT WINAPI midiOutGetDevCapsA(UINT_PTR uDeviceID, LPMIDIOUTCAPSA pmoc, UINT cbmoc) {
  // The caller's record and size are checked before any driver is asked.
  if (!pmoc || cbmoc == 0) return MMSYSERR_INVALPARAM;
  MIDIOUTCAPSW wide;
  if (MMRESULT r = capabilities(false, uDeviceID, wide); r != MMSYSERR_NOERROR) return r;
  // The narrow record starts zeroed, so its bytes are defined before copyOut copies a prefix of
  // it.
  MIDIOUTCAPSA caps{};
  caps.wMid = wide.wMid;
  caps.wPid = wide.wPid;
  caps.vDriverVersion = wide.vDriverVersion;
  narrowName(wide.szPname, caps.szPname);
  caps.wTechnology = wide.wTechnology;
  caps.wVoices = wide.wVoices;
  caps.wNotes = wide.wNotes;
  caps.wChannelMask = wide.wChannelMask;
  caps.dwSupport = wide.dwSupport;
  copyOut(caps, pmoc, cbmoc);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInGetDevCapsA(UINT_PTR uDeviceID, LPMIDIINCAPSA pmic, UINT cbmic) {
  if (!pmic || cbmic == 0) return MMSYSERR_INVALPARAM;
  MIDIINCAPSW wide;
  if (MMRESULT r = capabilities(true, uDeviceID, wide); r != MMSYSERR_NOERROR) return r;
  MIDIINCAPSA caps{};
  caps.wMid = wide.wMid;
  caps.wPid = wide.wPid;
  caps.vDriverVersion = wide.vDriverVersion;
  narrowName(wide.szPname, caps.szPname);
  caps.dwSupport = wide.dwSupport;
  copyOut(caps, pmic, cbmic);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                            DWORD fdwOpen) {
  return openDevice(false, phmo, uDeviceID, dwCallback, dwInstance, fdwOpen);
}

MMRESULT WINAPI midiInOpen(LPHMIDIIN phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                           DWORD fdwOpen) {
  return openDevice(true, phmi, uDeviceID, dwCallback, dwInstance, fdwOpen);
}

MMRESULT WINAPI midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg) {
  if (!checked(hmo, false)) return MMSYSERR_INVALHANDLE;
  // The packed short message travels as parameter 1, and no header is involved.
  return send(hmo, MODM_DATA, dwMsg, 0);
}

MMRESULT WINAPI midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) { return queueBuffer(hmo, false, pmh, cbmh); }
MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) { return prepare(hmo, false, pmh, cbmh); }
MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  return unprepare(hmo, false, pmh, cbmh);
}
MMRESULT WINAPI midiOutReset(HMIDIOUT hmo) { return simple(hmo, false, MODM_RESET); }
MMRESULT WINAPI midiOutClose(HMIDIOUT hmo) { return closeDevice(hmo, false); }
MMRESULT WINAPI midiOutGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText) {
  return errorText(mmrError, pszText, cchText);
}

MMRESULT WINAPI midiInStart(HMIDIIN hmi) { return simple(hmi, true, MIDM_START); }
MMRESULT WINAPI midiInStop(HMIDIIN hmi) { return simple(hmi, true, MIDM_STOP); }
MMRESULT WINAPI midiInReset(HMIDIIN hmi) { return simple(hmi, true, MIDM_RESET); }
MMRESULT WINAPI midiInAddBuffer(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) { return queueBuffer(hmi, true, pmh, cbmh); }
MMRESULT WINAPI midiInPrepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) { return prepare(hmi, true, pmh, cbmh); }
MMRESULT WINAPI midiInUnprepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  return unprepare(hmi, true, pmh, cbmh);
}
MMRESULT WINAPI midiInClose(HMIDIIN hmi) { return closeDevice(hmi, true); }
MMRESULT WINAPI midiInGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText) {
  return errorText(mmrError, pszText, cchText);
}

BOOL WINAPI DriverCallback(DWORD_PTR callback, DWORD flags, HANDLE device, UINT msg, DWORD_PTR instance,
                           DWORD_PTR p1, DWORD_PTR p2) {
  // Only function callbacks with a non-null target are made. DCB_NULL, window, task and event
  // kinds all answer FALSE.
  if ((flags & DCB_TYPEMASK) != DCB_FUNCTION || callback == 0) return FALSE;
  // Once the shutdown flag is set, callbacks are dropped. Drivers closing leftover handles during
  // exit then reach no client code.
  if (midi::detail::g_shuttingDown.load()) return FALSE;
  auto fn = reinterpret_cast<MIDICALLBACK>(callback);
  // The call is made synchronously on the driver's own thread, with the client's instance value
  // passed through unchanged.
  fn(static_cast<HMIDI>(device), msg, instance, p1, p2);
  return TRUE;
}

void WINAPI DriverLoadProblem(HDRVR driver, LPCSTR why) {
  // A null record or a null sentence is ignored.
  if (driver && why) driver->loadProblem = why;
}

// The driver id, the record and both parameters are ignored; only `msg` chooses the answer.
LRESULT WINAPI DefDriverProc(DWORD_PTR, HDRVR, UINT msg, LPARAM, LPARAM) {
  switch (msg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_EXITSESSION:
      return 1;
    case DRV_INSTALL:
    case DRV_REMOVE:
      return DRVCNF_OK;
    default:
      return 0;
  }
}

}  // extern "C"
