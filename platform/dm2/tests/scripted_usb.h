// A USB bus for tests, at the seam where libusb would be: devices with recorded
// descriptors, input reports handed out one per IN transfer, the output reports that
// come back, a kernel driver that may hold the interface, permission and unplugging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dm2/usb.h"

namespace dm2test {

// The configuration a DM2 describes, as the public facts give it: one interface with
// an interrupt IN endpoint of 10-byte reports and an interrupt OUT endpoint of 4.
inline std::vector<std::uint8_t> dm2Configuration(int intervalMs = 10) {
  const auto interval = static_cast<std::uint8_t>(intervalMs);
  return {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,   // configuration, 32 bytes in all
          0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,   // interface 0, two endpoints
          0x07, 0x05, 0x81, 0x03, 0x0A, 0x00, interval,           // interrupt IN 1, 10 bytes
          0x07, 0x05, 0x02, 0x03, 0x04, 0x00, interval};          // interrupt OUT 2, 4 bytes
}

struct ScriptedUsbDevice {
  std::string id = "1-2";
  std::uint16_t vendor = dm2::usb::kVendor;
  std::uint16_t product = dm2::usb::kProduct;
  std::vector<std::uint8_t> config = dm2Configuration();
  dm2::usb::Status openStatus = dm2::usb::Status::ok;
  bool plugged = true;
  bool kernelDriver = false;  // a kernel driver holds the interface now
  int detaches = 0;
  int attaches = 0;
  bool claimed = false;
  std::deque<std::vector<std::uint8_t>> inReports;        // handed out one per IN transfer
  std::vector<std::vector<std::uint8_t>> outReports;      // what came back
};

class ScriptedBus : public dm2::usb::Bus {
 public:
  ScriptedBus() { dm2::usb::setBus(this); }
  ~ScriptedBus() override { dm2::usb::setBus(nullptr); }

  std::shared_ptr<ScriptedUsbDevice> add(ScriptedUsbDevice d = {}) {
    std::lock_guard<std::mutex> lock(m_);
    devices_.push_back(std::make_shared<ScriptedUsbDevice>(std::move(d)));
    return devices_.back();
  }
  void feed(const std::shared_ptr<ScriptedUsbDevice>& d, std::vector<std::uint8_t> report) {
    std::lock_guard<std::mutex> lock(m_);
    d->inReports.push_back(std::move(report));
    cv_.notify_all();
  }
  void setPlugged(const std::shared_ptr<ScriptedUsbDevice>& d, bool plugged) {
    std::lock_guard<std::mutex> lock(m_);
    d->plugged = plugged;
    if (plugged) d->claimed = false;  // a fresh device after plugging in again
    cv_.notify_all();
  }
  // Reads a device's fields under the bus's lock.
  template <class F>
  auto with(const std::shared_ptr<ScriptedUsbDevice>& d, F f) {
    std::lock_guard<std::mutex> lock(m_);
    return f(*d);
  }

  std::vector<dm2::usb::DeviceId> devices() override {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<dm2::usb::DeviceId> out;
    for (const auto& d : devices_)
      if (d->plugged) out.push_back({d->id, d->vendor, d->product});
    return out;
  }

  dm2::usb::Status open(const std::string& id, std::unique_ptr<dm2::usb::Handle>& handle) override {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& d : devices_) {
      if (d->id != id || !d->plugged) continue;
      if (d->openStatus != dm2::usb::Status::ok) return d->openStatus;
      handle = std::make_unique<ScriptedHandle>(*this, d);
      return dm2::usb::Status::ok;
    }
    return dm2::usb::Status::noDevice;
  }

 private:
  using Status = dm2::usb::Status;

  class ScriptedHandle : public dm2::usb::Handle {
   public:
    ScriptedHandle(ScriptedBus& bus, std::shared_ptr<ScriptedUsbDevice> d) : bus_(bus), d_(std::move(d)) {}
    Status configDescriptor(std::vector<std::uint8_t>& raw) override {
      return call([&] {
        raw = d_->config;
        return Status::ok;
      });
    }
    Status kernelDriverActive(int, bool& active) override {
      return call([&] {
        active = d_->kernelDriver;
        return Status::ok;
      });
    }
    Status detachKernelDriver(int) override {
      return call([&] {
        d_->kernelDriver = false;
        ++d_->detaches;
        return Status::ok;
      });
    }
    Status attachKernelDriver(int) override {
      return call([&] {
        d_->kernelDriver = true;
        ++d_->attaches;
        return Status::ok;
      });
    }
    Status claimInterface(int) override {
      return call([&] {
        if (d_->claimed || d_->kernelDriver) return Status::busy;
        d_->claimed = true;
        return Status::ok;
      });
    }
    Status releaseInterface(int) override {
      return call([&] {
        d_->claimed = false;
        return Status::ok;
      });
    }
    Status interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                             unsigned timeoutMs) override {
      transferred = 0;
      std::unique_lock<std::mutex> lock(bus_.m_);
      if (!(endpoint & 0x80)) {
        if (!d_->plugged) return Status::noDevice;
        d_->outReports.emplace_back(data, data + length);
        transferred = length;
        return Status::ok;
      }
      bus_.cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return !d_->plugged || !d_->inReports.empty(); });
      if (!d_->plugged) return Status::noDevice;
      if (d_->inReports.empty()) return Status::timeout;
      std::vector<std::uint8_t> report = std::move(d_->inReports.front());
      d_->inReports.pop_front();
      transferred = std::min(length, static_cast<int>(report.size()));
      std::copy(report.begin(), report.begin() + transferred, data);
      return Status::ok;
    }

   private:
    template <class F>
    Status call(F f) {
      std::lock_guard<std::mutex> lock(bus_.m_);
      if (!d_->plugged) return Status::noDevice;
      return f();
    }
    ScriptedBus& bus_;
    std::shared_ptr<ScriptedUsbDevice> d_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ScriptedUsbDevice>> devices_;
};

}  // namespace dm2test
