#include "cable/jack/mirror.h"

#include <jack/midiport.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/jack/jackclient.h"
#include "platform/jack/midiring.h"
#include "platform/midi/messages.h"
#include "platform/ui/messagebox.h"

namespace cablejack {
namespace {

// Each ring holds about a second of dense MIDI, or one long system exclusive message
// of up to about this size; a longer one is dropped whole and counted as lost.
constexpr std::uint32_t kRingBytes = 1 << 20;
constexpr std::uint32_t kLongest = kRingBytes / 2;
constexpr int kInputBuffers = 16;
constexpr DWORD kInputBufferBytes = 8192;

bool isCablePortName(const char* name, int& port) {
  // The cable names its ports "Tandix NT: %2d".
  int n = 0;
  char tail = 0;
  if (std::sscanf(name, "Tandix NT: %d%c", &n, &tail) != 1) return false;
  if (n < 1 || n > kMaxPorts) return false;
  port = n;
  return true;
}

}  // namespace

struct Mirror::Port {
  Mirror* owner = nullptr;
  int number = 0;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  jack_port_t* jackOut = nullptr;  // what programs send to cable port p
  jack_port_t* jackIn = nullptr;   // sent into cable port p
  jack_ringbuffer_t* toJack = nullptr;
  jack_ringbuffer_t* toCable = nullptr;
  EchoFilter echo;
  LoopGuard guard;
  // Set when this port's probe came back through JACK: its JACK input is not taken into
  // the cable until its connections change.
  std::atomic<bool> inputShut{false};
  rigjack::RecordsToPort toPort;  // used by the process callback only

  // Long messages from the cable, gathered on its delivery thread until they end.
  MIDIHDR inHeader[kInputBuffers]{};
  std::vector<char> inData;
  std::mutex returnedLock;
  std::vector<MIDIHDR*> returned;  // buffers the sender thread adds again
  std::vector<unsigned char> gathering;
  bool gatheringTooLong = false;

  // Long messages from JACK, gathered on the sender thread (a long message may come
  // in parts across periods).
  std::vector<unsigned char> sending;
  MIDIHDR outHeader{};

  Port() {
    inData.resize(std::size_t(kInputBuffers) * kInputBufferBytes);
    returned.reserve(kInputBuffers);
    gathering.reserve(kLongest);
    sending.reserve(kLongest);
    toJack = jack_ringbuffer_create(kRingBytes);
    toCable = jack_ringbuffer_create(kRingBytes);
  }
  ~Port() {
    if (in) {
      midiInStop(in);
      midiInReset(in);
      for (MIDIHDR& h : inHeader) midiInUnprepareHeader(in, &h, sizeof(MIDIHDR));
      midiInClose(in);
    }
    if (out) midiOutClose(out);
    jack_ringbuffer_free(toJack);
    jack_ringbuffer_free(toCable);
  }
};

CablePorts findCablePorts() {
  CablePorts found;
  found.output.fill(-1);
  found.input.fill(-1);
  for (UINT i = 0, n = midiOutGetNumDevs(); i < n; ++i) {
    MIDIOUTCAPSA caps{};
    int port = 0;
    if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && isCablePortName(caps.szPname, port) &&
        found.output[port] < 0) {
      found.output[port] = int(i);
      found.count = std::max(found.count, port);
    }
  }
  for (UINT i = 0, n = midiInGetNumDevs(); i < n; ++i) {
    MIDIINCAPSA caps{};
    int port = 0;
    if (midiInGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && isCablePortName(caps.szPname, port) &&
        found.input[port] < 0) {
      found.input[port] = int(i);
      found.count = std::max(found.count, port);
    }
  }
  return found;
}

Mirror::Mirror(std::string clientName) : wantedName_(std::move(clientName)) { sem_init(&senderWake_, 0, 0); }

Mirror::~Mirror() {
  closeJack();
  stop_ = true;
  sem_post(&senderWake_);
  if (sender_.joinable()) sender_.join();
  port_.clear();  // closes the cable's ports
  sem_destroy(&senderWake_);
}

