// The JACK output: a playback system's mix delivered to a running JACK server.
//
// The mixer fills the system's ring of stereo frames as for any real-time output; the
// JACK process callback takes them from the ring (no lock, no allocation, no file
// access there), resampling linearly when the server runs at another rate than the
// mix, and writes them to two ports connected to the server's playback ports.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/src/internal.h"

namespace rigaudio {

// The name the device list gives the JACK output.
constexpr const char* kJackDeviceName = "JACK audio server";

class JackOutput {
 public:
  // Opens a client named after the program with ports "out_1" and "out_2", connected
  // to the server's first two playback ports, taking frames made at `rate` Hz from
  // `ring`. Null when no server runs or it refuses.
  static std::unique_ptr<JackOutput> open(SpscRing<StereoFrame>& ring, int rate,
                                          std::atomic<std::uint64_t>& underruns);
  ~JackOutput();

  bool gone() const { return gone_.load(); }  // the server has shut down
  unsigned period() const { return period_; }
  unsigned serverRate() const { return serverRate_; }
  const std::string& clientName() const { return clientName_; }

 private:
  JackOutput(SpscRing<StereoFrame>& ring, int rate, std::atomic<std::uint64_t>& underruns)
      : ring_(ring), rate_(rate), underruns_(underruns) {}
  static int process(jack_nframes_t frames, void* self);
  static void shutdown(void* self);
  void pull(float* left, float* right, jack_nframes_t frames);

  SpscRing<StereoFrame>& ring_;
  int rate_;
  std::atomic<std::uint64_t>& underruns_;
  jack_client_t* client_ = nullptr;
  jack_port_t* ports_[2] = {nullptr, nullptr};
  std::atomic<bool> gone_{false};
  unsigned period_ = 0;
  unsigned serverRate_ = 0;
  std::string clientName_;
  // Resampling state: the two mix frames around the output position, and the
  // position's fraction between them.
  double step_ = 1.0;
  double phase_ = 1.0;
  StereoFrame before_{}, after_{};
};

}  // namespace rigaudio
