// miditool: lists, plays to and listens on the MIDI devices, measures a path from an
// output to an input, and installs, removes and configures MIDI drivers.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/drivers.h"
#include "platform/midi/messages.h"
#include "platform/midi/mmsystem.h"
#include "tools/miditool/parse.h"

namespace {

// Every command and main return one of these as the process status: kFailed when a device or
// driver operation fails, kUsage for a command-line mistake.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Printed to standard output for 'miditool help', '--help' or '-h', and to standard error with
// kUsage when no command is given.
const char* const kUsageText =
    "usage: miditool COMMAND [ARGUMENTS]\n"
    "\n"
    "  list                        every MIDI device, one a line: direction, index,\n"
    "                              name and driver, separated by tabs\n"
    "  send DEVICE MESSAGE...      send messages to an output (name or index)\n"
    "  dump DEVICE [--seconds N]   print what an input receives: time in ms, bytes\n"
    "  bench OUT IN [--count N]    latency and throughput from an output to an input\n"
    "  drivers                     the installed drivers and what they offer\n"
    "  install LIBRARY             install a driver library\n"
    "  remove NAME                 remove an installed driver\n"
    "  configure NAME              open a driver's configuration\n"
    "\n"
    "'miditool COMMAND --help' tells more about a command.\n";

// The message grammar described here is read by miditool::parseMessages.
const char* const kSendHelp =
    "usage: miditool send DEVICE MESSAGE... [--interval MS]\n"
    "\n"
    "DEVICE is an output's index or name (see 'miditool list'; a name may be given in\n"
    "any letter case, or as a part that only one output has).\n"
    "Each MESSAGE is hexadecimal bytes, read as a MIDI stream (running status allowed,\n"
    "F0 ... F7 sent as one system exclusive message):\n"
    "  miditool send 0 90 3C 7F        miditool send 0 903C7F 803C00\n"
    "or one of these, with channels 1 to 16 and values 0 to 127:\n"
    "  note-on CH NOTE VELOCITY        note-off CH NOTE [VELOCITY]\n"
    "  controller CH NUMBER VALUE      program CH NUMBER\n"
    "  pitch-bend CH VALUE             (0 to 16383, 8192 is the middle)\n"
    "  sysex FILE                      a file of F0 ... F7 messages\n"
    "  clock | start | continue | stop\n"
    "--interval MS waits that long between messages. Nothing is sent when any message\n"
    "is malformed.\n";

const char* const kDumpHelp =
    "usage: miditool dump DEVICE [--seconds N]\n"
    "\n"
    "Prints each message the input DEVICE (index or name) receives, one a line: the\n"
    "time in milliseconds since the dump started, a tab, and the bytes in hexadecimal.\n"
    "Runs for N seconds, or until interrupted, and then says on standard error how\n"
    "many messages arrived and how many were lost because printing fell behind.\n";

const char* const kBenchHelp =
    "usage: miditool bench OUT IN [--count N]\n"
    "\n"
    "Sends N messages (default 1000) one at a time from output OUT to input IN and\n"
    "prints the latency of each hand-over (minimum, median, 99th percentile, maximum),\n"
    "then sends 10 times as many as fast as the output takes them and prints the\n"
    "throughput. OUT must reach IN (the two ends of one loopback or cable port).\n"
    "Only the bench's own messages count as received; messages the driver adds\n"
    "itself (the cable's feedback probes) are counted apart.\n";

const char* const kDriverHelp =
    "usage: miditool drivers\n"
    "       miditool install LIBRARY\n"
    "       miditool remove NAME\n"
    "       miditool configure NAME\n"
    "\n"
    "drivers lists the driver list: name, library, state and ports (outputs/inputs).\n"
    "install asks the driver library to install and adds it to the list; remove asks\n"
    "it to remove itself and takes it off the list; configure opens its configuration.\n"
    "NAME is a list name (midi, midi1 ... midi9), the library's path or its file name.\n";

// Each command checks this first, so --help anywhere wins over every other check, even a malformed
// option.
bool wantsHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// A usage mistake: the message and where to read more, on standard error.
int usageError(const std::string& message, const char* command) {
  // command brings its own trailing space ("send "), so the hint reads 'miditool send --help'; an
  // empty command gives 'miditool --help'.
  std::fprintf(stderr, "miditool: %s\n(see 'miditool %s--help')\n", message.c_str(), command);
  return kUsage;
}

// The system's text for r followed by its number in parentheses, used for input and output results
// alike.
std::string errorText(MMRESULT r) {
  char text[128];
  midiOutGetErrorTextA(r, text, sizeof(text));
  return std::string(text) + " (" + std::to_string(r) + ")";
}

// index is the number the multimedia API uses to open the device.
struct Device {
  UINT index;
  std::string name;
};

// A device whose capabilities cannot be read keeps an empty name but stays in the list, so each
// Device's position in the vector equals its index.
std::vector<Device> devices(bool input) {
  std::vector<Device> all;
  UINT n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    std::string name;
    if (input) {
      MIDIINCAPSA caps{};
      if (midiInGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) name = caps.szPname;
    } else {
      MIDIOUTCAPSA caps{};
      if (midiOutGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) name = caps.szPname;
    }
    all.push_back({i, name});
  }
  return all;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A device by index, by its whole name in any letter case, or by a part of the name
// that only one device has.
std::optional<Device> chooseDevice(bool input, const std::string& which, std::string& error) {
  std::vector<Device> all = devices(input);
  const char* kind = input ? "input" : "output";
  // A string of digits only is an index: "3" when there are two outputs fails with "(there are 2;
  // ...)".
  if (!which.empty() && std::all_of(which.begin(), which.end(), ::isdigit)) {
    unsigned long index = std::strtoul(which.c_str(), nullptr, 10);
    // Ten or more digits are refused whatever their value.
    if (which.size() < 10 && index < all.size()) return all[index];
    error = "there is no MIDI " + std::string(kind) + " " + which + " (there are " + std::to_string(all.size()) +
            "; see 'miditool list')";
    return std::nullopt;
  }
  // An exact match, ignoring case, wins before any partial one: with outputs "Loop" and "Loop 2",
  // "loop" picks the first, while "oop" matches both and fails.
  for (const Device& d : all)
    if (lower(d.name) == lower(which)) return d;
  std::vector<Device> partial;
  for (const Device& d : all)
    if (!which.empty() && lower(d.name).find(lower(which)) != std::string::npos) partial.push_back(d);
  if (partial.size() == 1) return partial[0];
  if (partial.empty()) {
    error = "there is no MIDI " + std::string(kind) + " named '" + which + "' (see 'miditool list')";
  } else {
    error = "'" + which + "' matches more than one MIDI " + kind + ":";
    // Each candidate is listed by index and name, so the user can choose one by index instead.
    for (const Device& d : partial) error += " " + std::to_string(d.index) + " (" + d.name + ")";
  }
  return std::nullopt;
}

// --name VALUE options after the positional arguments.
bool takeOption(std::vector<std::string>& args, const std::string& name, long low, long high, long& value,
                std::string& error) {
  // Only the first occurrence is taken: {"0", "--interval", "10", "90"} becomes {"0", "90"} with
  // value 10. When the option is absent, value keeps the caller's default and the result is still
  // true; a second occurrence stays among the positional arguments.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) {
      error = name + " needs a number";
      return false;
    }
    char* end = nullptr;
    long v = std::strtol(args[i + 1].c_str(), &end, 10);
    // This refuses an empty value, trailing text such as "10ms", and anything outside low to high.
    // On overflow strtol saturates to LONG_MIN or LONG_MAX, which the bounds also catch.
    if (args[i + 1].empty() || *end != '\0' || v < low || v > high) {
      error = name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    value = v;
    // Both the name and its value are removed, so the caller's argument count sees only positional
    // arguments.
    args.erase(args.begin() + i, args.begin() + i + 2);
    return true;
  }
  return true;
}

