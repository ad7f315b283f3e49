// The DM2 controller: discovery, calibration, state reads and the light report.
#include "bridge/device/DM2Device.h"

#include <cmath>
#include <cstring>
#include <new>

#include "platform/registry/registry.h"

namespace {

// Where the calibration tool stores the axis ranges (HKEY_LOCAL_MACHINE).
constexpr const char* kCalibrationKey = "Software\\Mixman Technologies, Inc.\\DM2 Remixer\\Calibration";

// Reads one calibration value: REG_BINARY of exactly two bytes, a little-endian signed
// 16-bit number. Anything else leaves `field` as it is.
void readCalibrationValue(HKEY key, const char* name, std::int32_t& field) {
  // The buffer holds exactly two bytes, so RegQueryValueExA returns early below for a longer
  // value, and `size` comes back as the stored length, which is how a one-byte value is caught.
  BYTE data[2] = {0, 0};
  DWORD type = 0;
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return;
  if (type != REG_BINARY || size != 2) return;
  // The bytes are joined low byte first and narrowed to int16 so the sign survives widening to
  // int32: bytes FE FF give -2, bytes 10 00 give 16.
  field = static_cast<std::int16_t>(data[0] | data[1] << 8);
}

}  // namespace

// ---- axis --------------------------------------------------------------------------

void DM2Axis::computeCoefficients() {
  // Both half-ranges are signed differences. With the defaults 0, 255 and 127 they are 127 and
  // 128, so r is 127.
  const int dLow = center - min;
  const int dHigh = max - center;
  // The smaller half-range reaches 1.0 at its end; on a tie the lower side is taken.
  int r = std::abs(dHigh) >= std::abs(dLow) ? dLow : dHigh;
  // A calibration with the centre on one end would divide by zero and give NaN for
  // every reading; the other half-range is used then, and an axis with no range at all
  // reads 0.0.
  if (r == 0) r = dLow != 0 ? dLow : dHigh;
  // `a` stays 0, so value() is the straight line (x - center) / r: the centre maps to 0 and a
  // point r counts away maps to ±1.
  a = 0.0f;
  if (r == 0) {
    b = 0.0f;
    c = 0.0f;
    return;
  }
  b = 1.0f / static_cast<float>(r);
  c = -static_cast<float>(center) / static_cast<float>(r);
}

// Readings outside [min, max] are pinned before the formula. Inside the range the result is still
// clamped, because the longer half-range overshoots: with min 10, max 250 and centre 100 (r 90),
// raw 250 computes to 1.67 and returns 1.0.
float DM2Axis::value(int x) const {
  if (x < min) return -1.0f;
  if (x > max) return 1.0f;
  const float fx = static_cast<float>(x);
  const float v = (a * fx + b) * fx + c;
  if (v < -1.0f) return -1.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// ---- device ------------------------------------------------------------------------

DM2Device::DM2Device() { start(); }

// Every axis is reset to the defaults and given coefficients before the device is touched. A
// failed open or a missing calibration therefore still leaves working axes, and reopen() drops the
// calibration of an earlier start.
void DM2Device::start() {
  for (DM2Axis* axis : {&joyx_, &joyy_, &crossfader_}) {
    *axis = DM2Axis{};
    axis->computeCoefficients();
  }
  open();
}

DM2Device::~DM2Device() { close(); }

// Each failure sets its sticky bit and returns before anything is opened. Enumeration runs inside
// try because the vector and strings can throw std::bad_alloc, which becomes the out-of-memory bit
// instead of escaping the constructor.
void DM2Device::open() {
  std::string path;
  try {
    dm2::Result found = dm2::Result::ok;
    std::vector<std::string> devices = dm2::presentDevices(dm2::kControllerClass, &found);
    if (found == dm2::Result::noDevice) {
      fail(dm2error::noDevice);
      return;
    }
    if (found != dm2::Result::ok) {
      fail(dm2error::unknown);
      return;
    }
    path = devices.front();  // the first matching device is used
  } catch (const std::bad_alloc&) {
    fail(dm2error::outOfMemory);
    return;
  }
  // openDetail_ receives whatever the device layer reports about this open, for openDetail().
  if (device_.open(path, &openDetail_) != dm2::Result::ok) {
    fail(dm2error::openFailed);
    return;
  }
  // The lights-off report goes out before the calibration is read, and its result is not checked:
  // a wrong-length answer sets its bit, but the calibration is still loaded, and later traffic
  // stops because the bit is sticky.
  sendLights(0, 0);
  readCalibration();
}

// A missing key, or a CrMin that is absent or not REG_BINARY, ends the read before any value is
// taken, so every axis keeps the defaults from start().
void DM2Device::readCalibration() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCalibrationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    fail(dm2error::noCalibration);
    return;
  }
  DWORD type = 0;
  if (RegQueryValueExA(key, "CrMin", nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    fail(dm2error::notCalibrated);
    RegCloseKey(key);
    return;
  }
  // Any value that is missing, of another type or of another length keeps the current field and
  // sets no error bit.
  readCalibrationValue(key, "CrMin", crossfader_.min);
  readCalibrationValue(key, "CrMax", crossfader_.max);
  readCalibrationValue(key, "CroCenter", crossfader_.center);
  readCalibrationValue(key, "xMin", joyx_.min);
  readCalibrationValue(key, "xMax", joyx_.max);
  readCalibrationValue(key, "xCenter", joyx_.center);
  readCalibrationValue(key, "yMin", joyy_.min);
  readCalibrationValue(key, "yMax", joyy_.max);
  readCalibrationValue(key, "yCenter", joyy_.center);
  RegCloseKey(key);
  // Coefficients are recomputed only after all nine values are in, since each axis needs its min,
  // max and centre together.
  for (DM2Axis* axis : {&joyx_, &joyy_, &crossfader_}) axis->computeCoefficients();
}

