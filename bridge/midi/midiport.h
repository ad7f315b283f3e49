// korvex's only path to MIDI: one output and one input port, both chosen by device
// name. Sends channel and real-time messages (with a bounded retry while the driver is
// busy), remembers the last controller values sent, queues incoming short messages
// for the processing thread, passes chosen ones straight through (MIDI thru), and
// keeps a text log of what it sent for the MIDI monitor.
//
// Threads: the processing thread sends and pops; the system's MIDI input thread runs
// the input callback, which only fills the queue and sends thru; the user interface
// thread takes the monitor text. open/close run with the processing thread paused.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/midi/timesource.h"
#include "platform/midi/mmsystem.h"

namespace korvex {

// An incoming message as the processing pass sees it.
struct MidiInRecord {
  enum Kind { NoteOff, NoteOn, Controller };
  Kind kind = NoteOff;
  int channel = 0;
  int number = 0;  // note or controller number
  int value = 0;   // velocity or controller value
};

class MidiPort {
 public:
  // Slots of the input queue; one always stays free, so 999 messages can wait.
  static constexpr int kQueueSlots = 1000;
  // How long a send keeps retrying while the driver answers "not ready".
  static constexpr int kNotReadyRetryMs = 20;

  MidiPort();
  ~MidiPort();
  MidiPort(const MidiPort&) = delete;
  MidiPort& operator=(const MidiPort&) = delete;

  // Closes any open ports, switches thru off, and opens the output and the input whose
  // product names equal the given names without regard to case (the last match in
  // index order wins). A name that matches nothing is cleared. True when both opened;
  // a missing input leaves the output open and usable.
  bool open(const char* outputName, const char* inputName);
  void close();

  const char* outputName() const { return outName_; }
  const char* inputName() const { return inName_; }
  bool isOpen() const { return open_.load(std::memory_order_acquire); }
  int outputDeviceIndex() const { return outIndex_; }
  int inputDeviceIndex() const { return inIndex_; }

  // Channel -1 means the default channel (0). Every send is false while not open.
  bool sendController(int controller, int value, int channel);
  bool sendControllerLevel(int controller, float level, int channel);
  float lastControllerLevel(int controller, int channel) const;
  int lastControllerValue(int controller, int channel) const;
  bool sendNoteOn(int note, int velocity, int channel);
  bool sendNoteOff(int note, int velocity, int channel);
  bool sendProgram(int program, int channel);
  bool sendPitchBend(int value, int channel);
  bool sendRealtime(int status);
  // A MIDI clock tick (0xF8), sent only while `running` is set. The flag is read under
  // the output's lock, which every send takes: a Stop that clears the flag before it
  // sends 0xFC is never followed by a tick from another thread. False when nothing
  // went out.
  bool sendClockTick(const std::atomic<int>& running);

  // Takes the oldest queued message. False when the queue is empty, and also when the
  // message taken is neither a note nor a controller (it is consumed): that ends the
  // caller's draining for this pass.
  bool popInput(MidiInRecord& out);

  // MIDI thru, written by the processing thread, read by the input callback.
  void setThru(bool on) { thru_.store(on, std::memory_order_relaxed); }
  bool thru() const { return thru_.load(std::memory_order_relaxed); }
  void setThruNote(int channel, int note, bool pass);
  void setThruController(int channel, int controller, bool pass);
  void setAllThruTables(bool pass);

  void setMonitor(bool on);
  bool monitorOn() const { return monitor_.load(std::memory_order_relaxed); }
  // Appends the pending log to `out` and empties it; true when there was any.
  bool takeMonitorText(std::string& out);

  long sent() const { return sent_.load(std::memory_order_relaxed); }
  long retried() const { return retried_.load(std::memory_order_relaxed); }
  long failed() const { return failed_.load(std::memory_order_relaxed); }

  // Device lists for the settings dialog: the product name, or "" when the index is
  // out of range or the query fails.
  static int outputDeviceCount();
  static int inputDeviceCount();
  static std::string outputDeviceNameAt(int index);
  static std::string inputDeviceNameAt(int index);

  // Entry of the system's input callback (public for the callback's trampoline).
  void onInput(DWORD message, DWORD timestamp);

 private:
  // `onlyWhile`: when given, the message goes out only while that flag is set, read
  // under the output's lock.
  bool sendShort(DWORD message, const std::atomic<int>* onlyWhile = nullptr);
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void rememberController(int channel, int controller, int value, float level);

  // Guards the output handle: the processing thread (also while paused, for the clock)
  // and the input callback (thru) send through it while open/close may replace it.
  std::mutex outLock_;
  std::atomic<bool> open_{false};
  char outName_[256] = {};
  char inName_[256] = {};
  HMIDIOUT out_ = nullptr;
  HMIDIIN in_ = nullptr;
  int outIndex_ = -1;
  int inIndex_ = -1;

  int lastValue_[16][128] = {};
  float lastLevel_[16][128] = {};
  int lastBend_ = 0;

  std::atomic<long> sent_{0}, retried_{0}, failed_{0};

  std::mutex monitorLock_;
  std::atomic<bool> monitor_{false};
  std::string monitorText_;

  std::atomic<bool> thru_{false};
  std::atomic<std::uint8_t> thruNotes_[16][128] = {};
  std::atomic<std::uint8_t> thruCtrls_[16][128] = {};

  // Single producer (input callback), single consumer (processing thread). Each index
  // is written by one side only; the slot is written before the write index is
  // published (release), and read after it is seen (acquire).
  struct Slot {
    DWORD message;
    DWORD timestamp;
  };
  Slot queue_[kQueueSlots] = {};
  std::atomic<int> writeIndex_{0};
  std::atomic<int> readIndex_{0};
};

// MIDI clock: 24 ticks per quarter note at the tempo, measured from the first step
// after the clock starts running. The clock thread (ClockThread) steps it every 1 ms and
// at the moment each tick falls due.
class MidiClock {
 public:
  static constexpr int kMaxTicksPerStep = 10;
  // Catch-up ticks of one step go out this far apart. A tick on time costs no pause:
  // a pause after it would hold up the processing loop for nothing.
  static constexpr int kCatchUpSleepMs = 3;

  // The timing starts now, in case the clock is already running at the first step.
  // With `runningFlag`, each tick is sent only while that flag is still set when it
  // goes out (MidiPort::sendClockTick), so a Stop on another thread ends the ticks at
  // once, even in the middle of a catch-up.
  MidiClock(MidiPort& port, TimeSource& time, const std::atomic<int>* runningFlag = nullptr)
      : port_(port), time_(time), runningFlag_(runningFlag), start_(time.nowUs()) {}
  // Returns the ticks sent in this step.
  int step(bool running, float tempo);
  // The first moment (TimeSource::nowUs) at which a step of the running clock sends
  // its next tick; the clock thread sleeps to it when it comes before its next step.
  long long nextTickUs() const;

 private:
  MidiPort& port_;
  TimeSource& time_;
  const std::atomic<int>* runningFlag_;
  long long start_ = 0;  // microseconds
  double next_ = 0.0;    // seconds after start_
};

}  // namespace korvex
