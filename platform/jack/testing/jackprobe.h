// A JACK client for tests: one MIDI input that records what reaches it and one MIDI
// output that plays what the test queues. Its ports are "<name>:rec" and
// "<name>:play"; `connect` wires them to other ports by full name.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/jack/jackclient.h"
#include "platform/jack/midiring.h"
#include "platform/jack/testing/jackserver.h"

namespace rigjack::testing {

class Probe {
 public:
  explicit Probe(const std::string& name) {
    recorded_ = jack_ringbuffer_create(1 << 22);
    toPlay_ = jack_ringbuffer_create(1 << 22);
    client_ = openClient(name, true);
    if (!client_) return;
    name_ = name;
    rec_ = jack_port_register(client_, "rec", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    play_ = jack_port_register(client_, "play", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &Probe::process, this);
    jack_on_shutdown(client_, [](void* self) { static_cast<Probe*>(self)->gone_ = true; }, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~Probe() {
    // A client whose server has gone is not closed: libjack may crash closing it once
    // another server of the same name runs.
    if (client_ && !gone_) jack_client_close(client_);
    jack_ringbuffer_free(recorded_);
    jack_ringbuffer_free(toPlay_);
  }
  bool ok() const { return client_ != nullptr; }
  std::string recPort() const { return name_ + ":rec"; }
  std::string playPort() const { return name_ + ":play"; }
  jack_client_t* client() const { return client_; }

  // Connects two ports, one of them the probe's, and waits until the server runs the
  // connection, so that nothing sent from now on falls into the cycles before it.
  bool connect(const std::string& from, const std::string& to) {
    int rc = jack_connect(client_, from.c_str(), to.c_str());
    if (rc != 0 && rc != EEXIST) return false;
    const bool fromOurs = from == recPort() || from == playPort();
    const jack_port_t* ours = jack_port_by_name(client_, (fromOurs ? from : to).c_str());
    return ours && awaitConnection(ours, fromOurs ? to : from, kPatience);
  }
  void play(const std::vector<unsigned char>& bytes) {
    std::lock_guard g(playLock_);
    putRecord(toPlay_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }

  // The events recorded so far, each as JACK delivered it.
  std::vector<std::vector<unsigned char>> take() {
    std::uint32_t n = 0;
    while (takeRecord(recorded_, takeBuffer_.data(), static_cast<std::uint32_t>(takeBuffer_.size()), n))
      events_.emplace_back(takeBuffer_.begin(), takeBuffer_.begin() + n);
    return events_;
  }
  // The recorded bytes joined into whole messages (a long message JACK carried in
  // parts becomes one again), waiting up to `wait` until at least `count` are there.
  std::vector<std::vector<unsigned char>> messages(size_t count,
                                                   std::chrono::milliseconds wait = kPatience) {
    auto until = std::chrono::steady_clock::now() + wait;
    std::vector<std::vector<unsigned char>> joined;
    while (true) {
      joined.clear();
      for (const auto& e : take()) {
        if (!e.empty() && e[0] < 0x80 && !joined.empty() && joined.back()[0] == 0xF0 && joined.back().back() != 0xF7)
          joined.back().insert(joined.back().end(), e.begin(), e.end());
        else
          joined.push_back(e);
      }
      if (joined.size() >= count || std::chrono::steady_clock::now() > until) return joined;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static int process(jack_nframes_t frames, void* self) {
    auto* p = static_cast<Probe*>(self);
    void* in = jack_port_get_buffer(p->rec_, frames);
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, in, i) == 0) putRecord(p->recorded_, ev.buffer, std::uint32_t(ev.size));
    }
    p->toPort_.drain(p->toPlay_, jack_port_get_buffer(p->play_, frames));
    return 0;
  }

  std::string name_;
  std::atomic<bool> gone_{false};
  jack_client_t* client_ = nullptr;
  jack_port_t* rec_ = nullptr;
  jack_port_t* play_ = nullptr;
  jack_ringbuffer_t* recorded_ = nullptr;
  jack_ringbuffer_t* toPlay_ = nullptr;
  RecordsToPort toPort_;
  std::mutex playLock_;
  std::vector<std::vector<unsigned char>> events_;
  std::vector<unsigned char> takeBuffer_ = std::vector<unsigned char>(1 << 22);  // one record at a time
};

}  // namespace rigjack::testing