// ---- list, drivers ------------------------------------------------------------------

int cmdList(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::printf("usage: miditool list\n\nPrints every MIDI device, one a line: in or out, index, name and driver,\n"
                "separated by tabs. Inputs first, then outputs.\n");
    return kOk;
  }
  if (!args.empty()) return usageError("list takes no arguments", "");
  // Inputs are listed first, then outputs. The driver column comes from midi::deviceDriverName for
  // the same direction and index.
  for (bool input : {true, false})
    for (const Device& d : devices(input))
      std::printf("%s\t%u\t%s\t%s\n", input ? "in" : "out", d.index, d.name.c_str(),
                  midi::deviceDriverName(input, d.index).c_str());
  return kOk;
}

int cmdDrivers(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::printf("%s", kDriverHelp);
    return kOk;
  }
  if (!args.empty()) return usageError("drivers takes no arguments", "drivers ");
  for (const midi::DriverStatus& d : midi::loadedDrivers()) {
    // For a driver that failed to load, the state column carries its error text instead.
    std::string state = d.loaded ? "loaded" : "not loaded: " + d.error;
    // Columns: alias, library or '-' when there is none, state, then outputs/inputs, as in "2/2".
    std::printf("%s\t%s\t%s\t%u/%u\n", d.alias.c_str(), d.library.empty() ? "-" : d.library.c_str(), state.c_str(),
                d.outputs, d.inputs);
  }
  return kOk;
}

