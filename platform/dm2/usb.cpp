// The DM2 controller over USB: descriptors, the claimed session, the reader thread and
// the two requests. The libusb calls themselves live in usb_libusb.cpp.
#include "platform/dm2/usb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dm2/recorded.h"

#ifndef DM2_UDEV_RULES_DIR
// The rules directory named in the no-permission message of Session::open, unless the build
// defines another.
#define DM2_UDEV_RULES_DIR "/etc/udev/rules.d"
#endif

namespace dm2::usb {

Bus& libusbBus();  // usb_libusb.cpp

namespace {

// Null means the libusb bus. setBus stores with release and bus() loads with acquire, so a bus
// fully built before setBus is seen whole by other threads.
std::atomic<Bus*> g_bus{nullptr};

constexpr unsigned kReaderTimeoutMs = 100;  // how soon the reader notices a stop
// How long the writer waits on one output transfer; any outcome but noDevice only drops that
// report.
constexpr unsigned kLightTimeoutMs = 100;
// Used by firstReportWaitMs when the descriptor gives a polling interval of 0.
constexpr int kDefaultIntervalMs = 10;

// Callers that want no text pass nullptr; the text replaces whatever `detail` held.
void say(std::string* detail, const std::string& text) {
  if (detail) *detail = text;
}

// Keeps taken motion within one signed byte: a sum of 300 gives 127, and -200 gives -128.
int clampMotion(int v) { return std::clamp(v, -128, 127); }

}  // namespace

// The text ends up in messages of Session::open and recordReports; "unknown" only comes from a
// value outside the enum.
const char* statusText(Status s) {
  switch (s) {
    case Status::ok: return "done";
    case Status::access: return "no permission";
    case Status::noDevice: return "the device is gone";
    case Status::busy: return "in use by another program";
    case Status::timeout: return "timed out";
    case Status::notFound: return "not found";
    case Status::io: return "input/output error";
  }
  return "unknown";
}

Bus& bus() {
  Bus* b = g_bus.load(std::memory_order_acquire);
  return b ? *b : libusbBus();
}

void setBus(Bus* replacement) { g_bus.store(replacement, std::memory_order_release); }

// Only the exact value "0" switches scanning off; any other value, empty included, scans. The sort
// is by string, so "1-10" comes before "1-2".
std::vector<std::string> presentControllers() {
  std::vector<std::string> ids;
  if (const char* off = std::getenv("RIG_DM2_USB"); off && std::strcmp(off, "0") == 0) return ids;
  for (const DeviceId& d : bus().devices())
    if (d.vendor == kVendor && d.product == kProduct) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// `found` is reset first, so a false return leaves it at the defaults (interface -1, no
// endpoints).
bool findEndpoints(std::span<const std::uint8_t> config, Endpoints& found) {
  found = Endpoints{};
  int interface = -1;
  Endpoints candidate;
  // Descriptors follow each other: length, type, then the type's fields. A length
  // that runs past the end or below two bytes ends the walk.
  for (std::size_t at = 0; at + 2 <= config.size();) {
    const std::size_t length = config[at];
    const std::uint8_t type = config[at + 1];
    if (length < 2 || at + length > config.size()) break;
    const std::uint8_t* d = config.data() + at;
    // A new interface descriptor ends the walk if the previous interface already gave an IN
    // endpoint; otherwise it starts a fresh candidate, dropping an OUT endpoint found before.
    if (type == 4 && length >= 9) {  // interface
      if (candidate.in != 0) break;  // the previous interface had what we need
      interface = d[2];
      candidate = Endpoints{};
      candidate.interface = interface;
    } else if (type == 5 && length >= 7 && interface >= 0) {  // endpoint
      const std::uint8_t address = d[2];
      // The low two bits of bmAttributes are the transfer type, and 3 means interrupt.
      const bool interrupt = (d[3] & 0x03) == 0x03;
      // wMaxPacketSize is little endian and only its low 11 bits are the size: bytes 0x40 0x00
      // give 64.
      const int packet = (d[4] | d[5] << 8) & 0x7FF;
      // Bit 7 of the address marks an IN endpoint; only the first IN and the first OUT interrupt
      // endpoint of the interface are kept.
      if (interrupt && (address & 0x80) && candidate.in == 0) {
        candidate.in = address;
        candidate.inPacketSize = packet;
        candidate.intervalMs = d[6];
      } else if (interrupt && !(address & 0x80) && candidate.out == 0) {
        candidate.out = address;
      }
    }
    at += length;
  }
  // A packet under 10 bytes could never carry a whole input report, so such an interface counts as
  // not found.
  if (candidate.in == 0 || candidate.inPacketSize < static_cast<int>(kInputReportSize)) return false;
  found = candidate;
  return true;
}

// ---- session -----------------------------------------------------------------------

Result Session::open(const std::string& id, std::string* detail) {
  // Closing first lets a reopen release the previous claim and give back any detached kernel
  // driver.
  close();
  const std::string where = "the DM2 controller at USB " + id;
  Status s = bus().open(id, handle_);
  if (s != Status::ok) {
    // Keeps isOpen false whatever the bus left in handle_ on failure.
    handle_.reset();
    if (s == Status::access)
      say(detail, "No permission to use " + where + ". Install the udev rule " + kUdevRuleName + " into " +
                      DM2_UDEV_RULES_DIR + " (cmake --install does), then unplug the controller and plug it in again.");
    else
      say(detail, where + " cannot be opened: " + statusText(s) + ".");
    return Result::openFailed;
  }
  std::vector<std::uint8_t> config;
  if (handle_->configDescriptor(config) != Status::ok || !findEndpoints(config, ep_)) {
    say(detail, where + " does not describe the interrupt endpoints a DM2 has.");
    close();
    return Result::openFailed;
  }
  bool active = false;
  // If the query itself fails, no driver is taken to be active and the claim below decides.
  if (handle_->kernelDriverActive(ep_.interface, active) == Status::ok && active) {
    if (handle_->detachKernelDriver(ep_.interface) != Status::ok) {
      say(detail, "A kernel driver holds " + where + " and cannot be detached.");
      close();
      return Result::openFailed;
    }
    // Set at once, so close reattaches the driver even when the claim below fails.
    reattach_ = true;
  }
  s = handle_->claimInterface(ep_.interface);
  if (s != Status::ok) {
    say(detail, s == Status::busy ? where + " is in use by another program."
                                  : where + " cannot be claimed: " + statusText(s) + ".");
    close();
    return Result::openFailed;
  }
  claimed_ = true;
  id_ = id;
  return Result::ok;
}

// Safe to call twice, as the destructor and open both do; the statuses of release and reattach are
// ignored.
void Session::close() {
  if (!handle_) return;
  if (claimed_) handle_->releaseInterface(ep_.interface);
  // Whatever held the interface before gets it back.
  if (reattach_) handle_->attachKernelDriver(ep_.interface);
  claimed_ = false;
  reattach_ = false;
  handle_.reset();
}

// ---- controller --------------------------------------------------------------------

std::unique_ptr<Controller> Controller::open(const std::string& id, Result& result, std::string* detail) {
  // `new`, because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<Controller> c(new Controller);
  result = c->session_.open(id, detail);
  // The session has already closed itself and no thread has started, so the destructor only finds
  // nothing to join.
  if (result != Result::ok) return nullptr;
  // Until the first report, the axes rest mid-scale and nothing is pressed.
  for (int i : {5, 6, 7}) c->report_[i].store(0x80, std::memory_order_relaxed);
  // The raw pointer stays valid because the destructor joins both threads before any member is
  // destroyed.
  c->reader_ = std::thread([raw = c.get()] { raw->readReports(); });
  c->writer_ = std::thread([raw = c.get()] { raw->writeLights(); });
  return c;
}

Controller::~Controller() {
  // The writer sends what waits (the lights-off report of a close) before it ends.
  mailbox_.fetch_or(kStop, std::memory_order_acq_rel);
  mailbox_.notify_one();
  if (writer_.joinable()) writer_.join();
  // The reader is stopped only after the writer has ended, and it notices within kReaderTimeoutMs;
  // the session is closed last because both threads use its handle.
  stop_.store(true, std::memory_order_release);
  if (reader_.joinable()) reader_.join();
  session_.close();
}

// A descriptor interval of 8 gives 8 ms; 0 gives 10 ms.
int Controller::firstReportWaitMs() const {
  const int interval = session_.endpoints().intervalMs;
  return interval > 0 ? interval : kDefaultIntervalMs;
}

void Controller::readReports() {
  const Endpoints& ep = session_.endpoints();
  // Reading with the full packet size; only the first 10 bytes of a packet are used and shorter
  // packets are dropped.
  std::vector<std::uint8_t> packet(static_cast<std::size_t>(ep.inPacketSize));
  while (!stop_.load(std::memory_order_acquire)) {
    int got = 0;
    Status s = session_.handle().interruptTransfer(ep.in, packet.data(), ep.inPacketSize, got, kReaderTimeoutMs);
    // A timeout only returns to the loop, so stop_ is checked at least every 100 ms.
    if (s == Status::timeout) continue;
    if (s != Status::ok) {
      // Unplugged (or the bus failed): every later request fails, and the bridge
      // carries on without the controller until it is present again.
      gone_.store(true, std::memory_order_release);
      return;
    }
    if (got >= static_cast<int>(kInputReportSize)) publish(packet.data());
  }
}

// The ring sums sit outside the seqlock; they are taken separately by answerRead.
void Controller::publish(const std::uint8_t* report) {
  // The ring bytes are motion since the previous report; reads come at their own pace,
  // so the motion is summed until a read takes it.
  ringMotion_[0].fetch_add(static_cast<std::int8_t>(report[8]), std::memory_order_relaxed);
  ringMotion_[1].fetch_add(static_cast<std::int8_t>(report[9]), std::memory_order_relaxed);
  seq_.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
  for (std::size_t i = 0; i < kInputReportSize; ++i) report_[i].store(report[i], std::memory_order_relaxed);
  seq_.fetch_add(1, std::memory_order_release);  // even: complete
  // Counted after the sequence is even again, so a thread that sees reports_ above 0 also finds a
  // complete report.
  reports_.fetch_add(1, std::memory_order_release);
}

void Controller::latest(std::uint8_t (&report)[kInputReportSize]) const {
  for (;;) {
    const std::uint32_t before = seq_.load(std::memory_order_acquire);
    // An odd sequence means publish is mid-copy, so the read spins until it ends.
    if (before & 1) continue;
    for (std::size_t i = 0; i < kInputReportSize; ++i) report[i] = report_[i].load(std::memory_order_relaxed);
    // The fence keeps the byte loads before the second sequence load; an unchanged sequence proves
    // no publish overlapped the copy.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return;
  }
}

Result Controller::answerRead(void* out, std::uint32_t outSize, std::uint32_t* returned) {
  // The very first read may come before the first report: wait one report period.
  if (reports_.load(std::memory_order_acquire) == 0) {
    // With the default period a read waits at most about 10 ms; it ends early on the first report
    // or when the controller is gone, and otherwise answers with the resting state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(firstReportWaitMs());
    while (reports_.load(std::memory_order_acquire) == 0 && !gone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (gone()) return Result::callFailed;
  // 16 zero header bytes, then the 10 report bytes; `*returned` is always 26 even when `outSize`
  // truncates the copy.
  std::uint8_t answer[16 + kInputReportSize] = {};
  std::uint8_t report[kInputReportSize];
  latest(report);
  for (int ring = 0; ring < 2; ++ring) {
    // Take at most a byte's worth; a larger sum waits for the next read.
    int motion = ringMotion_[ring].load(std::memory_order_relaxed);
    int taken = clampMotion(motion);
    // Subtracting what was taken, instead of storing 0, keeps motion added meanwhile: a sum of 300
    // leaves 173, or 178 if 5 more arrive.
    ringMotion_[ring].fetch_sub(taken, std::memory_order_relaxed);
    report[8 + ring] = static_cast<std::uint8_t>(static_cast<std::int8_t>(taken));
  }
  std::memcpy(answer + 16, report, kInputReportSize);
  if (out) std::memcpy(out, answer, std::min<std::size_t>(outSize, sizeof answer));
  if (returned) *returned = sizeof answer;
  return Result::ok;
}

Result Controller::sendLights(const std::uint8_t* data) {
  if (gone()) return Result::callFailed;
  if (session_.endpoints().out == 0) return Result::callFailed;
  // Unchanged lights are answered ok without reaching the writer; lastLights_ is plain memory, so
  // requests are expected from one thread.
  if (lightsSent_ && std::memcmp(lastLights_, data, kOutputReportSize) == 0) return Result::ok;
  std::memcpy(lastLights_, data, kOutputReportSize);
  lightsSent_ = true;
  // Hand over without waiting; a report the writer has not taken yet is replaced, as
  // only the latest lights matter.
  const std::uint64_t bytes = std::uint64_t(data[0]) | std::uint64_t(data[1]) << 8 | std::uint64_t(data[2]) << 16 |
                              std::uint64_t(data[3]) << 24;
  std::uint64_t old = mailbox_.load(std::memory_order_relaxed);
  // The swap keeps a pending kStop and replaces any report the writer has not taken.
  while (!mailbox_.compare_exchange_weak(old, (old & kStop) | kPending | bytes, std::memory_order_acq_rel)) {
  }
  mailbox_.notify_one();
  return Result::ok;
}

void Controller::writeLights() {
  const Endpoints& ep = session_.endpoints();
  for (;;) {
    // Takes the waiting report and clears it in one step, leaving only kStop behind.
    const std::uint64_t taken = mailbox_.fetch_and(kStop, std::memory_order_acq_rel);
    if (taken & kPending) {
      std::uint8_t report[kOutputReportSize];
      for (std::size_t i = 0; i < kOutputReportSize; ++i) report[i] = static_cast<std::uint8_t>(taken >> (8 * i));
      int sent = 0;
      // Only noDevice marks the controller gone; a timeout or other error just loses this report.
      if (!gone() && session_.handle().interruptTransfer(ep.out, report, static_cast<int>(kOutputReportSize), sent,
                                                         kLightTimeoutMs) == Status::noDevice)
        gone_.store(true, std::memory_order_release);
      // Counts every report taken, including one skipped because the controller is gone or whose
      // transfer failed.
      lightReports_.fetch_add(1, std::memory_order_release);
      // Looks again before waiting, so a report handed over during the transfer is sent and kStop
      // only ends the loop once nothing waits.
      continue;
    }
    if (taken & kStop) return;
    // Blocks only while the mailbox is exactly 0; sendLights and the destructor wake it.
    mailbox_.wait(0, std::memory_order_acquire);
  }
}

Result Controller::ioControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::uint32_t* returned) {
  // Cleared first so every failure reports 0 bytes.
  if (returned) *returned = 0;
  const auto* input = static_cast<const std::uint8_t*>(in);
  if (code == kReadStateCode) return answerRead(out, outSize, returned);
  if (code == kSetLightsCode) {
    // The light request: a 16-byte header, then the four bytes of the output report.
    if (!input || inSize != 16 + kOutputReportSize) return Result::callFailed;
    Result r = sendLights(input + 16);
    if (r != Result::ok) return r;
    // The answer echoes the request back, cut to outSize.
    if (out) std::memcpy(out, input, std::min(outSize, inSize));
    if (returned) *returned = inSize;
    return Result::ok;
  }
  // Any other code fails.
  return Result::callFailed;
}

// ---- recording ---------------------------------------------------------------------

std::uint64_t recordReports(Session& session, double seconds, std::FILE* out, std::string* error) {
  const Endpoints& ep = session.endpoints();
  std::vector<std::uint8_t> packet(static_cast<std::size_t>(ep.inPacketSize));
  std::uint8_t line[16 + kInputReportSize] = {};
  std::uint64_t written = 0;
  // The header line is written even when no report follows, as with `seconds` at 0 or below.
  std::fprintf(out, "# DM2 input reports recorded from USB %s, one read answer each\n", session.id().c_str());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int got = 0;
    // Each transfer may run up to 100 ms past the end time.
    Status s = session.handle().interruptTransfer(ep.in, packet.data(), ep.inPacketSize, got, kReaderTimeoutMs);
    if (s == Status::timeout) continue;
    if (s != Status::ok) {
      say(error, std::string("the controller stopped answering: ") + statusText(s));
      break;
    }
    // Short packets are skipped, as in readReports.
    if (got < static_cast<int>(kInputReportSize)) continue;
    std::memcpy(line + 16, packet.data(), kInputReportSize);
    std::fprintf(out, "read %s\n", hexBytes(line).c_str());
    ++written;
  }
  std::fflush(out);
  return written;
}

}  // namespace dm2::usb
