// The MIDI ports of a running JACK server as a built-in driver, after the host's ALSA
// ports. Each is named "JACK " and the port's full JACK name, so a user can tell the
// two kinds apart in any port list. Without a running server there are no JACK ports.
//
// Opening a port makes a JACK client of its own ("liveloop-rig-<pid>-<n>") with one
// MIDI port connected to the chosen one. The JACK process callback is real-time: it
// only moves bytes between the port buffer and a lock-free ring. An input's messages
// are called back to the client from a delivery thread of the port; an output's
// messages are queued by the sender and written at the next period.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/jack/jackclient.h"
#include "platform/jack/midiring.h"
#include "platform/midi/host.h"
#include "platform/midi/messages.h"
#include "platform/midi/native/inputbuffers.h"

namespace midi::detail {
namespace {

constexpr const char* kOwnClientPrefix = "liveloop-rig";
constexpr const char* kNamePrefix = "JACK ";
// A listing is kept this long after it is made: device indices are resolved many
// times while a program opens one port, and asking the server each time would be
// slow.
constexpr auto kListLifetime = std::chrono::milliseconds(500);
// How long opening a port waits for the server to run its connection.
constexpr auto kConnectionWait = std::chrono::seconds(5);
// Bytes a port's ring holds: many periods of dense short messages, or one long system
// exclusive message of up to about this size.
constexpr size_t kRingBytes = 1 << 20;

// ----------------------------------------------------------------------------------
// The port list: full names of the server's MIDI ports that send (what the rig reads
// as inputs) and that receive (the rig's outputs). Ports of the rig's own per-port
// clients are left out: they are the other ends of ports already open.
class PortList {
 public:
  UINT count(bool input) {
    std::lock_guard g(lock_);
    refresh();
    return static_cast<UINT>((input ? sources_ : sinks_).size());
  }
  std::string name(bool input, UINT index) {
    std::lock_guard g(lock_);
    refresh();
    const auto& list = input ? sources_ : sinks_;
    return index < list.size() ? list[index] : std::string();
  }
  void forget() {
    std::lock_guard g(lock_);
    sources_.clear();
    sinks_.clear();
    listedAt_ = {};
  }

 private:
  void refresh() {
    auto now = std::chrono::steady_clock::now();
    if (listedAt_ != std::chrono::steady_clock::time_point{} && now - listedAt_ < kListLifetime) return;
    sources_.clear();
    sinks_.clear();
    if (jack_client_t* c = rigjack::openClient(rigjack::uniqueClientName("liveloop-rig-list"), true)) {
      read(c, JackPortIsOutput, sources_);
      read(c, JackPortIsInput, sinks_);
      jack_client_close(c);
    }
    // Timed from the end: on a loaded machine opening the listing client can take
    // longer than the lifetime, and a listing timed from its start would be stale at
    // once, so that every device query would open another client.
    listedAt_ = std::chrono::steady_clock::now();
  }
  static void read(jack_client_t* c, unsigned long flags, std::vector<std::string>& into) {
    const char** names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!names) return;
    for (const char** n = names; *n; ++n)
      if (rigjack::clientOf(*n).rfind(kOwnClientPrefix, 0) != 0) into.emplace_back(*n);
    jack_free(names);
  }

  std::mutex lock_;
  std::vector<std::string> sources_, sinks_;
  std::chrono::steady_clock::time_point listedAt_{};
};

PortList& portList() {
  static PortList* list = new PortList;  // outlives every static destructor, as the host does
  return *list;
}

template <typename Caps>
DWORD capabilities(bool input, UINT device, DWORD_PTR to, DWORD_PTR size, Caps caps) {
  std::string name = kNamePrefix + portList().name(input, device);
  size_t i = 0;
  for (; i < name.size() && i < MAXPNAMELEN - 1; ++i) caps.szPname[i] = static_cast<unsigned char>(name[i]);
  caps.szPname[i] = 0;
  std::memcpy(reinterpret_cast<void*>(to), &caps, std::min<size_t>(size, sizeof(caps)));
  return MMSYSERR_NOERROR;
}

// One open port: its own client and MIDI port, and the ring between the process
// callback and the program's side.
struct JackPort : HostInputState {
  bool input = false;
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  std::atomic<bool> serverGone{false};  // desc and flags (HostInputState) serve outputs too