std::string Mirror::openCable() {
  CablePorts cable = findCablePorts();
  if (cable.count == 0)
    return "the cable has no ports here: install it (miditool install .../libtandixnt.so) and start again";
  for (int p = 1; p <= cable.count; ++p) {
    if (cable.output[p] < 0 || cable.input[p] < 0) return "the cable's port " + std::to_string(p) + " is missing";
    auto port = std::make_unique<Port>();
    port->owner = this;
    port->number = p;
    if (!port->toJack || !port->toCable) return "out of memory";
    MMRESULT rc = midiOutOpen(&port->out, UINT(cable.output[p]), 0, 0, CALLBACK_NULL);
    if (rc != MMSYSERR_NOERROR) return "cannot open the cable's output " + std::to_string(p);
    rc = midiInOpen(&port->in, UINT(cable.input[p]), reinterpret_cast<DWORD_PTR>(&Mirror::cableCallback),
                    reinterpret_cast<DWORD_PTR>(port.get()), CALLBACK_FUNCTION);
    if (rc != MMSYSERR_NOERROR) {
      port->in = nullptr;
      return "cannot open the cable's input " + std::to_string(p) +
             (rc == MMSYSERR_ALLOCATED ? " (every reader slot of the port is taken)" : "");
    }
    for (int i = 0; i < kInputBuffers; ++i) {
      MIDIHDR& h = port->inHeader[i];
      h.lpData = port->inData.data() + std::size_t(i) * kInputBufferBytes;
      h.dwBufferLength = kInputBufferBytes;
      midiInPrepareHeader(port->in, &h, sizeof h);
      midiInAddBuffer(port->in, &h, sizeof h);
    }
    port_.push_back(std::move(port));
  }
  ports_ = cable.count;
  reloadFeedbackSettings();
  for (auto& port : port_) midiInStart(port->in);
  sender_ = std::thread([this] { senderLoop(); });
  return "";
}

std::string Mirror::openJack() {
  closeJack();
  jackGone_ = false;
  std::string why;
  jack_ = rigjack::openClient(wantedName_, false, &why);
  if (!jack_) return why;
  actualName_ = jack_get_client_name(jack_);
  for (auto& port : port_) {
    std::string base = "port " + std::to_string(port->number);
    port->jackOut = jack_port_register(jack_, (base + " out").c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    port->jackIn = jack_port_register(jack_, (base + " in").c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!port->jackOut || !port->jackIn) {
      closeJack();
      return "JACK refused the ports of cable port " + std::to_string(port->number);
    }
    // Nothing from the time without JACK is sent late.
    jack_ringbuffer_reset(port->toJack);
    port->toPort = rigjack::RecordsToPort{};
  }
  jack_set_process_callback(jack_, &Mirror::process, this);
  jack_set_port_connect_callback(jack_, &Mirror::portConnected, this);
  jack_on_shutdown(jack_, &Mirror::jackShutdown, this);
  jackLive_ = true;
  if (jack_activate(jack_) != 0) {
    closeJack();
    return "JACK refused to start the client";
  }
  return "";
}

void Mirror::closeJack() {
  jackLive_ = false;
  if (!jack_) return;
  // Closing ends the process callback. A client whose server has gone is left as it
  // is (its threads have ended): libjack may crash closing it once a new server of
  // the same name runs.
  if (!jackGone_.load()) jack_client_close(jack_);
  jack_ = nullptr;
  for (auto& port : port_) port->jackOut = port->jackIn = nullptr;
}

// A port whose input was shut for a loop takes JACK input again once it is wired anew.
void Mirror::portConnected(jack_port_id_t a, jack_port_id_t b, int, void* self) {
  auto* m = static_cast<Mirror*>(self);
  jack_client_t* client = m->jack_;
  if (!client) return;
  const jack_port_t* pa = jack_port_by_id(client, a);
  const jack_port_t* pb = jack_port_by_id(client, b);
  for (auto& port : m->port_) {
    if (!port->jackIn || (port->jackIn != pa && port->jackIn != pb) || !port->inputShut.exchange(false)) continue;
    std::printf("tandixnt-jack: \"port %d in\" is wired anew; taking its input again\n", port->number);
    std::fflush(stdout);
  }
}

void Mirror::jackShutdown(void* self) {
  auto* m = static_cast<Mirror*>(self);
  m->jackLive_ = false;
  m->jackGone_ = true;
}

// ---- real-time: JACK's process callback ------------------------------------------------

int Mirror::process(jack_nframes_t frames, void* self) {
  auto* m = static_cast<Mirror*>(self);
  bool toSend = false;
  for (auto& port : m->port_) {
    if (!port->jackOut || !port->jackIn) continue;
    port->toPort.drain(port->toJack, jack_port_get_buffer(port->jackOut, frames));
    void* in = jack_port_get_buffer(port->jackIn, frames);
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, in, i) != 0 || ev.size == 0) continue;
      if (rigjack::putRecord(port->toCable, ev.buffer, std::uint32_t(ev.size)))
        toSend = true;
      else
        m->counters_.lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (toSend) sem_post(&m->senderWake_);
  return 0;
}

