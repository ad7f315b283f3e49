// The state of the virtual DM2: every control as the hardware reports it, the lights
// as the last light report set them, and the device that serves both to the bridge.
// Thread-safe: the window or the script changes controls while the device thread
// answers reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dm2/dm2.h"

namespace panel {

enum class ControlKind { button, track, axis, ring };

struct Control {
  const char* name;
  ControlKind kind;
  int index;  // button: mask in the button word; track: 0..15; axis: 0 joyx, 1 joyy, 2 crossfader; ring: 0 left, 1 right
  const char* key;  // the window's key for a button or pad (also shown in the help), "" for none
  const char* help;
};

// A track pad's number on its ring, 1 to 8, counted clockwise from the top pad (bit 7,
// "upper") like a clock face: the number the window draws on it and the key that plays
// it (1-8 on the left ring, Q W E R T Y U I on the right one).
inline int padNumber(const Control& pad) { return 8 - pad.index % 8; }

// Every control by its script name.
const std::vector<Control>& controls();
const Control* findControl(const std::string& name);

inline constexpr int kAxisCentre = 127;

struct Calibration {
  // CrMin, CrMax, CroCenter, xMin, xMax, xCenter, yMin, yMax, yCenter
  int values[9] = {0, 255, kAxisCentre, 0, 255, kAxisCentre, 0, 255, kAxisCentre};
};
extern const char* const kCalibrationNames[9];
// Writes the nine values as two-byte binary values under the calibration key of
// HKEY_LOCAL_MACHINE, as the calibration tool does. False with a reason on failure.
bool writeCalibration(const Calibration& calibration, std::string* error);
// True when the calibration key holds a calibration the bridge reads (its "CrMin" is a
// binary value); the bridge refuses a controller without one.
bool calibrationStored();
// Stores the panel's own values (`Calibration{}`) when no calibration is stored, so the
// bridge accepts the panel on a fresh machine; a stored calibration, the real
// controller's among them, is never touched. `*wrote` tells which happened.
bool calibrateIfMissing(bool* wrote, std::string* error);

struct Snapshot {
  std::uint16_t buttons = 0;
  std::uint8_t track[2] = {0, 0};  // [0] left (tracks 0-7), [1] right (tracks 8-15)
  int axis[3] = {kAxisCentre, kAxisCentre, kAxisCentre};
  int ringTurned[2] = {0, 0};  // total turn put into each ring so far, clockwise positive
  std::uint8_t lights[2] = {0, 0};  // [0] left ring, [1] right ring; bit k lit = position k
  std::uint64_t reads = 0;
  std::uint64_t lightReports = 0;
  bool clientOpen = false;
};

class PanelModel {
 public:
  PanelModel() = default;
  ~PanelModel() { stopDevice(); }

  bool startDevice(const std::string& name, std::string* error);
  void stopDevice() { server_.stop(); }
  const std::string& devicePath() const { return server_.path(); }

  // Controls. Buttons and tracks by press state, axes by raw value 0..255, rings by
  // the turn the player makes, clockwise positive (the next reads report it, at most
  // 127 per read, as the DM2 does: clockwise as negative motion).
  void setPressed(const Control& control, bool pressed);
  void setAxis(int axis, int raw);
  void turnRing(int ring, int amount);

  Snapshot snapshot() const;

  // Blocks until `pred` holds for the state or `ms` pass; true when it held.
  // Woken by every read and light report; also looks every 5 ms for changes that do
  // not pass through the model (a client opening the device).
  template <class Pred>
  bool waitUntil(Pred pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pred(snapshotLocked())) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(5)));
    }
  }

  // Answers one device request (the device thread calls it; public for tests).
  bool answer(std::uint32_t code, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

 private:
  Snapshot snapshotLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t buttons_ = 0;
  std::uint8_t track_[2] = {0, 0};
  int axis_[3] = {kAxisCentre, kAxisCentre, kAxisCentre};
  int ringPending_[2] = {0, 0};
  int ringTurned_[2] = {0, 0};
  std::uint8_t lights_[2] = {0, 0};
  std::uint64_t reads_ = 0;
  std::uint64_t lightReports_ = 0;
  dm2::DeviceServer server_;
};

// The help text listing every control and its shortcut.
std::string controlHelp();

}  // namespace panel
