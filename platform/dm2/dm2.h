// Device access for the DM2 controller: find the present devices of a device interface
// class, open one exclusively, and send it I/O control requests.
//
// On Linux a device is a process serving a Unix domain socket, one socket per device,
// in a folder per interface class under the user's private device folder:
//
//   $RIG_DM2_DIR/<class>/<name>.sock     the device
//   $RIG_DM2_DIR/<class>/<name>.lock     held locked by the serving process while it runs
//
// Without RIG_DM2_DIR the folder is $XDG_RUNTIME_DIR/liveloop-rig/dm2, else
// /tmp/liveloop-rig-<uid>/dm2. Folders are 0700 and sockets 0600; both ends check that
// the peer runs as the same user. A device takes one client at a time.
//
// Wire format (all numbers 32-bit little-endian):
//   request: code, input length, input bytes
//   answer:  result (0 = done, anything else = the request failed), answer length,
//            answer bytes
// On connecting, the device first sends one byte: 1 when the client is accepted, 0 when
// the device is already open by another client (or refuses it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace dm2 {

namespace usb {
class Controller;
}

// A device interface class identifier, kept as its 16 bytes in memory order.
struct InterfaceClass {
  std::uint8_t bytes[16];
};

// The class the DM2 driver exposes: {1DE9BE2A-6232-4FC8-9092-97210B192520}.
inline constexpr InterfaceClass kControllerClass = {
    {0x2A, 0xBE, 0xE9, 0x1D, 0x32, 0x62, 0xC8, 0x4F, 0x90, 0x92, 0x97, 0x21, 0x0B, 0x19, 0x25, 0x20}};

// "{1DE9BE2A-6232-4FC8-9092-97210B192520}" for the class above (the folder name).
std::string classText(const InterfaceClass& cls);

// The I/O control codes the controller answers.
inline constexpr std::uint32_t kReadStateCode = 0x220010;
inline constexpr std::uint32_t kSetLightsCode = 0x22000C;

// Paths of controllers over USB start with this.
inline constexpr const char* kUsbPrefix = "usb:";

// Largest input or answer a request may carry; a longer frame ends the connection.
inline constexpr std::uint32_t kMaxPayload = 4096;

enum class Result {
  ok,
  enumerationFailed,  // the device folder cannot be read or is not private to the user
  noDevice,           // no device of the class is present
  openFailed,         // the device refused, is busy, or is run by another user
  callFailed,         // the request failed or the device went away
};

const char* resultText(Result r);

// The user's device folder (not created here).
std::string deviceFolder();
// The folder of one interface class inside it.
std::string classFolder(const InterfaceClass& cls);

// The paths of the present devices of a class: the sockets in name order (a socket
// whose serving process is gone is not present), then for the controller's class the
// controllers plugged in over USB ("usb:<bus>-<ports>", see usb.h). `result` is ok,
// noDevice or enumerationFailed.
std::vector<std::string> presentDevices(const InterfaceClass& cls, Result* result = nullptr);

// An open device. Move-only; closing is idempotent.
class Device {
 public:
  Device();
  ~Device();
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the device at `path` exclusively. ok or openFailed; on failure `*detail`
  // (when given) says why in words a user can act on.
  Result open(const std::string& path, std::string* detail = nullptr);
  bool isOpen() const { return fd_ >= 0 || usb_ != nullptr; }
  void close();

  // Sends one request and waits for its answer. Copies at most `outSize` answer bytes
  // to `out` and stores the full answer length in `*returned` (which may therefore
  // exceed `outSize`). ok or callFailed (also when the device answered with a failure
  // result or did not answer within a second). Allocates nothing.
  Result ioControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                   std::uint32_t outSize, std::uint32_t* returned);

 private:
  int fd_ = -1;
  std::unique_ptr<usb::Controller> usb_;  // a controller over USB instead of a socket
};

// The serving side of a device. The handler runs on the server's own thread, one
// request at a time; it fills `answer` and returns false to report a failed request.
// That thread runs at real-time priority kServingPriority where the system grants it,
// above the threads of the programs that wait for its answers.
using Handler = std::function<bool(std::uint32_t code, std::span<const std::uint8_t> input,
                                   std::vector<std::uint8_t>& answer)>;

class DeviceServer {
 public:
  static constexpr int kServingPriority = 60;

  DeviceServer() = default;
  ~DeviceServer() { stop(); }
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Creates the device `name` (letters, digits, '.', '_' and '-') of class `cls` and
  // starts serving it. On failure returns false with a readable reason in `*error`.
  bool start(const InterfaceClass& cls, const std::string& name, Handler handler,
             std::string* error = nullptr);
  // Stops serving and removes the device. Safe to call twice.
  void stop();

  const std::string& path() const { return socketPath_; }
  bool clientOpen() const { return clientOpen_.load(); }
  // How many clients have opened the device so far.
  std::uint64_t opens() const { return opens_.load(); }
  // How many requests have been answered so far.
  std::uint64_t requests() const { return requests_.load(); }

 private:
  void run();
  bool serveOne(int client, std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& answer);

  Handler handler_;
  std::string socketPath_;
  std::string lockPath_;
  int listenFd_ = -1;
  int lockFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> clientOpen_{false};
  std::atomic<std::uint64_t> opens_{0};
  std::atomic<std::uint64_t> requests_{0};
};

// Creates `path` (and its parents) as folders private to the user, or checks that an
// existing one is a folder owned by the user and closed to everyone else.
bool makePrivateFolder(const std::string& path, std::string* error);

}  // namespace dm2
