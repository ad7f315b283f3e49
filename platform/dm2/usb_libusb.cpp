// The USB seam over libusb (Linux: usbfs, no kernel driver of our own). Install
// libusb-1.0-0-dev if the include below fails.
#include <libusb.h>

#include <cstdio>
#include <mutex>

#include "platform/dm2/usb.h"

namespace dm2::usb {
namespace {

// libusb codes not listed, such as LIBUSB_ERROR_PIPE, become io.
Status statusOf(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return Status::ok;
    case LIBUSB_ERROR_ACCESS: return Status::access;
    case LIBUSB_ERROR_NO_DEVICE: return Status::noDevice;
    case LIBUSB_ERROR_BUSY: return Status::busy;
    case LIBUSB_ERROR_TIMEOUT: return Status::timeout;
    case LIBUSB_ERROR_NOT_FOUND: return Status::notFound;
    default: return Status::io;
  }
}

// "<bus>-<port>.<port>..." as the kernel names a device by where it is plugged in.
std::string idOf(libusb_device* dev) {
  // libusb reports an error when a path needs more than 8 ports, and a root hub has none; both
  // fall back to the bus and address, such as "3-a5".
  std::uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string id = std::to_string(libusb_get_bus_number(dev)) + "-";
  if (n <= 0) return id + "a" + std::to_string(libusb_get_device_address(dev));
  // Bus 2 with ports {1, 4} gives "2-1.4".
  for (int i = 0; i < n; ++i) id += (i ? "." : "") + std::to_string(ports[i]);
  return id;
}

class LibusbHandle : public Handle {
 public:
  explicit LibusbHandle(libusb_device_handle* h) : h_(h) {}
  ~LibusbHandle() override { libusb_close(h_); }

  // The descriptor is fetched twice because its full length is only known from the header.
  Status configDescriptor(std::vector<std::uint8_t>& raw) override {
    // The header first, for the total length of the configuration.
    std::uint8_t head[9];
    int n = libusb_get_descriptor(h_, LIBUSB_DT_CONFIG, 0, head, sizeof head);
    if (n < 0) return statusOf(n);
    if (n < 4) return Status::io;
    // wTotalLength is little endian at bytes 2 and 3: 0x22 0x00 gives 34 bytes.
    raw.resize(static_cast<std::size_t>(head[2] | head[3] << 8));
    n = libusb_get_descriptor(h_, LIBUSB_DT_CONFIG, 0, raw.data(), static_cast<int>(raw.size()));
    if (n < 0) return statusOf(n);
    // Trimmed to what the device actually returned.
    raw.resize(static_cast<std::size_t>(n));
    return Status::ok;
  }
  Status kernelDriverActive(int interface, bool& active) override {
    const int r = libusb_kernel_driver_active(h_, interface);
    if (r < 0) return statusOf(r);
    // libusb answers 1 when a kernel driver is active and 0 when none is.
    active = r == 1;
    return Status::ok;
  }
  Status detachKernelDriver(int interface) override { return statusOf(libusb_detach_kernel_driver(h_, interface)); }
  Status attachKernelDriver(int interface) override { return statusOf(libusb_attach_kernel_driver(h_, interface)); }
  Status claimInterface(int interface) override { return statusOf(libusb_claim_interface(h_, interface)); }
  Status releaseInterface(int interface) override { return statusOf(libusb_release_interface(h_, interface)); }
  Status interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                           unsigned timeoutMs) override {
    // Cleared first so a failed transfer reports 0 bytes.
    transferred = 0;
    return statusOf(libusb_interrupt_transfer(h_, endpoint, data, length, &transferred, timeoutMs));
  }

 private:
  libusb_device_handle* h_;
};

class LibusbBus : public Bus {
 public:
  // Devices whose descriptor cannot be read are skipped; a failed list (negative count) gives an
  // empty result.
  std::vector<DeviceId> devices() override {
    std::vector<DeviceId> found;
    if (!context()) return found;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      found.push_back({idOf(list[i]), desc.idVendor, desc.idProduct});
    }
    if (list) libusb_free_device_list(list, 1);
    return found;
  }

  Status open(const std::string& id, std::unique_ptr<Handle>& handle) override {
    if (!context()) return Status::io;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    // Stays noDevice when no id matches; only the first match is opened.
    Status result = Status::noDevice;
    for (ssize_t i = 0; i < n; ++i) {
      if (idOf(list[i]) != id) continue;
      libusb_device_handle* h = nullptr;
      result = statusOf(libusb_open(list[i], &h));
      if (result == Status::ok) handle = std::make_unique<LibusbHandle>(h);
      break;
    }
    if (list) libusb_free_device_list(list, 1);
    return result;
  }

 private:
  // One context for the process, made on first use; a machine without USB buses
  // (a container) simply has no controllers.
  bool context() {
    // call_once makes concurrent first calls initialize only once; a failed init stays failed for
    // the process.
    std::call_once(once_, [this] {
      if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    });
    return ctx_ != nullptr;
  }
  std::once_flag once_;
  libusb_context* ctx_ = nullptr;
};

}  // namespace

// Built on the first call and kept for the life of the process.
Bus& libusbBus() {
  static LibusbBus bus;
  return bus;
}

}  // namespace dm2::usb
