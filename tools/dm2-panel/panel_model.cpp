// The virtual DM2's state and its answers to the two device requests.
#include "tools/dm2-panel/panel_model.h"

#include <algorithm>
#include <cstring>

#include "platform/registry/registry.h"

namespace panel {

// Built once, on the first call, as a function-local static, so the pointers findControl returns
// stay valid for the whole run. The window's spots and the help lines follow this order. A track's
// index selects byte index / 8 and bit index % 8, so index 7 is the left top pad, numbered 8 - 7 =
// 1.
const std::vector<Control>& controls() {
  static const std::vector<Control> all = {
      // The pads by bit; their numbers (and keys) run clockwise from the top pad.
      {"l-upper-left", ControlKind::track, 0, "8", "left pad 8 (upper-left)"},
      {"l-left", ControlKind::track, 1, "7", "left pad 7 (left)"},
      {"l-lower-left", ControlKind::track, 2, "6", "left pad 6 (lower-left)"},
      {"l-lower", ControlKind::track, 3, "5", "left pad 5 (lower)"},
      {"l-lower-right", ControlKind::track, 4, "4", "left pad 4 (lower-right)"},
      {"l-right", ControlKind::track, 5, "3", "left pad 3 (right)"},
      {"l-upper-right", ControlKind::track, 6, "2", "left pad 2 (upper right)"},
      {"l-upper", ControlKind::track, 7, "1", "left pad 1 (upper, the top)"},
      {"r-upper-left", ControlKind::track, 8, "I", "right pad 8 (upper-left)"},
      {"r-left", ControlKind::track, 9, "U", "right pad 7 (left)"},
      {"r-lower-left", ControlKind::track, 10, "Y", "right pad 6 (lower-left)"},
      {"r-lower", ControlKind::track, 11, "T", "right pad 5 (lower)"},
      {"r-lower-right", ControlKind::track, 12, "R", "right pad 4 (lower-right)"},
      {"r-right", ControlKind::track, 13, "E", "right pad 3 (right)"},
      {"r-upper-right", ControlKind::track, 14, "W", "right pad 2 (upper right)"},
      {"r-upper", ControlKind::track, 15, "Q", "right pad 1 (upper, the top)"},
      {"stop", ControlKind::button, 0x0001, "Z", "stop"},
      {"play", ControlKind::button, 0x0002, "X", "play"},
      {"record", ControlKind::button, 0x0004, "C", "record"},
      {"warp1", ControlKind::button, 0x0020, "V", "warp 1"},
      {"warp2", ControlKind::button, 0x0010, "B", "warp 2"},
      {"warp3", ControlKind::button, 0x0008, "N", "warp 3"},
      {"left-lock", ControlKind::button, 0x0080, "[", "left lock"},
      {"right-lock", ControlKind::button, 0x0040, "]", "right lock"},
      {"solo", ControlKind::button, 0x0200, "P", "solo"},
      {"a", ControlKind::button, 0x0800, "A", "A (crossfader, left)"},
      {"b", ControlKind::button, 0x0400, "S", "B (crossfader, right)"},
      {"macro1", ControlKind::button, 0x8000, "F1", "macro 1"},
      {"macro2", ControlKind::button, 0x4000, "F2", "macro 2"},
      {"macro3", ControlKind::button, 0x2000, "F3", "macro 3"},
      {"macro4", ControlKind::button, 0x1000, "F4", "macro 4"},
      {"joyx", ControlKind::axis, 0, "", "joystick X, raw 0 (left) ... 255 (right)"},
      {"joyy", ControlKind::axis, 1, "", "joystick Y, raw 0 (top) ... 255 (bottom)"},
      {"crossfader", ControlKind::axis, 2, "- =", "crossfader, raw 0 (A side) ... 255 (B side)"},
      {"left", ControlKind::ring, 0, ", .", "left scratch ring; a turn counts clockwise positive (drag it; Shift turns faster)"},
      {"right", ControlKind::ring, 1, "Left Right", "right scratch ring; a turn counts clockwise positive (drag it; Shift turns faster)"},
  };
  return all;
}

// A linear, case-sensitive comparison of the whole name; an unknown name gives nullptr.
const Control* findControl(const std::string& name) {
  for (const Control& c : controls())
    if (name == c.name) return &c;
  return nullptr;
}

// resize pads the name column to 18 characters and the key column to 12, and would cut off
// anything longer, so the help lines up in columns.
std::string controlHelp() {
  std::string text;
  for (const Control& c : controls()) {
    std::string line = "  ";
    line += c.name;
    line.resize(18, ' ');
    std::string key = c.key;
    key.resize(12, ' ');
    text += line + key + c.help + "\n";
  }
  return text;
}

// The order matches Calibration::values, and writeCalibration pairs the two by index.
const char* const kCalibrationNames[9] = {"CrMin", "CrMax", "CroCenter", "xMin", "xMax",
                                          "xCenter", "yMin", "yMax", "yCenter"};

namespace {
// Where the calibration tool keeps the axis ranges (HKEY_LOCAL_MACHINE).
constexpr const char* kCalibrationKey = "Software\\Mixman Technologies, Inc.\\DM2 Remixer\\Calibration";
}  // namespace

// Only the presence and binary type of "CrMin" are checked; the other eight values are not looked
// at.
bool calibrationStored() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCalibrationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  const bool stored = RegQueryValueExA(key, "CrMin", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
                      type == REG_BINARY;
  RegCloseKey(key);
  return stored;
}

// *wrote is cleared first, so it reads false on every path that stores nothing, failures included.
bool calibrateIfMissing(bool* wrote, std::string* error) {
  if (wrote) *wrote = false;
  if (calibrationStored()) return true;
  if (!writeCalibration(Calibration{}, error)) return false;
  if (wrote) *wrote = true;
  return true;
}

// The key is created when missing. On a failed value, the values before it stay written.
bool writeCalibration(const Calibration& calibration, std::string* error) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCalibrationKey,
                            0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    if (error) *error = "cannot create the calibration key (error " + std::to_string(rc) + ")";
    return false;
  }
  for (int i = 0; i < 9; ++i) {
    // Each value is clamped to 16 bits and stored low byte first: -1 becomes FF FF, 300 becomes 2C
    // 01, and 40000 clamps to 32767, stored as FF 7F.
    const int v = std::clamp(calibration.values[i], -32768, 32767);
    const BYTE data[2] = {static_cast<BYTE>(v & 0xFF), static_cast<BYTE>((v >> 8) & 0xFF)};
    rc = RegSetValueExA(key, kCalibrationNames[i], 0, REG_BINARY, data, sizeof data);
    if (rc != ERROR_SUCCESS) {
      if (error) *error = std::string("cannot write \"") + kCalibrationNames[i] + "\" (error " + std::to_string(rc) + ")";
      RegCloseKey(key);
      return false;
    }
  }
  RegCloseKey(key);
  return true;
}