// A byte wraps only when the minimum is at least 8 and the byte is below half of it (integer
// halving): with min 200, raw 99 becomes 355 while raw 100 stays 100; with min 7 nothing wraps.
int DM2Device::wrapCrossfader(int raw, int min) {
  if (min >= 8 && raw < min / 2) return raw + 256;
  return raw;
}

void DM2Device::fillReadRequest(std::uint8_t (&request)[kReadSize]) {
  static constexpr std::uint8_t header[16] = {0x02, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(request, header, sizeof header);
  // The request is the fixed 16-byte header plus ten 0x20 bytes, 26 in all.
  std::memset(request + 16, 0x20, 10);
}

// Only the low byte of each word reaches the report, after inversion: right 0xFFFFFF80 gives byte
// 16 = 0x7F (position 7 lit), and left 0x101 gives byte 17 = 0xFE (position 0 lit).
void DM2Device::fillLightReport(std::uint8_t (&report)[kLightSize], std::uint32_t left, std::uint32_t right) {
  static constexpr std::uint8_t header[16] = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                                              0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(report, header, sizeof header);
  // The lights are active-low: a lit light is a 0 bit on the wire.
  report[16] = static_cast<std::uint8_t>(~right);
  report[17] = static_cast<std::uint8_t>(~left);
  report[18] = 0xFF;
  report[19] = 0xFF;
}

// Input and answer share one size, and the answer must fill it exactly. A short or long count sets
// the wrong-count bit, so true means every byte of `out` was written.
bool DM2Device::call(std::uint32_t code, const std::uint8_t* in, std::uint8_t* out, std::uint32_t size) {
  std::uint32_t returned = 0;
  if (device_.ioControl(code, in, size, out, size, &returned) != dm2::Result::ok) {
    fail(dm2error::callFailed);
    return false;
  }
  if (returned != size) {
    fail(dm2error::wrongCount);
    return false;
  }
  return true;
}

bool DM2Device::readState(DM2State& state) {
  // Any sticky bit, including the calibration ones, stops traffic. The record is zeroed and
  // success is returned, so the processing thread runs on neutral values while lastError() reports
  // the fault.
  if (lastError() != 0) {
    state = DM2State{};
    return true;
  }
  std::uint8_t request[kReadSize];
  // The answer is zeroed so its bytes are defined even where the call leaves them.
  std::uint8_t response[kReadSize] = {};
  fillReadRequest(request);
  if (!call(dm2::kReadStateCode, request, response, kReadSize)) return false;
  state.righttrack = response[16];
  state.lefttrack = response[17];
  // The button word is little-endian: byte 18 is the low half.
  state.buttons = static_cast<std::uint16_t>(response[18] | response[19] << 8);
  state.joyx = joyx_.value(response[21]);
  state.joyy = joyy_.value(response[22]);
  // Only the crossfader byte passes the wrap rule, using that axis's own calibrated minimum,
  // before calibration. The joystick bytes go straight to their axes.
  state.crossfader = crossfader_.value(wrapCrossfader(response[23], crossfader_.min));
  // The ring bytes are two's-complement motions: 0xF6 reads as -10 and 0x80 as -128.
  state.ring[0] = static_cast<std::int8_t>(response[24]);
  state.ring[1] = static_cast<std::int8_t>(response[25]);
  return true;
}

bool DM2Device::setLights(const std::uint32_t lights[2]) {
  // With any bit set, nothing is sent and true is returned, the same as for a successful report.
  if (lastError() != 0) return true;
  return sendLights(lights[0], lights[1]);
}

bool DM2Device::sendLights(std::uint32_t left, std::uint32_t right) {
  std::uint8_t report[kLightSize];
  std::uint8_t answer[kLightSize];
  fillLightReport(report, left, right);
  return call(dm2::kSetLightsCode, report, answer, kLightSize);
}

void DM2Device::close() {
  // The open check makes a second call, or destruction after an explicit close, do nothing. The
  // lights-off report precedes device_.close() because it needs the open device.
  if (!device_.isOpen()) return;
  sendLights(0, 0);
  device_.close();
}

// For example, callFailed alone gives true. notCalibrated alone gives false, as does an absent bit
// together with a calibration bit, or no bits at all.
bool DM2Device::absent() const {
  const std::uint32_t errors = lastError();
  return (errors & dm2error::absent) != 0 && (errors & (dm2error::noCalibration | dm2error::notCalibrated)) == 0;
}

// Only the status of the enumeration counts; the device list is discarded.
bool DM2Device::anyPresent() {
  dm2::Result found = dm2::Result::noDevice;
  dm2::presentDevices(dm2::kControllerClass, &found);
  return found == dm2::Result::ok;
}

bool DM2Device::reopen() {
  // What is left of a vanished device cannot take the lights-off report.
  device_.close();
  // The bits are cleared before start(), not after, so the result reflects only this attempt.
  // Clearing afterwards would hide its failures, and keeping the old bits would leave readState
  // and setLights idle.
  errors_.store(0, std::memory_order_release);
  openDetail_.clear();
  start();
  return lastError() == 0;
}

// ---- start-up message --------------------------------------------------------------

std::string DM2Device::startupMessage(std::uint32_t errors) {
  // Bits 1 to 64 add their texts after the header. Bits above 128 add nothing, so such a set
  // yields only the header and the closing line.
  if (errors == 0) return {};
  static constexpr const char* texts[] = {
      "Unknown error.\n",
      "Out of memory.\n",
      "No DM \xB2 device found.\n",
      "CreateFile failed.\n",
      "DeviceIoControl failed.\n",
      "Invalid data returned by DeviceIoControl.\n",
      "Registry key for calibration data not found. Please run the Mixman Calibration tool.\n",
  };
  std::string message =
      "There was a problem initializing the DM \xB2. Please make sure the DM \xB2 controller\n"
      "is plugged into a USB port and all drivers are installed properly!\n\nAdditional error info:\n";
  // Bit k selects texts[k], so 16 | 32 lists the DeviceIoControl line before the invalid-data
  // line.
  for (int bit = 0; bit < 7; ++bit)
    if (errors & (1u << bit)) message += texts[bit];
  // This is checked after the loop so the replacement discards the header and any texts already
  // added: 16 | 128 yields only this line and the closing one.
  if (errors & dm2error::notCalibrated)
    message = "Your DM \xB2 is not calibrated yet. Please run the Mixman Calibration tool.\n";
  message += "DM2Device creation failed.\n";
  return message;
}

std::string windows1252ToUtf8(const std::string& text) {
  // 0x80 ... 0x9F differ from Latin-1; 0 marks the five bytes the code page leaves unset.
  static constexpr char16_t high[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char byte : text) {
    char32_t cp = byte;
    // Bytes 0x80 to 0x9F go through the table, and its unset entries become U+FFFD. Every other
    // byte equals its code point, so 0xB2 stays U+00B2.
    if (byte >= 0x80 && byte < 0xA0) cp = high[byte - 0x80] ? high[byte - 0x80] : 0xFFFD;
    // Every code point reached here is below U+10000, so one to three UTF-8 bytes suffice: U+00B2
    // becomes C2 B2, and U+20AC (from byte 0x80) becomes E2 82 AC.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
