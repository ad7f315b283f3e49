// The host's own MIDI ports as a built-in driver, through RtMidi (ALSA sequencer on
// Linux). A host without a MIDI system (no sequencer device) simply has no ports here.
#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/midi/host.h"
#include "platform/midi/messages.h"
#include "platform/midi/native/inputbuffers.h"

namespace midi::detail {
namespace {

constexpr const char* kClientName = "liveloop-rig";
constexpr RtMidi::Api kApi = RtMidi::LINUX_ALSA;

// ALSA prints its own complaints to standard error when there is no sequencer; the
// answer (no ports) is all the services need, so those lines are dropped.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// One RtMidiIn and one RtMidiOut kept for listing ports, made on first use.
struct Enumerator {
  std::mutex lock;
  bool tried = false;
  std::unique_ptr<RtMidiIn> in;
  std::unique_ptr<RtMidiOut> out;

  void ensure() {
    if (tried) return;
    tried = true;
    // RtMidi reports a missing sequencer on standard error before it throws; asking the
    // sequencer first keeps a host without one quiet.
    snd_lib_error_set_handler(quietAlsa);
    snd_seq_t* probe = nullptr;
    if (snd_seq_open(&probe, "default", SND_SEQ_OPEN_DUPLEX, 0) != 0) return;
    snd_seq_close(probe);
    try {
      in = std::make_unique<RtMidiIn>(kApi, kClientName);
    } catch (const std::exception&) {
      in.reset();
    }
    try {
      out = std::make_unique<RtMidiOut>(kApi, kClientName);
    } catch (const std::exception&) {
      out.reset();
    }
  }
  UINT count(bool input) {
    std::lock_guard g(lock);
    ensure();
    try {
      return input ? (in ? in->getPortCount() : 0) : (out ? out->getPortCount() : 0);
    } catch (const std::exception&) {
      return 0;
    }
  }
  std::string name(bool input, UINT port) {
    std::lock_guard g(lock);
    ensure();
    try {
      return input ? (in ? in->getPortName(port) : "") : (out ? out->getPortName(port) : "");
    } catch (const std::exception&) {
      return "";
    }
  }
  void shutdown() {
    std::lock_guard g(lock);
    in.reset();
    out.reset();
  }
};

// Never destroyed by the runtime: the driver host, which may outlive any static made
// after it, ends it through hostPortsShutdown at exit.
Enumerator& enumerator() {
  static Enumerator* e = new Enumerator;
  return *e;
}

template <typename Caps>
DWORD capabilities(bool input, UINT device, DWORD_PTR to, DWORD_PTR size, Caps caps) {
  std::string name = enumerator().name(input, device);
  size_t i = 0;
  for (; i < name.size() && i < MAXPNAMELEN - 1; ++i) caps.szPname[i] = static_cast<unsigned char>(name[i]);
  caps.szPname[i] = 0;
  std::memcpy(reinterpret_cast<void*>(to), &caps, std::min<size_t>(size, sizeof(caps)));
  return MMSYSERR_NOERROR;
}

struct HostOutput {
  RtMidiOut port{kApi, kClientName};
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  BYTE running = 0;  // running status of the last channel message
};

struct HostInput : HostInputState {
  RtMidiIn port{kApi, kClientName};
};

// Runs on RtMidi's input thread.
void received(double, std::vector<unsigned char>* bytes, void* user) {
  auto* in = static_cast<HostInput*>(user);
  if (!in->started.load() || !bytes || bytes->empty()) return;
  DWORD_PTR stamp = in->stamp();
  if ((*bytes)[0] == 0xF0) {
    in->buffers.deliver(bytes->data(), bytes->size(), true, stamp, in->desc, in->flags);
    return;
  }
  DWORD msg = 0;
  for (size_t i = 0; i < bytes->size() && i < 3; ++i) msg |= DWORD((*bytes)[i]) << (8 * i);
  callBack(in->desc, in->flags, MIM_DATA, msg, stamp);
}

}  // namespace

DWORD hostModMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == MODM_GETNUMDEVS) return enumerator().count(false);
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  if (msg == MODM_GETDEVCAPS) {
    if (device >= enumerator().count(false)) return MMSYSERR_BADDEVICEID;
    MIDIOUTCAPSW caps{};
    caps.wTechnology = MOD_MIDIPORT;
    caps.wChannelMask = 0xFFFF;
    return capabilities(false, device, p1, p2, caps);
  }
  if (msg == MODM_OPEN) {
    std::unique_ptr<HostOutput> out;
    try {
      out = std::make_unique<HostOutput>();
      out->port.openPort(device, "out");
    } catch (const std::exception&) {
      return MIDIERR_NODEVICE;
    }
    out->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
    out->flags = static_cast<DWORD>(p2);
    callBack(out->desc, out->flags, MOM_OPEN, 0, 0);
    *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(out.release());
    return MMSYSERR_NOERROR;
  }
  auto* out = reinterpret_cast<HostOutput*>(user);
  if (!out) return MMSYSERR_INVALHANDLE;
  try {
    switch (msg) {
      case MODM_DATA: {
        // Built on the stack: a short message is the real-time path and allocates nothing.
        unsigned char message[3];
        const size_t n = midi::unpackShort(static_cast<DWORD>(p1), out->running, message);
        if (n == 0) return MMSYSERR_INVALPARAM;  // system exclusive goes as a long message
        out->port.sendMessage(message, n);
        return MMSYSERR_NOERROR;
      }
      case MODM_LONGDATA: {
        auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
        hdr->dwFlags = (hdr->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
        out->port.sendMessage(reinterpret_cast<const unsigned char*>(hdr->lpData), hdr->dwBufferLength);
        hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        callBack(out->desc, out->flags, MOM_DONE, p1, 0);
        return MMSYSERR_NOERROR;
      }
      case MODM_RESET: {
        // All notes off on every channel, and no running status.
        for (unsigned char ch = 0; ch < 16; ++ch) {
          std::vector<unsigned char> off{static_cast<unsigned char>(0xB0 | ch), 123, 0};
          out->port.sendMessage(&off);
        }
        out->running = 0;
        return MMSYSERR_NOERROR;
      }
      case MODM_CLOSE:
        out->port.closePort();
        callBack(out->desc, out->flags, MOM_CLOSE, 0, 0);
        delete out;
        return MMSYSERR_NOERROR;
      default:
        return MMSYSERR_NOTSUPPORTED;
    }
  } catch (const std::exception&) {
    return MIDIERR_NODEVICE;
  }
}