int driverCommand(const std::vector<std::string>& args, const char* what,
                  midi::DriverCommandResult (*run)(const std::string&)) {
  if (wantsHelp(args)) {
    std::printf("%s", kDriverHelp);
    return kOk;
  }
  if (args.size() != 1) return usageError(std::string(what) + " takes one argument", (std::string(what) + " ").c_str());
  midi::DriverCommandResult r = run(args[0]);
  std::fprintf(r.ok ? stdout : stderr, "%s%s\n", r.ok ? "" : "miditool: ", r.message.c_str());
  return r.ok ? kOk : kFailed;
}

// Fits configureDriver to the one-argument signature driverCommand takes, passing nullptr as its
// second argument.
midi::DriverCommandResult configure(const std::string& name) { return midi::configureDriver(name, nullptr); }

// ---- send ---------------------------------------------------------------------------

struct DoneSignal {
  // Lets sendLong sleep until the output reports its buffer finished; the callback below takes
  // this lock before notifying.
  std::mutex lock;
  std::condition_variable changed;
  // Runs on the driver's thread and ignores every message but MOM_DONE. sendLong holds the lock
  // while it checks MHDR_DONE and until it sleeps, and this lock comes first, so the notify cannot
  // fall between that check and the sleep.
  static void CALLBACK callback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (msg != MOM_DONE) return;
    auto* self = reinterpret_cast<DoneSignal*>(instance);
    std::lock_guard g(self->lock);
    self->changed.notify_all();
  }
};

// Sends one short message; a busy driver is asked again, for up to a second.
MMRESULT sendShort(HMIDIOUT out, DWORD message) {
  // Only MIDIERR_NOTREADY is retried, once a millisecond up to 1000 times; success or any other
  // error returns at once, and a driver still busy after that hands NOTREADY to the caller.
  MMRESULT r = midiOutShortMsg(out, message);
  for (int tries = 0; r == MIDIERR_NOTREADY && tries < 1000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = midiOutShortMsg(out, message);
  }
  return r;
}