  // input side (started, startMs and buffers: HostInputState)
  std::atomic<std::uint64_t> lost{0};
  sem_t wake;
  std::atomic<bool> stop{false};
  std::thread delivery;

  // output side: senders queue under `sendLock` (never taken by the process callback)
  std::mutex sendLock;
  BYTE running = 0;
  rigjack::RecordsToPort toPort;

  JackPort() { sem_init(&wake, 0, 0); }
  ~JackPort() {
    // Closing stops the process callback first. A client whose server has gone is left
    // as it is: its threads have ended, and libjack may crash closing it once another
    // server of the same name runs.
    if (client && !serverGone.load()) jack_client_close(client);
    stop = true;
    sem_post(&wake);
    if (delivery.joinable()) delivery.join();
    if (ring) jack_ringbuffer_free(ring);
    sem_destroy(&wake);
  }

  // --- real-time side -------------------------------------------------------------
  static int process(jack_nframes_t frames, void* self) {
    auto* p = static_cast<JackPort*>(self);
    void* buffer = jack_port_get_buffer(p->port, frames);
    if (p->input)
      p->takeIn(buffer);
    else
      p->toPort.drain(p->ring, buffer);
    return 0;
  }

  void takeIn(void* buffer) {
    uint32_t n = jack_midi_get_event_count(buffer);
    bool any = false;
    for (uint32_t i = 0; i < n; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, buffer, i) != 0 || ev.size == 0) continue;
      if (!started.load(std::memory_order_relaxed)) continue;
      if (rigjack::putRecord(ring, ev.buffer, static_cast<uint32_t>(ev.size)))
        any = true;
      else
        lost.fetch_add(1, std::memory_order_relaxed);
    }
    if (any) sem_post(&wake);
  }

  static void shutdown(void* self) { static_cast<JackPort*>(self)->serverGone = true; }

  // --- the program's side -----------------------------------------------------------
  void deliverLoop() {
    std::vector<unsigned char> message(kRingBytes);
    while (!stop.load()) {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 100 * 1000 * 1000;
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
      }
      sem_timedwait(&wake, &until);
      uint32_t n = 0;
      while (rigjack::takeRecord(ring, message.data(), static_cast<uint32_t>(message.size()), n))
        deliver(message.data(), n);
    }
  }

  void deliver(const unsigned char* bytes, uint32_t n) {
    if (!started.load() || n == 0) return;
    DWORD_PTR stamp = this->stamp();
    if (bytes[0] == 0xF0 || bytes[0] < 0x80) {  // system exclusive, or the rest of one
      buffers.deliver(bytes, n, bytes[n - 1] == 0xF7, stamp, desc, flags);
      return;
    }
    DWORD msg = 0;
    for (uint32_t i = 0; i < n && i < 3; ++i) msg |= DWORD(bytes[i]) << (8 * i);
    callBack(desc, flags, MIM_DATA, msg, stamp);
  }

  DWORD queue(const unsigned char* bytes, uint32_t n) {
    if (serverGone.load()) return MIDIERR_NODEVICE;
    std::lock_guard g(sendLock);
    return rigjack::putRecord(ring, bytes, n) ? MMSYSERR_NOERROR : MIDIERR_NOTREADY;
  }
};

// Opens a port of our own and connects it to the server's port `target`.
std::unique_ptr<JackPort> openPort(bool input, const std::string& target, const MIDIOPENDESC& desc, DWORD flags) {
  auto p = std::make_unique<JackPort>();
  p->input = input;
  p->desc = desc;
  p->flags = flags;
  std::string clientName = rigjack::uniqueClientName(kOwnClientPrefix);
  p->client = rigjack::openClient(clientName, true);
  if (!p->client) return nullptr;
  const char* ownName = input ? "in" : "out";
  p->port = jack_port_register(p->client, ownName, JACK_DEFAULT_MIDI_TYPE, input ? JackPortIsInput : JackPortIsOutput,
                               0);
  p->ring = jack_ringbuffer_create(kRingBytes);
  if (!p->port || !p->ring) return nullptr;
  jack_ringbuffer_mlock(p->ring);
  jack_set_process_callback(p->client, JackPort::process, p.get());
  jack_on_shutdown(p->client, JackPort::shutdown, p.get());
  if (input) p->delivery = std::thread([raw = p.get()] { raw->deliverLoop(); });
  if (jack_activate(p->client) != 0) return nullptr;
  std::string own = clientName + ":" + ownName;
  int rc = input ? jack_connect(p->client, target.c_str(), own.c_str())
                 : jack_connect(p->client, own.c_str(), target.c_str());
  if (rc != 0 && rc != EEXIST) return nullptr;
  // A message sent (or played to us) as soon as the port is open must not fall into
  // the cycles before the server runs the connection. A server slower than this still
  // gets the port: it carries messages from when the connection runs.
  rigjack::awaitConnection(p->port, target, kConnectionWait);
  return p;
}

}  // namespace