// The callback captures this and runs on the device thread, so the model must outlive the server;
// the destructor stops the device before the members go.
bool PanelModel::startDevice(const std::string& name, std::string* error) {
  return server_.start(
      dm2::kControllerClass, name,
      [this](std::uint32_t code, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
        return answer(code, in, out);
      },
      error);
}

void PanelModel::setPressed(const Control& control, bool pressed) {
  std::lock_guard lock(mutex_);
  if (control.kind == ControlKind::button) {
    // For a button, index is the mask itself: play is 0x0002. Axis and ring controls fall through
    // both branches and change nothing.
    const auto mask = static_cast<std::uint16_t>(control.index);
    buttons_ = pressed ? (buttons_ | mask) : (buttons_ & ~mask);
  } else if (control.kind == ControlKind::track) {
    std::uint8_t& byte = track_[control.index / 8];
    // Track 9 lands in byte 1 with bit 1 (mask 0x02).
    const auto bit = static_cast<std::uint8_t>(1u << (control.index % 8));
    byte = pressed ? (byte | bit) : (byte & ~bit);
  }
}

void PanelModel::setAxis(int axis, int raw) {
  std::lock_guard lock(mutex_);
  // Out-of-range values are clamped (300 becomes 255), but the axis number is not checked, so
  // callers pass only 0, 1 or 2.
  axis_[axis] = std::clamp(raw, 0, 255);
}

