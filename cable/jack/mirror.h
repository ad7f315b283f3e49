// The cable's ports mirrored into a JACK server.
//
// For each cable port p the mirror has a JACK MIDI output "port p out", carrying what
// programs send to cable port p, and a JACK MIDI input "port p in", whose messages it
// sends into cable port p. It reads and writes the cable like any program, through the
// rig's MIDI services.
//
// Threads: the cable's delivery thread of each port calls `fromCable` and puts the
// message in that port's ring towards JACK; JACK's process callback moves those rings
// into the output ports and the input ports' events into the rings towards the cable;
// the mirror's sender thread sends those into the cable. The process callback takes no
// lock and allocates nothing.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cable/jack/echofilter.h"
#include "cable/jack/loopguard.h"
#include "platform/midi/mmsystem.h"

namespace cablejack {

constexpr int kMaxPorts = 8;

// The cable's ports as the MIDI services list them: for port p (1..8), its output and
// input device indices, or -1.
struct CablePorts {
  std::array<int, kMaxPorts + 1> output{};
  std::array<int, kMaxPorts + 1> input{};
  int count = 0;  // highest port number found
};
CablePorts findCablePorts();

struct Counters {
  std::atomic<std::uint64_t> toJack{0}, fromJack{0}, echoes{0}, lost{0};
  std::atomic<std::uint64_t> loops{0};  // feedback loops through JACK broken
  std::atomic<std::uint64_t> shutOut{0};  // messages from JACK held back while a port's input is shut
};

class Mirror {
 public:
  explicit Mirror(std::string clientName);
  ~Mirror();

  // Opens the cable's ports (input and output of each). Answers an error text, or "".
  std::string openCable();
  // Opens the JACK side: a client with the two ports per cable port. Answers an error
  // text, or "" when it is running.
  std::string openJack();
  void closeJack();
  // True while the JACK side runs; false once the server has gone.
  bool jackRunning() const { return jack_ != nullptr && !jackGone_.load(); }
  const std::string& jackClientName() const { return actualName_; }
  int ports() const { return ports_; }
  const Counters& counters() const { return counters_; }

 private:
  struct Port;
  static void CALLBACK cableCallback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);
  static int process(jack_nframes_t frames, void* self);
  static void jackShutdown(void* self);
  static void portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* self);
  void loopFound(Port& port);
  void reloadFeedbackSettings();
  void fromCable(Port& port, const unsigned char* bytes, std::size_t n);
  void senderLoop();
  void sendToCable(Port& port, const unsigned char* bytes, std::size_t n);
  void giveBackBuffers(Port& port);

  std::string wantedName_, actualName_;
  int ports_ = 0;
  std::vector<std::unique_ptr<Port>> port_;  // index p - 1
  jack_client_t* jack_ = nullptr;
  std::atomic<bool> jackGone_{false};
  std::atomic<bool> jackLive_{false};  // the rings towards JACK are being read
  sem_t senderWake_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
  Counters counters_;
};

}  // namespace cablejack