// ---- the cable's delivery threads --------------------------------------------------------

void CALLBACK Mirror::cableCallback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
  auto* port = reinterpret_cast<Port*>(instance);
  if (msg == MIM_DATA) {
    const unsigned char bytes[3] = {static_cast<unsigned char>(p1), static_cast<unsigned char>(p1 >> 8),
                                    static_cast<unsigned char>(p1 >> 16)};
    std::size_t n = std::max<std::size_t>(midi::messageLength(bytes[0]), 1);
    port->owner->fromCable(*port, bytes, n);
    return;
  }
  if (msg != MIM_LONGDATA) return;
  auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
  const auto* data = reinterpret_cast<const unsigned char*>(hdr->lpData);
  std::size_t n = hdr->dwBytesRecorded;
  if (port->gathering.size() + n > kLongest) {
    port->gatheringTooLong = true;
  } else {
    port->gathering.insert(port->gathering.end(), data, data + n);
  }
  bool ends = n > 0 && data[n - 1] == 0xF7;
  if (ends) {
    if (port->gatheringTooLong)
      port->owner->counters_.lost.fetch_add(1, std::memory_order_relaxed);
    else
      port->owner->fromCable(*port, port->gathering.data(), port->gathering.size());
    port->gathering.clear();
    port->gatheringTooLong = false;
  }
  {
    std::lock_guard g(port->returnedLock);
    port->returned.push_back(hdr);
  }
  sem_post(&port->owner->senderWake_);
}

void Mirror::fromCable(Port& port, const unsigned char* bytes, std::size_t n) {
  if (port.echo.isEcho(fingerprint(bytes, n))) {
    counters_.echoes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!jackLive_.load()) return;  // nobody reads JACK's side now
  if (rigjack::putRecord(port.toJack, bytes, std::uint32_t(n)))
    counters_.toJack.fetch_add(1, std::memory_order_relaxed);
  else
    counters_.lost.fetch_add(1, std::memory_order_relaxed);
}

// ---- the sender thread ---------------------------------------------------------------------

void Mirror::reloadFeedbackSettings() {
  const FeedbackSettings settings = readFeedbackSettings();
  for (auto& port : port_) port->guard.configure(settings, port->number - 1);
}

void Mirror::loopFound(Port& port) {
  if (port.inputShut.exchange(true)) return;
  port.sending.clear();  // a long message begun before is not finished later
  counters_.loops.fetch_add(1, std::memory_order_relaxed);
  std::printf(
      "tandixnt-jack: feedback: cable port %d's probe came back through JACK into \"port %d in\"; its input "
      "stays shut until it is wired anew\n",
      port.number, port.number);
  std::fflush(stdout);
  // The warning the cable gives, shown beside the sender so that the other ports go on.
  const int number = port.number;
  std::thread([number] {
    char text[64];
    std::snprintf(text, sizeof text, "MIDI Feedback detected! - Disabling Port: %d", number);
    MessageBoxA(nullptr, text, "MIDI LoopBack", MB_OK | MB_ICONERROR | MB_SYSTEMMODAL);
  }).detach();
}

