// What a user-mode MIDI driver sees of the MIDI services: the driver-level and device
// messages it is sent, the records that travel with them, and the two functions the
// services give it (DriverCallback to call a client back, DefDriverProc for driver
// messages it does not handle itself).
//
// A driver is a shared library that exports
//   LRESULT DriverProc(DWORD_PTR driverId, HDRVR driver, UINT msg, LPARAM p1, LPARAM p2);
//   DWORD modMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
//   DWORD midMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
// (all extern "C"; a driver with outputs only may leave out midMessage and the other
// way round). The services load each driver named in the driver list into every
// process that uses MIDI.
#pragma once

#include "platform/midi/mmsystem.h"
#include "platform/win/types.h"

struct DriverRecord;  // opaque; one per loaded driver
using HDRVR = DriverRecord*;

// Driver-level messages (DriverProc).
constexpr UINT DRV_LOAD = 0x0001;
constexpr UINT DRV_ENABLE = 0x0002;
constexpr UINT DRV_OPEN = 0x0003;
constexpr UINT DRV_CLOSE = 0x0004;
constexpr UINT DRV_DISABLE = 0x0005;
constexpr UINT DRV_FREE = 0x0006;
constexpr UINT DRV_CONFIGURE = 0x0007;
constexpr UINT DRV_QUERYCONFIGURE = 0x0008;
constexpr UINT DRV_INSTALL = 0x0009;
constexpr UINT DRV_REMOVE = 0x000A;
constexpr UINT DRV_EXITSESSION = 0x000B;
constexpr UINT DRV_POWER = 0x000F;
constexpr UINT DRV_RESERVED = 0x0800;
constexpr UINT DRV_USER = 0x4000;

// Answers to DRV_CONFIGURE, DRV_INSTALL and DRV_REMOVE.
constexpr LRESULT DRVCNF_CANCEL = 0;
constexpr LRESULT DRVCNF_OK = 1;
constexpr LRESULT DRVCNF_RESTART = 2;

// Messages to both device entry points.
constexpr UINT DRVM_INIT = 100;
constexpr UINT DRVM_EXIT = 101;
constexpr UINT DRVM_USER = 0x4000;

// Output device messages (modMessage).
constexpr UINT MODM_GETNUMDEVS = 1;
constexpr UINT MODM_GETDEVCAPS = 2;
constexpr UINT MODM_OPEN = 3;
constexpr UINT MODM_CLOSE = 4;
constexpr UINT MODM_PREPARE = 5;
constexpr UINT MODM_UNPREPARE = 6;
constexpr UINT MODM_DATA = 7;
constexpr UINT MODM_LONGDATA = 8;
constexpr UINT MODM_RESET = 9;
constexpr UINT MODM_GETVOLUME = 10;
constexpr UINT MODM_SETVOLUME = 11;

// Input device messages (midMessage).
constexpr UINT MIDM_GETNUMDEVS = 53;
constexpr UINT MIDM_GETDEVCAPS = 54;
constexpr UINT MIDM_OPEN = 55;
constexpr UINT MIDM_CLOSE = 56;
constexpr UINT MIDM_PREPARE = 57;
constexpr UINT MIDM_UNPREPARE = 58;
constexpr UINT MIDM_ADDBUFFER = 59;
constexpr UINT MIDM_START = 60;
constexpr UINT MIDM_STOP = 61;
constexpr UINT MIDM_RESET = 62;

// Kinds of callback for DriverCallback: the high 16 bits of a client's open flags.
constexpr DWORD DCB_NULL = 0x0000;
constexpr DWORD DCB_WINDOW = 0x0001;
constexpr DWORD DCB_TASK = 0x0002;
constexpr DWORD DCB_FUNCTION = 0x0003;
constexpr DWORD DCB_EVENT = 0x0005;
constexpr DWORD DCB_TYPEMASK = 0x0007;
constexpr DWORD DCB_NOSWITCH = 0x0008;

// Sent with MODM_OPEN and MIDM_OPEN as parameter 1 (parameter 2 holds the open flags;
// the driver stores its own client handle through the `user` pointer it is given).
struct MIDIOPENSTRMID {
  DWORD dwStreamID;
  UINT uDeviceID;
};
struct MIDIOPENDESC {
  HMIDI hMidi;           // the client's handle, passed back in every callback
  DWORD_PTR dwCallback;  // the client's callback target
  DWORD_PTR dwInstance;  // the client's instance data
  DWORD_PTR dnDevNode;
  DWORD cIds;
  MIDIOPENSTRMID rgIds[1];
};
using LPMIDIOPENDESC = MIDIOPENDESC*;

// Capabilities as a driver answers them (MODM_GETDEVCAPS, MIDM_GETDEVCAPS: parameter 1
// the record, parameter 2 its size in bytes; a driver copies at most that many bytes).
// Names are 16-bit characters.
struct MIDIOUTCAPSW {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  WORD wTechnology;
  WORD wVoices;
  WORD wNotes;
  WORD wChannelMask;
  DWORD dwSupport;
};
struct MIDIINCAPSW {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD dwSupport;
};
static_assert(sizeof(MIDIOUTCAPSW) == 84, "output capability record layout");
static_assert(sizeof(MIDIINCAPSW) == 76, "input capability record layout");

// Sent with DRV_INSTALL, DRV_REMOVE and DRV_CONFIGURE as parameter 2: where the driver
// is listed (section "Drivers32", the list value's name as alias).
struct DRVCONFIGINFO {
  DWORD dwDCISize;
  const WCHAR* lpszDCISectionName;
  const WCHAR* lpszDCIAliasName;
};

using DRIVERPROC = LRESULT (*)(DWORD_PTR driverId, HDRVR driver, UINT msg, LPARAM p1, LPARAM p2);
using DEVICEMESSAGEPROC = DWORD (*)(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);

extern "C" {

// Calls a client back. `flags` is the kind of callback (DCB_*; the high word of the
// client's open flags). Function callbacks are called at once on the calling thread
// with (device, msg, instance, p1, p2); DCB_NULL does nothing. Answers TRUE when a
// callback was made, FALSE for DCB_NULL, a null target, a kind this system does not
// deliver (window, task and event callbacks), and while the process exits (the driver
// host closing what the program left open calls nobody back).
BOOL WINAPI DriverCallback(DWORD_PTR callback, DWORD flags, HANDLE device, UINT msg, DWORD_PTR instance,
                           DWORD_PTR p1, DWORD_PTR p2);

// The answer for driver messages a driver does not handle itself: DRV_LOAD, DRV_ENABLE,
// DRV_DISABLE, DRV_FREE, DRV_OPEN, DRV_CLOSE and DRV_EXITSESSION succeed (1),
// DRV_INSTALL and DRV_REMOVE answer DRVCNF_OK, everything else 0.
LRESULT WINAPI DefDriverProc(DWORD_PTR driverId, HDRVR driver, UINT msg, LPARAM p1, LPARAM p2);

// This system's own addition: a driver about to refuse DRV_LOAD may say why, in a
// sentence for the user; the services show it with the refusal (in `miditool list`,
// and to an installing command) instead of the bare refusal.
void WINAPI DriverLoadProblem(HDRVR driver, LPCSTR why);

}  // extern "C"