// Sends bytes as one buffer and waits up to five seconds for the output to mark it done. The
// header points into bytes and lives on this frame, so after a successful prepare every path
// reaches the unprepare before returning.
MMRESULT sendLong(HMIDIOUT out, std::vector<BYTE>& bytes, DoneSignal& done) {
  MIDIHDR hdr{};
  hdr.lpData = reinterpret_cast<LPSTR>(bytes.data());
  hdr.dwBufferLength = static_cast<DWORD>(bytes.size());
  MMRESULT r = midiOutPrepareHeader(out, &hdr, sizeof(hdr));
  if (r != MMSYSERR_NOERROR) return r;
  r = midiOutLongMsg(out, &hdr, sizeof(hdr));
  if (r == MMSYSERR_NOERROR) {
    std::unique_lock g(done.lock);
    // The predicate reads the flag under done.lock, and a wakeup without the flag set simply waits
    // again.
    if (!done.changed.wait_for(g, std::chrono::seconds(5), [&] { return (hdr.dwFlags & MHDR_DONE) != 0; })) {
      g.unlock();
      midiOutReset(out);  // hands the buffer back so it can be released
      // A timeout is reported as MIDIERR_NOTREADY, which cmdSend prints with the failed message.
      r = MIDIERR_NOTREADY;
    }
  }
  // This also runs when midiOutLongMsg fails, undoing the prepare.
  midiOutUnprepareHeader(out, &hdr, sizeof(hdr));
  return r;
}

// Messages are parsed before the device is chosen, so a malformed message exits with kUsage even
// when the device is also wrong.
int cmdSend(std::vector<std::string> args) {
  if (wantsHelp(args)) {
    std::printf("%s", kSendHelp);
    return kOk;
  }
  long interval = 0;
  std::string error;
  // The interval is 0 to 60000 ms; the default 0 means no pause.
  if (!takeOption(args, "--interval", 0, 60000, interval, error)) return usageError(error, "send ");
  if (args.empty()) return usageError("send needs a device and at least one message", "send ");
  // args[0] is the device, and every later word is part of the messages.
  miditool::ParseResult parsed = miditool::parseMessages(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed.error.empty())
    return usageError((parsed.unreadableFile ? "" : "malformed message: ") + parsed.error, "send ");
  auto device = chooseDevice(false, args[0], error);
  if (!device) {
    std::fprintf(stderr, "miditool: %s\n", error.c_str());
    return kFailed;
  }
  DoneSignal done;
  HMIDIOUT out = nullptr;
  // The callback gets &done as its instance, so done must outlive the handle; the handle is closed
  // before this function returns.
  MMRESULT r = midiOutOpen(&out, device->index, reinterpret_cast<DWORD_PTR>(&DoneSignal::callback),
                           reinterpret_cast<DWORD_PTR>(&done), CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "miditool: cannot open output %u (%s): %s\n", device->index, device->name.c_str(),
                 errorText(r).c_str());
    return kFailed;
  }
  int status = kOk;
  for (size_t i = 0; i < parsed.messages.size(); ++i) {
    miditool::OutMessage& m = parsed.messages[i];
    // The pause comes only between messages: three messages with --interval 100 get two pauses of
    // 100 ms.
    if (i > 0 && interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    r = m.isLong ? sendLong(out, m.bytes, done) : sendShort(out, m.packed);
    if (r != MMSYSERR_NOERROR) {
      // A failing long message is shown by at most its first eight bytes, with " ..." when it is
      // longer; a short one is shown in full.
      std::string text = m.isLong ? miditool::hexBytes(m.bytes.data(), std::min<size_t>(m.bytes.size(), 8))
                                  : miditool::hexBytes(m.packed);
      std::fprintf(stderr, "miditool: sending %s%s failed: %s\n", text.c_str(),
                   m.isLong && m.bytes.size() > 8 ? " ..." : "", errorText(r).c_str());
      status = kFailed;
      // The first failure ends the run; later messages are not sent.
      break;
    }
  }
  midiOutClose(out);
  return status;
}

// ---- dump ---------------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};
// Sets only the flag, which the dump loop checks at least every 50 ms.
void onSignal(int) { g_interrupted = true; }

// What an input's callback hands to the main thread.
struct Received {
  // stamp is the p2 the input callback receives, printed as the millisecond time.
  DWORD_PTR stamp;
  std::vector<BYTE> bytes;
};