void Mirror::senderLoop() {
  std::vector<unsigned char> message(kRingBytes);
  // The cable's feedback settings may change in its dialog: they are read again now
  // and then, as the cable reads them again after a save.
  auto settingsRead = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    if (std::chrono::steady_clock::now() - settingsRead > std::chrono::seconds(1)) {
      reloadFeedbackSettings();
      settingsRead = std::chrono::steady_clock::now();
    }
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 20 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    sem_timedwait(&senderWake_, &until);
    for (auto& port : port_) {
      giveBackBuffers(*port);
      std::uint32_t n = 0;
      while (rigjack::takeRecord(port->toCable, message.data(), std::uint32_t(message.size()), n))
        if (n > 0) sendToCable(*port, message.data(), n);
    }
  }
}

void Mirror::giveBackBuffers(Port& port) {
  MIDIHDR* back[kInputBuffers];
  std::size_t count = 0;
  {
    std::lock_guard g(port.returnedLock);
    count = port.returned.size();
    std::copy(port.returned.begin(), port.returned.end(), back);
    port.returned.clear();
  }
  for (std::size_t i = 0; i < count; ++i) midiInAddBuffer(port.in, back[i], sizeof(MIDIHDR));
}

void Mirror::sendToCable(Port& port, const unsigned char* bytes, std::size_t n) {
  if (port.inputShut.load()) {
    counters_.shutOut.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A long message may arrive from JACK in parts: the first starts with 0xF0, the
  // others with data bytes, the last ends with 0xF7.
  bool longPart = bytes[0] == 0xF0 || (bytes[0] < 0x80 && !port.sending.empty());
  if (longPart) {
    if (bytes[0] == 0xF0) port.sending.clear();
    if (port.sending.size() + n > kLongest) {
      port.sending.clear();
      counters_.lost.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    port.sending.insert(port.sending.end(), bytes, bytes + n);
    if (bytes[n - 1] != 0xF7) return;
    std::uint64_t print = fingerprint(port.sending.data(), port.sending.size());
    port.echo.sent(print);
    MIDIHDR& h = port.outHeader;
    h = MIDIHDR{};
    h.lpData = reinterpret_cast<LPSTR>(port.sending.data());
    h.dwBufferLength = DWORD(port.sending.size());
    bool ok = midiOutPrepareHeader(port.out, &h, sizeof h) == MMSYSERR_NOERROR &&
              midiOutLongMsg(port.out, &h, sizeof h) == MMSYSERR_NOERROR;
    midiOutUnprepareHeader(port.out, &h, sizeof h);
    port.sending.clear();
    if (ok) {
      counters_.fromJack.fetch_add(1, std::memory_order_relaxed);
    } else {
      port.echo.failed(print);
      counters_.lost.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (bytes[0] < 0x80) return;  // a stray data byte
  std::size_t length = midi::messageLength(bytes[0]);
  if (length == 0 || length > n) return;
  switch (port.guard.fromJack(bytes, length)) {
    case LoopGuard::Verdict::loop:
      loopFound(port);
      return;
    case LoopGuard::Verdict::probeThenSend: {
      // Our own traffic keeps coming back: the probe finds out whether it goes round a
      // loop. It is ours like anything we send, so our own reader holds it back.
      const auto probe = port.guard.probe();
      std::uint64_t print = fingerprint(probe.data(), probe.size());
      port.echo.sent(print);
      if (midiOutShortMsg(port.out, midi::packShort(probe[0], probe[1], probe[2])) != MMSYSERR_NOERROR)
        port.echo.failed(print);
      break;
    }
    case LoopGuard::Verdict::send:
      break;
  }
  std::uint64_t print = fingerprint(bytes, length);
  port.echo.sent(print);
  DWORD packed = midi::packShort(bytes[0], length > 1 ? bytes[1] : 0, length > 2 ? bytes[2] : 0);
  if (midiOutShortMsg(port.out, packed) == MMSYSERR_NOERROR) {
    port.guard.sent(bytes, length);
    counters_.fromJack.fetch_add(1, std::memory_order_relaxed);
  } else {
    port.echo.failed(print);
    counters_.lost.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace cablejack
