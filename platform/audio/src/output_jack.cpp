#include "platform/audio/src/output_jack.h"

#include <errno.h>

#include <cstdio>

#include "platform/jack/jackclient.h"

extern char* program_invocation_short_name;

namespace rigaudio {
namespace {

// Says why the output did not open, for the program's log: the caller only learns
// that it did not.
std::unique_ptr<JackOutput> failed(const std::string& why) {
  std::fprintf(stderr, "audio: the JACK output did not open: %s\n", why.c_str());
  return nullptr;
}

}  // namespace

std::unique_ptr<JackOutput> JackOutput::open(SpscRing<StereoFrame>& ring, int rate,
                                             std::atomic<std::uint64_t>& underruns) {
  std::unique_ptr<JackOutput> out(new JackOutput(ring, rate, underruns));
  const char* program = program_invocation_short_name ? program_invocation_short_name : "rig";
  std::string why;
  out->client_ = rigjack::openClient(program, false, &why);
  if (!out->client_) return failed(why);
  out->clientName_ = jack_get_client_name(out->client_);
  out->serverRate_ = jack_get_sample_rate(out->client_);
  out->period_ = jack_get_buffer_size(out->client_);
  out->step_ = double(rate) / double(out->serverRate_);
  const char* names[2] = {"out_1", "out_2"};
  for (int c = 0; c < 2; ++c) {
    out->ports_[c] = jack_port_register(out->client_, names[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!out->ports_[c]) return failed(std::string("JACK refused the port ") + names[c]);
  }
  jack_set_process_callback(out->client_, &JackOutput::process, out.get());
  jack_on_shutdown(out->client_, &JackOutput::shutdown, out.get());
  if (jack_activate(out->client_) != 0) return failed("JACK refused to start the client");
  if (out->serverRate_ != unsigned(rate))
    std::fprintf(stderr, "audio: the JACK server runs at %u Hz; the %d Hz mix is resampled for it\n",
                 out->serverRate_, rate);
  // Heard at once, as a sound card would be: the first two physical playback ports.
  if (const char** playback =
          jack_get_ports(out->client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
    for (int c = 0; c < 2 && playback[c]; ++c) jack_connect(out->client_, jack_port_name(out->ports_[c]), playback[c]);
    jack_free(playback);
  }
  return out;
}

JackOutput::~JackOutput() {
  // Closing ends the process callback. A client whose server has gone is left as it
  // is: its threads have ended, and libjack may crash closing it once another server
  // of the same name runs.
  if (client_ && !gone_.load()) jack_client_close(client_);
}

void JackOutput::shutdown(void* self) { static_cast<JackOutput*>(self)->gone_ = true; }

int JackOutput::process(jack_nframes_t frames, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  auto* left = static_cast<float*>(jack_port_get_buffer(out->ports_[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(out->ports_[1], frames));
  out->pull(left, right, frames);
  return 0;
}

// Real-time: one frame at a time from the ring, so nothing needs a buffer of a size
// known only at run time.
void JackOutput::pull(float* left, float* right, jack_nframes_t frames) {
  bool short_ = false;
  if (step_ == 1.0) {
    for (jack_nframes_t i = 0; i < frames; ++i) {
      StereoFrame f{};
      if (ring_.pop(&f, 1) == 0) short_ = true;
      left[i] = f.l;
      right[i] = f.r;
    }
  } else {
    for (jack_nframes_t i = 0; i < frames; ++i) {
      while (phase_ >= 1.0) {
        before_ = after_;
        if (ring_.pop(&after_, 1) == 0) {
          after_ = StereoFrame{};
          short_ = true;
        }
        phase_ -= 1.0;
      }
      const float t = float(phase_);
      left[i] = before_.l + (after_.l - before_.l) * t;
      right[i] = before_.r + (after_.r - before_.r) * t;
      phase_ += step_;
    }
  }
  if (short_) underruns_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rigaudio
