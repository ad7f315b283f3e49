// midiin::Input over the rig's MIDI services (platform/midi): every input device they
// offer, the ports of the installed drivers first, then the host's own ports.
//
// The services hand each short message to a callback on their own input thread (the
// driver's). That side only writes into a fixed ring of kQueueSize messages: no
// allocation, no lock, no system call. The looper's MIDI thread takes from the ring.
// System exclusive arrives from the services only in buffers the client adds; this
// input adds none, so system exclusive never reaches it.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "looper/platform/midiinput.h"
#include "platform/midi/messages.h"
#include "platform/midi/mmsystem.h"

namespace midiin {
namespace {

std::string errorText(MMRESULT code) {
  char text[128] = {};
  if (midiInGetErrorTextA(code, text, sizeof(text)) != MMSYSERR_NOERROR)
    std::snprintf(text, sizeof(text), "MIDI error %u", static_cast<unsigned>(code));
  return text;
}

// A bounded queue of packed short messages: any number of threads put, one thread
// takes; neither side ever waits for the other. Each cell carries a sequence number
// that says whose turn it is (the cell is free for the put of position p when it
// equals p, and holds the message of position p when it equals p + 1).
class MessageRing {
 public:
  static constexpr std::uint32_t kSize = kQueueSize;
  static_assert((kSize & (kSize - 1)) == 0, "the ring size must be a power of two");

  MessageRing() {
    for (std::uint32_t i = 0; i < kSize; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }

  // False when the ring is full: the message is not kept.
  bool put(std::uint32_t message) {
    std::uint32_t pos = putPos_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & (kSize - 1)];
      const std::uint32_t seq = cell.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int32_t>(seq - pos);
      if (diff == 0) {
        if (putPos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.message = message;
          cell.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = putPos_.load(std::memory_order_relaxed);
      }
    }
  }

  // The oldest message, when one is there. Only one thread may take.
  bool take(std::uint32_t& message) {
    const std::uint32_t pos = takePos_;
    Cell& cell = cells_[pos & (kSize - 1)];
    if (cell.sequence.load(std::memory_order_acquire) != pos + 1) return false;
    message = cell.message;
    cell.sequence.store(pos + kSize, std::memory_order_release);
    takePos_ = pos + 1;
    return true;
  }

 private:
  struct Cell {
    std::atomic<std::uint32_t> sequence;
    std::uint32_t message;
  };
  std::array<Cell, kSize> cells_;
  alignas(64) std::atomic<std::uint32_t> putPos_{0};
  alignas(64) std::uint32_t takePos_ = 0;  // the taking thread's own
};

constexpr unsigned kIgnoreTiming = 1, kIgnoreSensing = 2;

class ServicesInput : public Input {
 public:
  ServicesInput() {
    // A host without a sequencer has no host ports; when no driver offers a port
    // either, there is no MIDI input on this host at all, which is worth saying.
    if (midiInGetNumDevs() == 0 && ::access("/dev/snd/seq", F_OK) != 0)
      reason_ = "no MIDI input devices: no installed driver offers one and the host has no MIDI sequencer";
  }

  ~ServicesInput() override {
    if (!handle_) return;
    // Once the close returned, the driver calls this input back no more.
    midiInStop(handle_);
    midiInReset(handle_);
    midiInClose(handle_);
  }

  unsigned getPortCount() override { return midiInGetNumDevs(); }

  std::string getPortName(unsigned index) override {
    MIDIINCAPSA caps{};
    if (MMRESULT r = midiInGetDevCapsA(index, &caps, sizeof(caps)); r != MMSYSERR_NOERROR)
      throw Error("MIDI input " + std::to_string(index) + ": " + errorText(r));
    caps.szPname[MAXPNAMELEN - 1] = '\0';
    return caps.szPname;
  }

  void openPort(unsigned index) override {
    if (handle_) return;  // one port per input, as long as it lives
    HMIDIIN handle = nullptr;
    if (MMRESULT r = midiInOpen(&handle, index, reinterpret_cast<DWORD_PTR>(&ServicesInput::received),
                                reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
        r != MMSYSERR_NOERROR)
      throw Error("MIDI input " + std::to_string(index) + ": " + errorText(r));
    if (MMRESULT r = midiInStart(handle); r != MMSYSERR_NOERROR) {
      midiInClose(handle);
      throw Error("MIDI input " + std::to_string(index) + ": " + errorText(r));
    }
    handle_ = handle;
  }

  // System exclusive never arrives here (see above), whatever `sysex` says.
  void ignoreTypes(bool, bool timing, bool sensing) override {
    ignore_.store((timing ? kIgnoreTiming : 0) | (sensing ? kIgnoreSensing : 0), std::memory_order_relaxed);
  }

  bool getMessage(std::vector<unsigned char>& message) override {
    message.clear();
    if (const unsigned lost = dropped_.exchange(0, std::memory_order_relaxed))
      std::fprintf(stderr, "MIDI input: queue full, %u message%s dropped\n", lost, lost == 1 ? "" : "s");
    std::uint32_t packed = 0;
    if (!ring_.take(packed)) return false;
    const auto status = static_cast<unsigned char>(packed);
    const size_t length = midi::messageLength(status);
    for (size_t i = 0; i < length; ++i) message.push_back(static_cast<unsigned char>(packed >> (8 * i)));
    return true;
  }

  std::string unavailableReason() const override { return reason_; }

 private:
  // The services' input thread: keeps what the input wants, drops the rest.
  static void CALLBACK received(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    if (msg != MIM_DATA) return;
    auto* self = reinterpret_cast<ServicesInput*>(instance);
    const auto packed = static_cast<std::uint32_t>(param1);
    const auto status = static_cast<unsigned char>(packed);
    // A data byte where a status belongs, or the ends of a system exclusive message.
    if (midi::messageLength(status) == 0 || status == 0xF7) return;
    const unsigned ignore = self->ignore_.load(std::memory_order_relaxed);
    if ((ignore & kIgnoreTiming) && (status == 0xF1 || status == 0xF8)) return;
    if ((ignore & kIgnoreSensing) && status == 0xFE) return;
    if (!self->ring_.put(packed)) self->dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  HMIDIIN handle_ = nullptr;
  std::string reason_;
  std::atomic<unsigned> ignore_{kIgnoreTiming | kIgnoreSensing};
  std::atomic<unsigned> dropped_{0};
  MessageRing ring_;
};

}  // namespace

std::unique_ptr<Input> createSystemInput() { return std::make_unique<ServicesInput>(); }

}  // namespace midiin