// Messages wait here for the main thread to print them. The callback hands each
// long-message buffer straight back to the input, so the driver always has buffers
// to fill however fast system exclusive messages come; what waits to be printed is
// held to a bound, and messages beyond it are counted as lost.
struct InputQueue {
  // At most 64 MiB of message bytes may wait; only message bytes are counted.
  static constexpr size_t kMaxWaitingBytes = size_t(64) << 20;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Received> items;
  // waitingBytes is the sum of bytes in items; the main thread sets it to zero when it takes the
  // whole deque.
  size_t waitingBytes = 0;
  // received counts lost messages too, so printed = received - lost.
  std::uint64_t received = 0, lost = 0;
  // Set by OpenInput's destructor before its reset, so buffers handed back then are neither copied
  // nor added again.
  std::atomic<bool> closing{false};

  static void CALLBACK callback(HMIDI handle, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* self = reinterpret_cast<InputQueue*>(instance);
    Received item{p2, {}};
    if (msg == MIM_DATA) {
      // The short message is unpacked low byte first: status, then two data bytes. n comes from
      // messageLength and is at least 1, so 0x007F3C90 gives 90 3C 7F and an unknown status still
      // gives one byte.
      BYTE bytes[3] = {BYTE(p1), BYTE(p1 >> 8), BYTE(p1 >> 16)};
      size_t n = std::max<size_t>(midi::messageLength(bytes[0]), 1);
      item.bytes.assign(bytes, bytes + n);
    } else if (msg == MIM_LONGDATA) {
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      // This check comes before hdr is read or added again.
      if (self->closing) return;  // handed back by the reset before closing
      item.bytes.assign(hdr->lpData, hdr->lpData + hdr->dwBytesRecorded);
      // The buffer goes back to the driver as soon as it is copied, which keeps buffers available.
      midiInAddBuffer(reinterpret_cast<HMIDIIN>(handle), hdr, sizeof(MIDIHDR));
    } else {
      return;
    }
    std::lock_guard g(self->lock);
    ++self->received;
    // With 67,100,000 bytes waiting, a 10,000-byte message would make 67,110,000, above the
    // 67,108,864 bound, so it is lost; a later 3-byte message still fits.
    if (self->waitingBytes + item.bytes.size() > kMaxWaitingBytes) {
      ++self->lost;
      return;
    }
    self->waitingBytes += item.bytes.size();
    self->items.push_back(std::move(item));
    self->changed.notify_all();
  }
};

