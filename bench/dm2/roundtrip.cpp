// Round-trip time of one DM2Device::readState, the read the bridge makes in every 2 ms
// processing pass: against the recorded device served by a thread of this process, and
// against the virtual DM2 (dm2-panel --headless) in a process of its own, and against
// the controller over USB at the libusb seam (reports arriving every millisecond), which
// measures our side of the USB path: the answer from the latest report.
// Prints the median, the 99th percentile and the worst of each.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/device/DM2Device.h"
#include "platform/dm2/recorded.h"
#include "platform/dm2/tests/scripted_usb.h"
#include "platform/registry/registry.h"

// Passed to posix_spawn so the panel process inherits RIG_DM2_DIR and RIG_REGISTRY_DIR, which main
// sets before any spawn.
extern char** environ;

namespace {

// Untimed reads before the timed ones; with kReads at 50000 the sorted results put the median at
// index 25000 and the 99th percentile at index 49500.
constexpr int kWarmUp = 2000;
constexpr int kReads = 50000;

// Writes nine calibration values under the machine key of the private registry, each as two bytes,
// low byte first: 255 becomes {0xFF, 0x00} and 127 becomes {0x7F, 0x00}. It must run after
// RIG_REGISTRY_DIR is set and before any DM2Device is built.
void calibrate() {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Mixman Technologies, Inc.\\DM2 Remixer\\Calibration", 0, nullptr, 0,
                  KEY_WRITE, nullptr, &key, nullptr);
  const char* names[9] = {"CrMin", "CrMax", "CroCenter", "xMin", "xMax", "xCenter", "yMin", "yMax", "yCenter"};
  const int values[9] = {0, 255, 127, 0, 255, 127, 0, 255, 127};
  for (int i = 0; i < 9; ++i) {
    const BYTE data[2] = {static_cast<BYTE>(values[i] & 0xFF), static_cast<BYTE>(values[i] >> 8)};
    RegSetValueExA(key, names[i], 0, REG_BINARY, data, 2);
  }
  RegCloseKey(key);
}

// Builds a fresh DM2Device for each scenario, so it opens whatever device is present at that
// moment. Each read is timed on its own with steady_clock, and a single failed read abandons the
// whole scenario without printing figures.
bool measure(const char* what) {
  DM2Device device;
  if (device.lastError() != 0) {
    std::fprintf(stderr, "%s: the device cannot be used (errors %u)\n", what, device.lastError());
    return false;
  }
  DM2State state;
  for (int i = 0; i < kWarmUp; ++i) device.readState(state);
  std::vector<double> us(kReads);
  for (int i = 0; i < kReads; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = device.readState(state);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "%s: read %d failed\n", what, i);
      return false;
    }
    us[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
  }
  std::sort(us.begin(), us.end());
  std::printf("%-44s reads %d  median %7.1f us  p99 %7.1f us  max %8.1f us\n", what, kReads, us[kReads / 2],
              us[kReads * 99 / 100], us.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: dm2_roundtrip\n\n"
          "Measures the round trip of one DM2 state read (%d reads after %d to warm up),\n"
          "against the recorded device served by a thread of this process and against the\n"
          "virtual DM2 (dm2-panel --headless) in a process of its own, and against the\n"
          "controller over USB at the libusb seam (a report every millisecond), and prints\n"
          "the median, the 99th percentile and the worst. Devices and registry live in a\n"
          "temporary folder that is removed at the end.\n",
          kReads, kWarmUp);
      return 0;
    }
    std::fprintf(stderr, "dm2_roundtrip: unknown option \"%s\" (see --help)\n", argv[i]);
    return 2;
  }
  // A private scratch folder for the devices and the registry.
  std::string pattern = (std::filesystem::temp_directory_path() / "dm2bench-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern's own buffer, which is why pattern is not const.
  const std::string root = ::mkdtemp(pattern.data());
  ::setenv("RIG_DM2_DIR", (root + "/devices").c_str(), 1);
  ::setenv("RIG_REGISTRY_DIR", (root + "/registry").c_str(), 1);
  calibrate();
  bool ok = true;
  {
    // The block scope ends the recorded device's lifetime before the panel process is started.
    dm2::RecordedDevice recorded;
    std::string error;
    if (!recorded.start("recorded", &error)) {
      std::fprintf(stderr, "recorded device: %s\n", error.c_str());
      return 1;
    }
    // measure is called before "&& ok", so every scenario runs even when an earlier one failed.
    ok = measure("recorded device (thread of this process)") && ok;
  }
  {
    pid_t pid = -1;
    const char* argv[] = {DM2_PANEL_PATH, "--headless", "--name", "bench", nullptr};
    if (posix_spawn(&pid, DM2_PANEL_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", DM2_PANEL_PATH);
      ok = false;
    } else {
      // Polls for up to 5000 rounds of 1 ms for a controller-class device to appear; if none does,
      // measure runs anyway and reports the device error.
      for (int i = 0; i < 5000 && dm2::presentDevices(dm2::kControllerClass).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ok = measure("virtual DM2 (dm2-panel --headless, process)") && ok;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  {
    dm2test::ScriptedBus bus;
    auto controller = bus.add();
    std::atomic<bool> done{false};
    // Feeds one 10-byte report each millisecond, its first byte a counter that wraps from 255 to
    // 0, until done is set.
    std::thread reports([&] {
      for (std::uint8_t n = 0; !done.load(); ++n) {
        bus.feed(controller, {n, 0, 0, 0, 0, 0x80, 0x80, 0x80, 1, 0xFF});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ok = measure("controller over USB (seam, report every 1 ms)") && ok;
    // Stops the feeder only after measuring, and joins it before the bus leaves scope.
    done = true;
    reports.join();
  }
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
