// The recorded device's response-file parser and the hex-byte reader on any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dm2/recorded.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  dm2::RecordedDevice device;
  std::string error;
  device.loadText(text, &error);
  std::vector<std::uint8_t> bytes;
  if (dm2::parseHexBytes(text, bytes)) {
    // What was read back prints as hex that reads again to the same bytes.
    std::vector<std::uint8_t> again;
    if (!dm2::parseHexBytes(dm2::hexBytes(bytes), again) || again != bytes) __builtin_trap();
  }
  return 0;
}