DWORD hostMidMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == MIDM_GETNUMDEVS) return enumerator().count(true);
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  if (msg == MIDM_GETDEVCAPS) {
    if (device >= enumerator().count(true)) return MMSYSERR_BADDEVICEID;
    return capabilities(true, device, p1, p2, MIDIINCAPSW{});
  }
  if (msg == MIDM_OPEN) {
    std::unique_ptr<HostInput> in;
    try {
      in = std::make_unique<HostInput>();
      in->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
      in->flags = static_cast<DWORD>(p2);
      in->port.ignoreTypes(false, false, false);  // every message comes in, clock included
      in->port.setCallback(received, in.get());
      in->port.openPort(device, "in");
    } catch (const std::exception&) {
      return MIDIERR_NODEVICE;
    }
    in->startMs = HostInputState::nowMs();
    callBack(in->desc, in->flags, MIM_OPEN, 0, 0);
    *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(in.release());
    return MMSYSERR_NOERROR;
  }
  auto* in = reinterpret_cast<HostInput*>(user);
  if (!in) return MMSYSERR_INVALHANDLE;
  if (DWORD result; in->answer(msg, p1, result)) return result;
  switch (msg) {
    case MIDM_CLOSE: {
      if (!in->buffers.empty()) return MIDIERR_STILLPLAYING;
      in->started = false;
      try {
        in->port.closePort();
      } catch (const std::exception&) {
      }
      callBack(in->desc, in->flags, MIM_CLOSE, 0, 0);
      delete in;
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

void hostPortsShutdown() { enumerator().shutdown(); }

}  // namespace midi::detail