// An open, started input with long-message buffers, closed on destruction.
class OpenInput {
 public:
  // Each of the 16 buffers of 8 KiB is prepared and added before midiInStart, so system exclusive
  // input has somewhere to go from the first moment. If the open fails, result_ keeps that error
  // and nothing else is done.
  OpenInput(UINT device, InputQueue& queue) : queue_(queue) {
    result_ = midiInOpen(&in_, device, reinterpret_cast<DWORD_PTR>(&InputQueue::callback),
                         reinterpret_cast<DWORD_PTR>(&queue), CALLBACK_FUNCTION);
    if (result_ != MMSYSERR_NOERROR) return;
    for (size_t i = 0; i < kBuffers; ++i) {
      headers_[i] = MIDIHDR{};
      headers_[i].lpData = data_[i];
      headers_[i].dwBufferLength = sizeof(data_[i]);
      midiInPrepareHeader(in_, &headers_[i], sizeof(MIDIHDR));
      midiInAddBuffer(in_, &headers_[i], sizeof(MIDIHDR));
    }
    // A failed start is kept in result_; the handle is still open, and the destructor closes it.
    result_ = midiInStart(in_);
  }
  // The order matters: closing first, then stop and reset so the driver hands every buffer back.
  // Only then can the headers be unprepared and the handle closed, before data_ and headers_ go
  // away with the object.
  ~OpenInput() {
    if (!in_) return;
    queue_.closing = true;
    midiInStop(in_);
    midiInReset(in_);
    for (MIDIHDR& h : headers_) {
      // A callback already past its look at `closing` may have queued its buffer
      // again after the reset: take it back once more.
      for (int tries = 0; midiInUnprepareHeader(in_, &h, sizeof(MIDIHDR)) == MIDIERR_STILLPLAYING && tries < 100;
           ++tries) {
        midiInReset(in_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    midiInClose(in_);
  }
  // The open's error if it failed, or else the start's.
  MMRESULT result() const { return result_; }

 private:
  // Buffers go back to the input as soon as they are copied, so a few suffice; the
  // rest cover a long message that fills several.
  static constexpr size_t kBuffers = 16;
  InputQueue& queue_;
  HMIDIIN in_ = nullptr;
  MMRESULT result_ = MMSYSERR_NOERROR;
  // The driver holds pointers into these 128 KiB of buffers and their headers, so the object must
  // keep one address while the input is open; cmdDump keeps it on the heap.
  char data_[kBuffers][8192];
  MIDIHDR headers_[kBuffers];
};

// The time stamp, a tab, then the bytes as hexBytes prints them.
void printReceived(const Received& item) {
  std::printf("%lu\t%s\n", static_cast<unsigned long>(item.stamp),
              miditool::hexBytes(item.bytes.data(), item.bytes.size()).c_str());
}

int cmdDump(std::vector<std::string> args) {
  if (wantsHelp(args)) {
    std::printf("%s", kDumpHelp);
    return kOk;
  }
  // -1 means no --seconds, so the dump runs until interrupted; the limit is one year of seconds.
  long seconds = -1;
  std::string error;
  if (!takeOption(args, "--seconds", 0, 86400 * 365, seconds, error)) return usageError(error, "dump ");
  if (args.size() != 1) return usageError("dump needs one input device", "dump ");
  auto device = chooseDevice(true, args[0], error);
  if (!device) {
    std::fprintf(stderr, "miditool: %s\n", error.c_str());
    return kFailed;
  }
  // The handlers go in before the input opens, so an interrupt at any point after this ends the
  // loop and still reaches the close below.
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  InputQueue queue;
  auto input = std::make_unique<OpenInput>(device->index, queue);
  if (input->result() != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "miditool: cannot open input %u (%s): %s\n", device->index, device->name.c_str(),
                 errorText(input->result()).c_str());
    return kFailed;
  }
  std::fprintf(stderr, "dumping input %u (%s)%s\n", device->index, device->name.c_str(),
               seconds < 0 ? "; Ctrl-C ends" : "");
  std::fflush(stderr);
  // Without --seconds the end time is never used; --seconds 0 ends the loop before its first wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
  while (!g_interrupted && (seconds < 0 || std::chrono::steady_clock::now() < end)) {
    std::deque<Received> batch;
    {
      std::unique_lock g(queue.lock);
      // The 50 ms wait bounds how late an interrupt or the end time is noticed.
      queue.changed.wait_for(g, std::chrono::milliseconds(50), [&] { return !queue.items.empty(); });
      batch.swap(queue.items);
      // The whole deque is taken, so the waiting count drops to zero. Printing then happens
      // outside the lock, so the callback never waits on standard output.
      queue.waitingBytes = 0;
    }
    for (const Received& item : batch) printReceived(item);
    std::fflush(stdout);
  }
  // Closing the input ends the callbacks, so the leftover items and the counters are read here
  // without the lock.
  input.reset();
  for (const Received& item : queue.items) printReceived(item);  // came after the last look
  std::fflush(stdout);
  // Printed messages are those received minus those lost.
  std::fprintf(stderr, "dump: %llu message(s) printed, %llu lost\n",
               static_cast<unsigned long long>(queue.received - queue.lost),
               static_cast<unsigned long long>(queue.lost));
  return kOk;
}

// ---- bench --------------------------------------------------------------------------

// What reaches the bench's input. Only the messages the bench itself sends count as
// arrivals: a driver may add its own (the cable hands a feedback probe, a controller
// message, ahead of messages once a port passes its data-rate limit), and those are
// counted apart.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<DWORD> expected{0};  // the status byte of the bench's messages just now
  // Only short messages are counted, as count or others; long messages are ignored altogether.
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> others{0};
  // The status byte is p1's low byte. Any other status, including the bench's own on another
  // channel, counts under others.
  static void CALLBACK callback(HMIDI, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (msg != MIM_DATA) return;
    auto* self = reinterpret_cast<Arrivals*>(instance);
    if ((p1 & 0xFF) != self->expected.load()) {
      self->others.fetch_add(1);
      return;
    }
    // count is raised before the lock is taken, and the notify happens under it, so waitFor cannot
    // miss an arrival between its check and its sleep.
    self->count.fetch_add(1);
    std::lock_guard g(self->lock);
    self->changed.notify_all();
  }
  // True as soon as count reaches n; false if limit passes first.
  bool waitFor(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock g(lock);
    return changed.wait_for(g, limit, [&] { return count.load() >= n; });
  }
};

// The bench's messages: note-ons one at a time, then polyphonic key pressure in the
// burst. Neither is a controller message, so neither is taken for a feedback probe.
constexpr BYTE kLatencyStatus = 0x90;
// Both statuses are on channel 1, which the callback compares exactly.
constexpr BYTE kBurstStatus = 0xA0;
// A message that has not arrived after 2 s ends the latency run.
constexpr auto kArrivalLimit = std::chrono::seconds(2);

// The input is opened and started before the output opens, so nothing the bench sends can arrive
// before it is listened for.
int cmdBench(std::vector<std::string> args) {
  if (wantsHelp(args)) {
    std::printf("%s", kBenchHelp);
    return kOk;
  }
  long count = 1000;
  std::string error;
  if (!takeOption(args, "--count", 1, 1000000, count, error)) return usageError(error, "bench ");
  if (args.size() != 2) return usageError("bench needs an output and an input", "bench ");
  auto outDevice = chooseDevice(false, args[0], error);
  // The input is looked up only if the output was found, so error always names the first device
  // that failed.
  auto inDevice = outDevice ? chooseDevice(true, args[1], error) : std::nullopt;
  if (!outDevice || !inDevice) {
    std::fprintf(stderr, "miditool: %s\n", error.c_str());
    return kFailed;
  }
  Arrivals arrivals;
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  MMRESULT r = midiInOpen(&in, inDevice->index, reinterpret_cast<DWORD_PTR>(&Arrivals::callback),
                          reinterpret_cast<DWORD_PTR>(&arrivals), CALLBACK_FUNCTION);
  if (r == MMSYSERR_NOERROR) r = midiInStart(in);
  if (r != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "miditool: cannot open input %u: %s\n", inDevice->index, errorText(r).c_str());
    if (in) midiInClose(in);
    return kFailed;
  }
  r = midiOutOpen(&out, outDevice->index, 0, 0, CALLBACK_NULL);
  if (r != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "miditool: cannot open output %u: %s\n", outDevice->index, errorText(r).c_str());
    midiInClose(in);
    return kFailed;
  }
  using Clock = std::chrono::steady_clock;
  int status = kOk;
  std::vector<double> latencies;
  // arrived starts true, so a send failure on the very first message is reported as a send
  // failure, not as a missing arrival.
  bool arrived = true;
  arrivals.expected = kLatencyStatus;
  for (long i = 0; i < count; ++i) {
    // For i = 300: note 300 & 127 = 44 and velocity 1 + 2 % 127 = 3. The velocity stays from 1 to
    // 127 and is never 0.
    DWORD message = midi::packShort(kLatencyStatus, BYTE(i & 0x7F), BYTE(1 + (i >> 7) % 127));
    // The count is read before sending, so the wait is for exactly one arrival more.
    std::uint64_t before = arrivals.count.load();
    auto start = Clock::now();
    if ((r = sendShort(out, message)) != MMSYSERR_NOERROR) break;
    if (!(arrived = arrivals.waitFor(before + 1, kArrivalLimit))) break;
    // Each latency runs from just before the send to this thread's wakeup by the callback, in
    // microseconds.
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // After a break, the failing message's number counting from 1 is latencies.size() + 1.
  if (latencies.size() < static_cast<size_t>(count)) {
    if (!arrived)
      std::fprintf(stderr, "miditool: message %zu did not arrive within %lld s (does OUT reach IN?)\n",
                   latencies.size() + 1, static_cast<long long>(kArrivalLimit.count()));
    else
      std::fprintf(stderr, "miditool: sending message %zu failed: %s\n", latencies.size() + 1, errorText(r).c_str());
    status = kFailed;
  } else {
    std::sort(latencies.begin(), latencies.end());
    // at(q) takes the element at index q × size, clamped to the last. With 1000 latencies the
    // median is index 500 and p99 index 990; with one latency every figure is that value.
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
    std::printf("latency (%ld messages, one at a time): min %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n",
                count, latencies.front(), at(0.5), at(0.99), latencies.back());
    std::fflush(stdout);

    // The burst is ten times the count, up to 10,000,000 at the largest --count.
    long burst = count * 10;
    arrivals.expected = kBurstStatus;
    std::uint64_t before = arrivals.count.load(), othersBefore = arrivals.others.load();
    auto start = Clock::now();
    long sent = 0;
    for (; sent < burst; ++sent)
      if (sendShort(out, midi::packShort(kBurstStatus, 1, BYTE(sent & 0x7F))) != MMSYSERR_NOERROR) break;
    // The wait allows 10 s after the last send, and the elapsed time includes it, so throughput
    // covers both sending and delivery.
    bool all = arrivals.waitFor(before + sent, std::chrono::seconds(10));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t got = arrivals.count.load() - before;
    std::uint64_t others = arrivals.others.load() - othersBefore;
    // More arrivals than messages sent count as zero lost, so the unsigned subtraction never
    // wraps.
    std::uint64_t lost = got < std::uint64_t(sent) ? std::uint64_t(sent) - got : 0;
    std::printf("throughput (%ld messages sent): %.0f messages/s, %llu received, %llu lost", sent, got / secs,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(lost));
    if (others) std::printf(", %llu other messages (the driver's own, such as feedback probes)",
                            static_cast<unsigned long long>(others));
    std::printf("\n");
    // The figures are printed either way, but a missing message or a burst cut short makes the
    // exit status kFailed.
    if (!all || sent < burst) status = kFailed;
  }
  // The output closes first, then the input is stopped, reset and closed; arrivals lives on this
  // frame, so it must outlive the input's callbacks.
  midiOutClose(out);
  midiInStop(in);
  midiInReset(in);
  midiInClose(in);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, and the command word is removed too before dispatch, so each
  // command sees only its own arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Without a command, usage goes to standard error with kUsage; asking for help prints it to
  // standard output with kOk.
  if (args.empty()) {
    std::fprintf(stderr, "%s", kUsageText);
    return kUsage;
  }
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::printf("%s", kUsageText);
    return kOk;
  }
  if (command == "list") return cmdList(args);
  if (command == "send") return cmdSend(args);
  if (command == "dump") return cmdDump(args);
  if (command == "bench") return cmdBench(args);
  if (command == "drivers") return cmdDrivers(args);
  if (command == "install") return driverCommand(args, "install", midi::installDriver);
  if (command == "remove") return driverCommand(args, "remove", midi::removeDriver);
  // configure goes through the adapter above, because configureDriver takes a second argument.
  if (command == "configure") return driverCommand(args, "configure", configure);
  // The hint points to 'miditool --help', since there is no command to name.
  return usageError("unknown command '" + command + "'", "");
}
