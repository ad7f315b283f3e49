// The DM2 controller as the bridge sees it: finds and opens the device, loads the
// calibration the calibration tool stored in the registry, reads the state of every
// control once per processing pass and writes the 16 lights around the two rings.
//
// Threads: construction on the main thread before the processing thread exists;
// readState and setLights on the processing thread only; close and destruction after
// that thread has stopped. Nothing here locks and a pass allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/dm2/dm2.h"

// The state of every control, filled by each read.
struct DM2State {
  float joyx = 0.0f;        // joystick X, -1.0 ... +1.0 (response byte 21, calibrated)
  float joyy = 0.0f;        // joystick Y, -1.0 ... +1.0 (byte 22, calibrated)
  float crossfader = 0.0f;  // -1.0 ... +1.0 (byte 23, wrap rule, calibrated)
  int ring[2] = {0, 0};     // signed motion since the last read: [0] left (byte 24), [1] right (byte 25)
  std::uint8_t lefttrack = 0;   // left track buttons, bit k = track k (byte 17)
  std::uint8_t righttrack = 0;  // right track buttons, bit k = track 8+k (byte 16)
  std::uint16_t buttons = 0;    // button word (bytes 18 low, 19 high), masks below
};

// Button word bits.
namespace dm2button {
inline constexpr std::uint16_t stop = 0x0001;
inline constexpr std::uint16_t play = 0x0002;
inline constexpr std::uint16_t record = 0x0004;
inline constexpr std::uint16_t warp3 = 0x0008;
inline constexpr std::uint16_t warp2 = 0x0010;
inline constexpr std::uint16_t warp1 = 0x0020;
inline constexpr std::uint16_t rightlock = 0x0040;
inline constexpr std::uint16_t leftlock = 0x0080;
inline constexpr std::uint16_t solo = 0x0200;
inline constexpr std::uint16_t b = 0x0400;
inline constexpr std::uint16_t a = 0x0800;
inline constexpr std::uint16_t macro4 = 0x1000;
inline constexpr std::uint16_t macro3 = 0x2000;
inline constexpr std::uint16_t macro2 = 0x4000;
inline constexpr std::uint16_t macro1 = 0x8000;
}  // namespace dm2button

// Sticky error bits (lastError).
namespace dm2error {
inline constexpr std::uint32_t unknown = 1;         // enumeration or detail failure
inline constexpr std::uint32_t outOfMemory = 2;     // no memory for the interface detail
inline constexpr std::uint32_t noDevice = 4;        // no device of the class present
inline constexpr std::uint32_t openFailed = 8;      // the device could not be opened
inline constexpr std::uint32_t callFailed = 16;     // an I/O control request failed
inline constexpr std::uint32_t wrongCount = 32;     // an answer of the wrong length
inline constexpr std::uint32_t noCalibration = 64;  // calibration key missing
inline constexpr std::uint32_t notCalibrated = 128; // "CrMin" not binary
// The bits that mean the controller is absent or stopped answering (unplugged, its
// serving process gone): a controller that is present again can be reopened.
inline constexpr std::uint32_t absent = unknown | outOfMemory | noDevice | openFailed | callFailed | wrongCount;
}  // namespace dm2error

// One axis: value = (a*x + b)*x + c, inside [min, max].
struct DM2Axis {
  std::int32_t min = 0;
  std::int32_t max = 255;
  std::int32_t center = 127;
  float a = 0.0f;
  float b = 0.0f;
  float c = 0.0f;

  // Derives a, b and c from min, max and center (the shorter half-range spans 1.0).
  void computeCoefficients();
  // The calibrated value of a raw reading, -1.0 ... +1.0.
  float value(int x) const;
};

class DM2Device {
 public:
  // Sets the default calibrations, opens the first present device, switches all lights
  // off and reads the calibration. Never throws; the outcome is lastError().
  DM2Device();
  ~DM2Device();
  DM2Device(const DM2Device&) = delete;
  DM2Device& operator=(const DM2Device&) = delete;

  // The sticky error bits; 0 means the controller is usable. Read from any thread.
  std::uint32_t lastError() const { return errors_.load(std::memory_order_acquire); }

  // True when errors say the controller is absent or stopped answering (and nothing
  // says it is uncalibrated): it may be taken up again once it is present.
  bool absent() const;
  // Whether a device of the controller's class is present now.
  static bool anyPresent();
  // Closes what is left of the device and opens the first present one again, as the
  // constructor does, with fresh error bits. Only while the processing thread is
  // paused (or not running). True when the controller is usable again.
  bool reopen();
  // What the device layer said about the last failed open (for example which rule
  // grants access to the USB controller); empty when it said nothing.
  const std::string& openDetail() const { return openDetail_; }

  // Fills `state` from one read of the device. With error bits already set it fills an
  // all-zero record and succeeds without touching the device.
  bool readState(DM2State& state);

  // Sends the light report: lights[0] is the left ring, lights[1] the right one; bit k
  // of the low byte is the light at ring position k. Skipped (true) once errors are set.
  bool setLights(const std::uint32_t lights[2]);

  // Switches all lights off and closes the device; safe to call twice.
  void close();

  const DM2Axis& joyxAxis() const { return joyx_; }
  const DM2Axis& joyyAxis() const { return joyy_; }
  const DM2Axis& crossfaderAxis() const { return crossfader_; }

  // Applies the crossfader wrap rule to a raw byte with the given calibration minimum.
  static int wrapCrossfader(int raw, int min);

  // The request buffers, byte for byte.
  static constexpr std::uint32_t kReadSize = 26;
  static constexpr std::uint32_t kLightSize = 20;
  static void fillReadRequest(std::uint8_t (&request)[kReadSize]);
  static void fillLightReport(std::uint8_t (&report)[kLightSize], std::uint32_t left, std::uint32_t right);

  // The start-up message for a set of error bits, in the Windows-1252 code page (the
  // superscript two is the byte 0xB2). Empty when no bit is set.
  static std::string startupMessage(std::uint32_t errors);
  // The caption the start-up message is shown under.
  static constexpr const char* kMessageCaption = "Korvex error";

 private:
  // Default calibrations, then open(): the constructor's work.
  void start();
  void open();
  void readCalibration();
  bool sendLights(std::uint32_t left, std::uint32_t right);
  // One request with input and answer of `size` bytes; sets bit 16 or 32 on failure.
  bool call(std::uint32_t code, const std::uint8_t* in, std::uint8_t* out, std::uint32_t size);

  void fail(std::uint32_t bits) { errors_.fetch_or(bits, std::memory_order_release); }

  dm2::Device device_;
  // Written by the processing thread when a request fails, read by the main thread,
  // which watches for a controller that went away.
  std::atomic<std::uint32_t> errors_{0};
  std::string openDetail_;
  DM2Axis joyx_;
  DM2Axis joyy_;
  DM2Axis crossfader_;
};

// Converts Windows-1252 text to UTF-8 for display (user interfaces here speak UTF-8).
std::string windows1252ToUtf8(const std::string& text);
