// Feeds arbitrary bytes to miditool's message reader: as a system exclusive file, and
// split at spaces into send arguments (without the "sysex" form, which opens files).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/miditool/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> bytes(data, data + size);
  miditool::ParseResult file = miditool::parseSysexBytes(bytes);
  for (const miditool::OutMessage& m : file.messages)
    if (!m.isLong || m.bytes.size() < 2 || m.bytes.front() != 0xF0 || m.bytes.back() != 0xF7) __builtin_trap();

  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == ' ') {
      if (!current.empty()) args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  for (const std::string& a : args)
    if (a == "sysex") return 0;
  miditool::ParseResult sent = miditool::parseMessages(args);
  if (!sent.error.empty() && !sent.messages.empty()) __builtin_trap();  // all or nothing
  for (const miditool::OutMessage& m : sent.messages)
    if (!m.isLong && (m.packed & 0x80) == 0) __builtin_trap();  // every short message has a status byte
  return 0;
}
