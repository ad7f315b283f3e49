// midiin::Input over RtMidi (ALSA sequencer on Linux).
#include <rtmidi/RtMidi.h>

#include <mutex>

#include "looper/platform/midiinput.h"

namespace midiin {
namespace {

// Wraps an RtMidiIn so that every RtMidiError thrown by a port count, port name, port open or
// message read leaves as midiin::Error with RtMidi's message text.
class RtInput : public Input {
 public:
  explicit RtInput(std::unique_ptr<RtMidiIn> in) : in_(std::move(in)) {}
  unsigned getPortCount() override { return call([&] { return in_->getPortCount(); }); }
  std::string getPortName(unsigned index) override {
    return call([&] { return in_->getPortName(index); });
  }
  void openPort(unsigned index) override {
    call([&] {
      in_->openPort(index, "vantor input");
      return 0;
    });
  }
  void ignoreTypes(bool sysex, bool timing, bool sensing) override {
    in_->ignoreTypes(sysex, timing, sensing);
  }
  bool getMessage(std::vector<unsigned char>& message) override {
    // RtMidi fills `message` with the oldest queued message or leaves it empty when none waits;
    // its timestamp result is dropped, and emptiness alone answers.
    call([&] { return in_->getMessage(&message); });
    return !message.empty();
  }

 private:
  template <class F>
  auto call(F f) -> decltype(f()) {
    try {
      return f();
    } catch (const RtMidiError& e) {
      throw Error(e.getMessage());
    }
  }
  std::unique_ptr<RtMidiIn> in_;
};

// A host with no MIDI system: no ports, and the reason.
class NoSystemInput : public Input {
 public:
  explicit NoSystemInput(std::string reason) : reason_(std::move(reason)) {}
  unsigned getPortCount() override { return 0; }
  std::string getPortName(unsigned) override { return {}; }
  // With no ports, no index names a port, so every open fails.
  void openPort(unsigned) override { throw Error("no MIDI system: no port to open"); }
  void ignoreTypes(bool, bool, bool) override {}
  bool getMessage(std::vector<unsigned char>& message) override {
    message.clear();
    return false;
  }
  std::string unavailableReason() const override { return reason_; }

 private:
  std::string reason_;
};

std::mutex factoryMutex;
Factory factory;  // guarded by factoryMutex

}  // namespace

std::unique_ptr<Input> createSystemInput() {
  try {
    // kQueueSize is RtMidi's queue limit, so this input holds as many messages as the services'
    // ring does.
    auto in = std::make_unique<RtMidiIn>(RtMidi::UNSPECIFIED, "vantor", kQueueSize);
    return std::make_unique<RtInput>(std::move(in));
  } catch (const RtMidiError& e) {
    // The sequencer could not be reached at all (no /dev/snd/seq): a machine without
    // MIDI, not a fault of the MIDI system.
    if (e.getType() == RtMidiError::DRIVER_ERROR)
      return std::make_unique<NoSystemInput>(e.getMessage());
    // Any other RtMidi failure is a real fault and reaches the caller.
    throw Error(e.getMessage());
  }
}

std::unique_ptr<Input> createInput() {
  Factory f;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    // The factory is copied under the lock and called after it is released, so a factory may
    // itself call setFactory without deadlocking.
    f = factory;
  }
  return f ? f() : createSystemInput();
}

void setFactory(Factory f) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  factory = std::move(f);
}

}  // namespace midiin
