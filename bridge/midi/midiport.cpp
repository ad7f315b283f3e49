/*
 * Drives one Windows multimedia MIDI output and input pair by device name, together with a
 * steady-clock time source and the MIDI clock. open opens the output and then the input, whose
 * driver callback passes wanted messages straight to the output and queues each message in a
 * single-writer, single-reader ring that popInput drains and decodes. Every send goes through
 * sendShort under outLock_, which checks open_ and, for clock ticks, the running flag while
 * holding the lock, so close and a cleared flag take effect before any later send. Controller
 * sends remember a value and a level per channel and number. When monitoring is on, log keeps a
 * bounded monitor text.
 */
#include "bridge/midi/midiport.h"

#include <errno.h>
#include <strings.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace korvex {

// ---------------------------------------------------------------------------
// Time

long long SystemTime::nowMs() {
  using namespace std::chrono;
  // The steady clock never goes backwards; its epoch is unspecified, so only differences between
  // readings carry meaning.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemTime::sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long long SystemTime::nowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// steady_clock is CLOCK_MONOTONIC here, so the deadline is on the clock nowUs reads.
void SystemTime::sleepUntilUs(long long us) {
  // For example, us = 2'500'000 gives tv_sec 2 and tv_nsec 500'000'000.
  timespec at{};
  at.tv_sec = static_cast<time_t>(us / 1'000'000);
  at.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
  // clock_nanosleep returns its error number instead of setting errno. Because the deadline is
  // absolute, retrying after a signal does not lengthen the sleep, and a deadline already past
  // returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

SystemTime& SystemTime::instance() {
  // A function-local static is built once, on first use, even when several threads call at the
  // same time.
  static SystemTime time;
  return time;
}

// ---------------------------------------------------------------------------

namespace {

// Channel -1 is the default channel; anything else is kept to the 16 channels so a
// bad number can never reach beyond the status nibble or the tables.
int chan(int channel) { return channel < 0 ? 0 : channel & 0x0F; }

// The status goes in the low byte and each data byte is cut to 7 bits; for example, pack(0xB1, 7,
// 100) gives 0x006407B1.
DWORD pack(int status, int data1, int data2) {
  return static_cast<DWORD>(status & 0xFF) | static_cast<DWORD>(data1 & 0x7F) << 8 |
         static_cast<DWORD>(data2 & 0x7F) << 16;
}

// Runs on the driver's thread; `instance` is the MidiPort given to midiInOpen, and only MIM_DATA
// messages are forwarded.
void CALLBACK inputCallback(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
  if (msg != MIM_DATA || instance == 0) return;
  reinterpret_cast<MidiPort*>(instance)->onInput(static_cast<DWORD>(param1), static_cast<DWORD>(param2));
}

// Truncates to 255 characters plus the terminator, and takes a null name as empty.
void copyName(char (&dst)[256], const char* src) {
  std::snprintf(dst, sizeof dst, "%s", src ? src : "");
}

}  // namespace

MidiPort::MidiPort() = default;

MidiPort::~MidiPort() { close(); }

// ---------------------------------------------------------------------------
// Opening and closing

bool MidiPort::open(const char* outputName, const char* inputName) {
  // Any earlier devices are closed and thru is switched off before anything opens.
  close();
  setThru(false);
  copyName(outName_, outputName);
  copyName(inName_, inputName);
  outIndex_ = -1;
  inIndex_ = -1;

  // Output: the last device whose name matches, without regard to case.
  UINT n = midiOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    MIDIOUTCAPSA caps{};
    // A failed query of any device abandons the output and the whole open.
    if (midiOutGetDevCapsA(i, &caps, sizeof caps) != MMSYSERR_NOERROR) {
      outName_[0] = '\0';
      return false;
    }
    // strcasecmp ignores case, and a later match overwrites an earlier one, so the last matching
    // device wins.
    if (strcasecmp(caps.szPname, outName_) == 0) outIndex_ = static_cast<int>(i);
  }
  HMIDIOUT handle = nullptr;
  if (outIndex_ < 0 || midiOutOpen(&handle, static_cast<UINT>(outIndex_), 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    outIndex_ = -1;
    outName_[0] = '\0';
    return false;
  }
  // A new output starts with no remembered values, whatever becomes of the input.
  std::memset(lastValue_, 0, sizeof lastValue_);
  std::memset(lastLevel_, 0, sizeof lastLevel_);
  // Likewise, sendPitchBend(0) sends nothing until another bend value has been sent.
  lastBend_ = 0;
  {
    // out_ and open_ change under the same lock that sendShort holds, so a sender sees both or
    // neither.
    std::lock_guard<std::mutex> lock(outLock_);
    out_ = handle;
    open_.store(true, std::memory_order_release);
  }

  // Input: the same search, a failed query included; a failure here keeps the output.
  n = midiInGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    MIDIINCAPSA caps{};
    // A failed query ends the search with no index, so the input open below fails.
    if (midiInGetDevCapsA(i, &caps, sizeof caps) != MMSYSERR_NOERROR) {
      inIndex_ = -1;
      break;
    }
    if (strcasecmp(caps.szPname, inName_) == 0) inIndex_ = static_cast<int>(i);
  }
  // The callback gets `this`, so the MidiPort must keep its address while the input is open. A
  // failure returns false but leaves the output open.
  if (inIndex_ < 0 ||
      midiInOpen(&in_, static_cast<UINT>(inIndex_), reinterpret_cast<DWORD_PTR>(&inputCallback),
                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
    in_ = nullptr;
    inIndex_ = -1;
    inName_[0] = '\0';
    return false;
  }
  // An input that opened but will not start is closed again.
  if (midiInStart(in_) != MMSYSERR_NOERROR) {
    midiInClose(in_);
    in_ = nullptr;
    inIndex_ = -1;
    inName_[0] = '\0';
    return false;
  }
  return true;
}

void MidiPort::close() {
  // Input first, so no callback runs once the output is gone.
  if (in_) {
    // Stopping and resetting before closing ends delivery to the callback.
    midiInStop(in_);
    midiInReset(in_);
    midiInClose(in_);
    in_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(outLock_);
  // A sender waiting for the lock sees open_ false and sends nothing.
  open_.store(false, std::memory_order_release);
  if (out_) {
    midiOutClose(out_);
    out_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Sending

bool MidiPort::sendShort(DWORD message, const std::atomic<int>* onlyWhile) {
  // The lock is held through the send and any retries, which serializes the clock thread, the thru
  // path of the input callback and every other sender.
  std::lock_guard<std::mutex> lock(outLock_);
  if (!open_.load(std::memory_order_acquire)) return false;
  // The flag is read under the lock, so once it is cleared and any send in progress has released
  // the lock, no message guarded by it goes out.
  if (onlyWhile && onlyWhile->load(std::memory_order_relaxed) == 0) return false;
  // Counts every attempt that reaches the driver, failed ones included.
  sent_.fetch_add(1, std::memory_order_relaxed);
  MMRESULT r = midiOutShortMsg(out_, message);
  if (r == MIDIERR_NOTREADY) {
    // A busy driver is asked again at once, but only for a bounded time, so a driver
    // that never becomes ready cannot stall the sending thread for good.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNotReadyRetryMs);
    while (r == MIDIERR_NOTREADY && std::chrono::steady_clock::now() < deadline) {
      // Counts each repeat of the same message.
      retried_.fetch_add(1, std::memory_order_relaxed);
      r = midiOutShortMsg(out_, message);
    }
  }
  if (r != MMSYSERR_NOERROR) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Nothing is formatted while monitoring is off; a longer line is cut to 127 characters.
void MidiPort::log(const char* fmt, ...) {
  if (!monitor_.load(std::memory_order_relaxed)) return;
  char line[128];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(monitorLock_);
  // Once the text passes 1000 characters it is dropped whole before the new line is added, which
  // bounds its size.
  if (monitorText_.size() > 1000) monitorText_.clear();
  monitorText_ += line;
  monitorText_ += "\r\n";
}

// `channel` must already be in 0..15; callers pass it through chan().
void MidiPort::rememberController(int channel, int controller, int value, float level) {
  lastValue_[channel][controller & 0x7F] = value;
  lastLevel_[channel][controller & 0x7F] = level;
}

bool MidiPort::sendController(int controller, int value, int channel) {
  if (!isOpen()) return false;
  int ch = chan(channel);
  bool ok = sendShort(pack(0xB0 | ch, controller, value));
  // Sends whether or not the value changed, and remembers value and level even when the send
  // failed.
  rememberController(ch, controller, value, static_cast<float>(value) / 127.0f);
  log("Ch %2i:    Controller %i = %i", ch + 1, controller, value);
  return ok;
}

bool MidiPort::sendControllerLevel(int controller, float level, int channel) {
  if (!isOpen()) return false;
  int ch = chan(channel);
  // A comparison with NaN is false, so NaN and negative levels both become 0.
  if (!(level >= 0.0f)) level = 0.0f;  // also catches NaN
  if (level > 1.0f) level = 1.0f;
  // The value is the level times 127, plus 0.3, truncated: 0.5 gives 63.8, hence 63, and 1.0 gives
  // 127.3, hence 127. A fraction of 0.7 or more rounds up.
  int value = static_cast<int>(level * 127.0f + 0.3f);
  bool ok = true;
  // Only a change of the 7-bit value is sent; the level is stored every time.
  if (value != lastValue_[ch][controller & 0x7F]) {
    ok = sendShort(pack(0xB0 | ch, controller, value));
    // Remembered even after a failed send, so the same value is not tried again.
    lastValue_[ch][controller & 0x7F] = value;
    log("Ch %2i:    Controller %i = %i", ch + 1, controller, value);
  }
  lastLevel_[ch][controller & 0x7F] = level;
  return ok;
}

float MidiPort::lastControllerLevel(int controller, int channel) const {
  return lastLevel_[chan(channel)][controller & 0x7F];
}

int MidiPort::lastControllerValue(int controller, int channel) const {
  return lastValue_[chan(channel)][controller & 0x7F];
}

bool MidiPort::sendNoteOn(int note, int velocity, int channel) {
  if (!isOpen()) return false;
  int ch = chan(channel);
  bool ok = sendShort(pack(0x90 | ch, note, velocity));
  // A Note-on with velocity 0 means note off in MIDI, and the monitor says so.
  log(velocity < 1 ? "Ch %2i:    Note %i off" : "Ch %2i:    Note %i on", ch + 1, note);
  return ok;
}

bool MidiPort::sendNoteOff(int note, int velocity, int channel) {
  if (!isOpen()) return false;
  int ch = chan(channel);
  bool ok = sendShort(pack(0x80 | ch, note, velocity));
  log("Ch %2i:    Note %i off", ch + 1, note);
  return ok;
}

bool MidiPort::sendProgram(int program, int channel) {
  if (!isOpen()) return false;
  int ch = chan(channel);
  // A program change carries a single data byte; the second byte is packed as 0.
  bool ok = sendShort(pack(0xC0 | ch, program, 0));
  log("Ch %2i:    Program change to %i", ch + 1, program);
  return ok;
}

bool MidiPort::sendPitchBend(int value, int channel) {
  if (!isOpen()) return false;
  // One remembered bend serves all channels, so a repeat of the last value is skipped whatever the
  // channel.
  if (value == lastBend_) return true;
  int ch = chan(channel);
  // The 14-bit value is split into 7-bit halves, low first: 8192, the centre, sends 0 and 64.
  bool ok = sendShort(pack(0xE0 | ch, value & 0x7F, (value >> 7) & 0x7F));
  lastBend_ = value;
  log("Ch %2i:    Pitch-bend %i", ch + 1, value);
  return ok;
}

bool MidiPort::sendRealtime(int status) {
  if (!isOpen()) return false;
  // Real-time messages are a single status byte with no data.
  bool ok = sendShort(static_cast<DWORD>(status & 0xFF));
  log("Real-time message: %X", status & 0xFF);
  return ok;
}

bool MidiPort::sendClockTick(const std::atomic<int>& running) {
  // This early check saves taking the lock; sendShort checks the flag again under the lock.
  if (!isOpen() || running.load(std::memory_order_relaxed) == 0) return false;
  bool ok = sendShort(0xF8, &running);
  // Only ticks that actually went out are logged.
  if (ok) log("Real-time message: %X", 0xF8);
  return ok;
}

// ---------------------------------------------------------------------------
// Input

void MidiPort::setThruNote(int channel, int note, bool pass) {
  // Both indexes are masked, so any number stays inside the tables.
  thruNotes_[channel & 0x0F][note & 0x7F].store(pass, std::memory_order_relaxed);
}

void MidiPort::setThruController(int channel, int controller, bool pass) {
  thruCtrls_[channel & 0x0F][controller & 0x7F].store(pass, std::memory_order_relaxed);
}

void MidiPort::setAllThruTables(bool pass) {
  for (int ch = 0; ch < 16; ++ch)
    for (int k = 0; k < 128; ++k) {
      thruNotes_[ch][k].store(pass, std::memory_order_relaxed);
      thruCtrls_[ch][k].store(pass, std::memory_order_relaxed);
    }
}

void MidiPort::onInput(DWORD message, DWORD timestamp) {
  // Thru: notes and controllers by their tables, everything else by the flag alone.
  if (thru()) {
    int status = message & 0xF0;
    // For system messages the low nibble is not a channel; they pass on the flag alone, so it is
    // never used for them.
    int ch = message & 0x0F;
    int data1 = (message >> 8) & 0x7F;
    bool pass;
    if (status == 0x80 || status == 0x90)
      pass = thruNotes_[ch][data1].load(std::memory_order_relaxed);
    else if (status == 0xB0)
      pass = thruCtrls_[ch][data1].load(std::memory_order_relaxed);
    else
      pass = true;
    // Thru goes through sendShort as well, so it shares the lock and stops as soon as the output
    // closes.
    if (pass) sendShort(message);
  }

  // The ring keeps one slot empty to tell full from empty, so it holds at most kQueueSlots - 1
  // messages.
  int w = writeIndex_.load(std::memory_order_relaxed);
  int next = (w + 1) % kQueueSlots;
  // When full, the new message is dropped and the queued ones are kept.
  if (next == readIndex_.load(std::memory_order_acquire)) return;  // full: dropped
  queue_[w] = Slot{message, timestamp};
  // The release store publishes the slot just written to the reader's acquire load.
  writeIndex_.store(next, std::memory_order_release);
}

bool MidiPort::popInput(MidiInRecord& out) {
  int r = readIndex_.load(std::memory_order_relaxed);
  // The acquire load pairs with the writer's release, so the slot's content is complete.
  if (r == writeIndex_.load(std::memory_order_acquire)) return false;
  DWORD message = queue_[r].message;
  // The message is copied out before the slot is handed back to the writer.
  readIndex_.store((r + 1) % kQueueSlots, std::memory_order_release);

  int status = message & 0xF0;
  out.channel = message & 0x0F;
  out.number = (message >> 8) & 0x7F;
  out.value = (message >> 16) & 0x7F;
  switch (status) {
    case 0x80:
      out.kind = MidiInRecord::NoteOff;
      return true;
    case 0x90:
      // A Note-on with velocity 0 is reported as NoteOff.
      out.kind = out.value == 0 ? MidiInRecord::NoteOff : MidiInRecord::NoteOn;
      return true;
    case 0xB0:
      out.kind = MidiInRecord::Controller;
      return true;
    // Any other message is removed from the queue but reported as false, so a caller that loops
    // while popInput returns true stops here even if more messages wait.
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Monitor

void MidiPort::setMonitor(bool on) { monitor_.store(on, std::memory_order_relaxed); }

// Appends to `out` rather than replacing it, and empties the monitor text.
bool MidiPort::takeMonitorText(std::string& out) {
  std::lock_guard<std::mutex> lock(monitorLock_);
  if (monitorText_.empty()) return false;
  out += monitorText_;
  monitorText_.clear();
  return true;
}

// ---------------------------------------------------------------------------
// Device lists

int MidiPort::outputDeviceCount() { return static_cast<int>(midiOutGetNumDevs()); }
// Device counts are read afresh on every call.
int MidiPort::inputDeviceCount() { return static_cast<int>(midiInGetNumDevs()); }

std::string MidiPort::outputDeviceNameAt(int index) {
  MIDIOUTCAPSA caps{};
  if (index < 0 || index >= outputDeviceCount() ||
      midiOutGetDevCapsA(static_cast<UINT>(index), &caps, sizeof caps) != MMSYSERR_NOERROR)
    return "";
  // strnlen keeps the copy inside the name field.
  return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

std::string MidiPort::inputDeviceNameAt(int index) {
  MIDIINCAPSA caps{};
  if (index < 0 || index >= inputDeviceCount() ||
      midiInGetDevCapsA(static_cast<UINT>(index), &caps, sizeof caps) != MMSYSERR_NOERROR)
    return "";
  return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
}

// ---------------------------------------------------------------------------
// MIDI clock

int MidiClock::step(bool running, float tempo) {
  // While stopped, the start moment follows the present and the first tick is due at 0, so the
  // first running step after now passes 0 sends a tick at once.
  if (!running) {
    start_ = time_.nowUs();
    next_ = 0.0;
    return 0;
  }
  // Double precision: in single precision the sum of intervals and "now" lose their
  // last milliseconds within the first hour, and the tempo heard by a follower moves.
  // Microseconds: the loop places each tick at its moment, between its 1 ms steps.
  const double now = static_cast<double>(time_.nowUs() - start_) * 1e-6;
  // MIDI clock sends 24 ticks per quarter note: at tempo 120 that is 48 ticks a second, an
  // interval of about 0.0208 s.
  const double interval = 1.0 / (static_cast<double>(tempo) * 24.0 * (1.0 / 60.0));
  int ticks = 0;
  // At most kMaxTicksPerStep ticks go out per step, with kCatchUpSleepMs between them; a larger
  // backlog is worked off over later steps.
  while (next_ < now && ticks < kMaxTicksPerStep) {
    if (ticks > 0) time_.sleepMs(kCatchUpSleepMs);
    if (runningFlag_) {
      // Stopped meanwhile (the step's own `running` was read before): no more ticks.
      if (!port_.sendClockTick(*runningFlag_) && runningFlag_->load(std::memory_order_relaxed) == 0) break;
    } else {
      // Without a running flag the tick is sent as a plain real-time message.
      port_.sendRealtime(0xF8);
    }
    ++ticks;
    next_ += interval;
  }
  return ticks;
}

// For example, next_ = 0.0208333 s gives floor(20833.3) = 20833, so the tick is due at start_ +
// 20834.
long long MidiClock::nextTickUs() const {
  // step sends once "now" is past next_: the first whole microsecond after it.
  return start_ + static_cast<long long>(std::floor(next_ * 1e6)) + 1;
}

}  // namespace korvex