DWORD jackModMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == MODM_GETNUMDEVS) return portList().count(false);
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  if (msg == MODM_GETDEVCAPS) {
    if (device >= portList().count(false)) return MMSYSERR_BADDEVICEID;
    MIDIOUTCAPSW caps{};
    caps.wTechnology = MOD_MIDIPORT;
    caps.wChannelMask = 0xFFFF;
    return capabilities(false, device, p1, p2, caps);
  }
  if (msg == MODM_OPEN) {
    std::string target = portList().name(false, device);
    if (target.empty()) return MMSYSERR_BADDEVICEID;
    auto port = openPort(false, target, *reinterpret_cast<const MIDIOPENDESC*>(p1), static_cast<DWORD>(p2));
    if (!port) return MIDIERR_NODEVICE;
    callBack(port->desc, port->flags, MOM_OPEN, 0, 0);
    *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(port.release());
    return MMSYSERR_NOERROR;
  }
  auto* out = reinterpret_cast<JackPort*>(user);
  if (!out) return MMSYSERR_INVALHANDLE;
  switch (msg) {
    case MODM_DATA: {
      // Built on the stack: a short message is the real-time path and allocates nothing.
      unsigned char message[3];
      const size_t n = midi::unpackShort(static_cast<DWORD>(p1), out->running, message);
      if (n == 0) return MMSYSERR_INVALPARAM;  // system exclusive goes as a long message
      return out->queue(message, static_cast<uint32_t>(n));
    }
    case MODM_LONGDATA: {
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      DWORD rc = out->queue(reinterpret_cast<const unsigned char*>(hdr->lpData), hdr->dwBufferLength);
      if (rc != MMSYSERR_NOERROR) return rc;
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      callBack(out->desc, out->flags, MOM_DONE, p1, 0);
      return MMSYSERR_NOERROR;
    }
    case MODM_RESET:
      for (unsigned char ch = 0; ch < 16; ++ch) {
        const unsigned char off[3] = {static_cast<unsigned char>(0xB0 | ch), 123, 0};
        out->queue(off, 3);
      }
      out->running = 0;
      return MMSYSERR_NOERROR;
    case MODM_CLOSE: {
      MIDIOPENDESC desc = out->desc;
      DWORD flags = out->flags;
      delete out;
      callBack(desc, flags, MOM_CLOSE, 0, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

DWORD jackMidMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == MIDM_GETNUMDEVS) return portList().count(true);
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  if (msg == MIDM_GETDEVCAPS) {
    if (device >= portList().count(true)) return MMSYSERR_BADDEVICEID;
    return capabilities(true, device, p1, p2, MIDIINCAPSW{});
  }
  if (msg == MIDM_OPEN) {
    std::string source = portList().name(true, device);
    if (source.empty()) return MMSYSERR_BADDEVICEID;
    auto port = openPort(true, source, *reinterpret_cast<const MIDIOPENDESC*>(p1), static_cast<DWORD>(p2));
    if (!port) return MIDIERR_NODEVICE;
    port->startMs = HostInputState::nowMs();
    callBack(port->desc, port->flags, MIM_OPEN, 0, 0);
    *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(port.release());
    return MMSYSERR_NOERROR;
  }
  auto* in = reinterpret_cast<JackPort*>(user);
  if (!in) return MMSYSERR_INVALHANDLE;
  if (DWORD result; in->answer(msg, p1, result)) return result;
  switch (msg) {
    case MIDM_CLOSE: {
      if (!in->buffers.empty()) return MIDIERR_STILLPLAYING;
      MIDIOPENDESC desc = in->desc;
      DWORD flags = in->flags;
      delete in;  // the delivery thread has ended when this returns
      callBack(desc, flags, MIM_CLOSE, 0, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

void jackPortsShutdown() { portList().forget(); }

}  // namespace midi::detail
