// The DM2 controller over USB, without a kernel driver of its own: the few USB
// operations the controller needs (behind a small seam, so tests can replay recorded
// transfers), the session that claims the controller's interface, and the device that
// answers the two I/O control requests from the controller's reports.
//
// What the controller speaks (USB vendor 0x0665, product 0x0301):
//   input   interrupt IN reports of 10 bytes: bytes 16 to 25 of a read answer
//           (track bytes, button word, an unused byte, joystick, crossfader, rings)
//   output  interrupt OUT reports of 4 bytes: the right ring's lights inverted, the
//           left ring's lights inverted, 0xFF, 0xFF (the lights are active low)
// The endpoints and the interface are taken from the configuration descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/dm2/dm2.h"

namespace dm2::usb {

inline constexpr std::uint16_t kVendor = 0x0665;
inline constexpr std::uint16_t kProduct = 0x0301;
inline constexpr std::size_t kInputReportSize = 10;
inline constexpr std::size_t kOutputReportSize = 4;
// The udev rule that gives the user at the machine access to the controller.
inline constexpr const char* kUdevRuleName = "70-liveloop-dm2.rules";

// Outcomes of USB operations that the device acts on; everything else is `io`.
enum class Status { ok, access, noDevice, busy, timeout, notFound, io };
const char* statusText(Status s);

// An opened USB device.
class Handle {
 public:
  virtual ~Handle() = default;
  // The raw bytes of the active configuration descriptor (with everything below it).
  virtual Status configDescriptor(std::vector<std::uint8_t>& raw) = 0;
  virtual Status kernelDriverActive(int interface, bool& active) = 0;
  virtual Status detachKernelDriver(int interface) = 0;
  virtual Status attachKernelDriver(int interface) = 0;
  virtual Status claimInterface(int interface) = 0;
  virtual Status releaseInterface(int interface) = 0;
  // One interrupt transfer; the endpoint's top bit gives the direction.
  virtual Status interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                                   unsigned timeoutMs) = 0;
};

struct DeviceId {
  std::string id;  // "<bus>-<port>.<port>...": stable while the device stays plugged in
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

// The system's USB buses.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual std::vector<DeviceId> devices() = 0;
  virtual Status open(const std::string& id, std::unique_ptr<Handle>& handle) = 0;
};

// The process's bus: libusb, unless a test set another one.
Bus& bus();
// For tests: replaces the bus (nullptr goes back to libusb). Not while devices are open.
void setBus(Bus* replacement);

// The ids of the plugged-in controllers, in id order. Empty when USB scanning is
// switched off (RIG_DM2_USB=0) or no bus can be read.
std::vector<std::string> presentControllers();

// The controller's interface and its interrupt endpoints, from a configuration
// descriptor: the first interface with an interrupt IN endpoint; its interrupt OUT
// endpoint (0 when it has none).
struct Endpoints {
  int interface = -1;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  int inPacketSize = 0;
  int intervalMs = 0;  // the IN endpoint's polling interval (full speed: milliseconds)
};
bool findEndpoints(std::span<const std::uint8_t> config, Endpoints& found);

// The controller's interface claimed for this process: detaches a kernel driver that
// holds it and attaches it again on close.
class Session {
 public:
  Session() = default;
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ok, or openFailed with `*detail` saying why (no access: which rule grants it;
  // busy: another program has the controller).
  Result open(const std::string& id, std::string* detail);
  void close();
  bool isOpen() const { return handle_ != nullptr; }

  Handle& handle() { return *handle_; }
  const Endpoints& endpoints() const { return ep_; }
  const std::string& id() const { return id_; }

 private:
  std::unique_ptr<Handle> handle_;
  Endpoints ep_;
  std::string id_;
  bool claimed_ = false;
  bool reattach_ = false;
};

// The controller as a device of the DM2 class: a reader thread keeps the latest input
// report; read requests are answered from it at once, with the ring motion summed
// since the previous read; light requests that change the lights are handed to a
// writer thread, which sends the latest as an output report (the requesting thread
// never waits for the bus, nor for a lock libusb's event handling holds). After the
// controller vanishes every request fails.
class Controller {
 public:
  ~Controller();
  static std::unique_ptr<Controller> open(const std::string& id, Result& result, std::string* detail);

  Result ioControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                   std::uint32_t* returned);

  bool gone() const { return gone_.load(std::memory_order_acquire); }
  // Input reports taken so far, output reports sent so far.
  std::uint64_t reports() const { return reports_.load(std::memory_order_acquire); }
  std::uint64_t lightReports() const { return lightReports_.load(std::memory_order_acquire); }

  // How long a read waits for the very first report: one report period at most.
  int firstReportWaitMs() const;

 private:
  Controller() = default;
  void readReports();
  void writeLights();
  void publish(const std::uint8_t* report);
  // The latest report (seqlock: the reader thread writes, requests read).
  void latest(std::uint8_t (&report)[kInputReportSize]) const;
  Result answerRead(void* out, std::uint32_t outSize, std::uint32_t* returned);
  Result sendLights(const std::uint8_t* data);

  Session session_;
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::atomic<std::uint64_t> reports_{0};
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint8_t> report_[kInputReportSize] = {};
  // Ring motion summed over the reports since the last read.
  std::atomic<int> ringMotion_[2] = {};
  // The report waiting for the writer: its four bytes, kPending when there is one,
  // kStop when the writer is to end (after sending what waits).
  static constexpr std::uint64_t kPending = 1ull << 32;
  static constexpr std::uint64_t kStop = 1ull << 33;
  std::atomic<std::uint64_t> mailbox_{0};
  std::atomic<std::uint64_t> lightReports_{0};
  // The last lights handed over (the requesting thread's own).
  std::uint8_t lastLights_[kOutputReportSize] = {};
  bool lightsSent_ = false;
};

// Writes the controller's input reports, as they arrive, to `out` in the response
// file format of the recorded device (one "read" line each, the 16 header bytes zero),
// for `seconds` or until the controller vanishes. Returns the reports written.
std::uint64_t recordReports(Session& session, double seconds, std::FILE* out, std::string* error);

}  // namespace dm2::usb