void PanelModel::turnRing(int ring, int amount) {
  // Held far inside int, so that any number of turns (a script may ask for huge ones)
  // cannot overflow.
  constexpr long long kLimit = 1'000'000'000;
  // Both totals take the same amount: ringPending_ is the motion the reads still owe, and
  // ringTurned_ is the running sum that is shown and never drained.
  auto add = [&](int& total) {
    total = static_cast<int>(std::clamp(static_cast<long long>(total) + amount, -kLimit, kLimit));
  };
  std::lock_guard lock(mutex_);
  add(ringPending_[ring]);
  add(ringTurned_[ring]);
}

Snapshot PanelModel::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshotLocked();
}

// The caller must already hold mutex_; waitUntil uses this under its own lock to test its
// predicate.
Snapshot PanelModel::snapshotLocked() const {
  Snapshot s;
  s.buttons = buttons_;
  std::copy(std::begin(track_), std::end(track_), s.track);
  std::copy(std::begin(axis_), std::end(axis_), s.axis);
  std::copy(std::begin(ringTurned_), std::end(ringTurned_), s.ringTurned);
  std::copy(std::begin(lights_), std::end(lights_), s.lights);
  s.reads = reads_;
  s.lightReports = lightReports_;
  // The open state comes from the server rather than from the model's own fields, and no notify
  // follows its change, which is why waitUntil also polls.
  s.clientOpen = server_.clientOpen();
  return s;
}

bool PanelModel::answer(std::uint32_t code, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::unique_lock lock(mutex_);
  if (code == dm2::kReadStateCode) {
    // Each request has a fixed size: 26 bytes for a read and 20 for a light report. Any other size
    // or code answers false and leaves the counters alone.
    if (in.size() != 26) return false;
    out.assign(26, 0);
    std::copy(in.begin(), in.begin() + 16, out.begin());  // the header comes back as sent
    // The right pads' byte goes first; byte 20 always stays 0.
    out[16] = track_[1];
    out[17] = track_[0];
    out[18] = static_cast<std::uint8_t>(buttons_ & 0xFF);
    out[19] = static_cast<std::uint8_t>(buttons_ >> 8);
    out[21] = static_cast<std::uint8_t>(axis_[0]);
    out[22] = static_cast<std::uint8_t>(axis_[1]);
    out[23] = static_cast<std::uint8_t>(axis_[2]);
    // A read reports the motion since the previous read, as much as a signed byte holds;
    // the rest follows in the next reads. The DM2 counts a clockwise turn down: its
    // motion is negative on the wire (the bridge negates the motion of a ring that is
    // not inverted, so that clockwise raises the ring's value).
    for (int ring = 0; ring < 2; ++ring) {
      // With 300 pending, three reads report 127, 127 and 46, sent as -127 (0x81), -127 and -46.
      // With -5 pending, a single read sends +5.
      const int delta = std::clamp(ringPending_[ring], -127, 127);
      ringPending_[ring] -= delta;
      out[24 + ring] = static_cast<std::uint8_t>(static_cast<std::int8_t>(-delta));
    }
    ++reads_;
  } else if (code == dm2::kSetLightsCode) {
    if (in.size() != 20) return false;
    // Active-low on the wire: byte 16 is the right ring, byte 17 the left one.
    lights_[1] = static_cast<std::uint8_t>(~in[16]);
    // For example, in[17] = 0xFE gives lights_[0] = 0x01, which lights only position 0 of the left
    // ring.
    lights_[0] = static_cast<std::uint8_t>(~in[17]);
    ++lightReports_;
    // A light report is answered with its own bytes, unchanged.
    out.assign(in.begin(), in.end());
  } else {
    return false;
  }
  // Unlocking before the notify lets a woken waitUntil take the mutex at once rather than block on
  // it again.
  lock.unlock();
  changed_.notify_all();
  return true;
}

}  // namespace panel
