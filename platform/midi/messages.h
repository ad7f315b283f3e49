// Facts about MIDI bytes shared by the services and the tools: how long a message is
// after its status byte, and packing short messages in the system's 32-bit form
// (status byte lowest, then the data bytes).
#pragma once

#include <cstddef>

#include "platform/win/types.h"

namespace midi {

// Bytes of a message with this status byte, status included: 3 for notes, key
// pressure, controllers, pitch bend and song position; 2 for program change, channel
// pressure, time code and song select; 1 for the other system messages. System
// exclusive (0xF0) has no fixed length and answers 0, as does a data byte.
constexpr size_t messageLength(BYTE status) {
  if (status < 0x80) return 0;
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
      return 2;
    case 0xF0:
      break;
    default:
      return 3;
  }
  switch (status) {
    case 0xF0:
      return 0;
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    default:
      return 1;
  }
}

constexpr DWORD packShort(BYTE status, BYTE data1 = 0, BYTE data2 = 0) {
  return DWORD(status) | (DWORD(data1) << 8) | (DWORD(data2) << 16);
}

// The bytes of a short message packed in the system's form, into `out`; a message that
// starts with a data byte continues the running status `running`, which a channel
// message sets. Answers the length, or 0 for a message that cannot be sent as a short
// one (system exclusive, or running status with none set).
inline size_t unpackShort(DWORD packed, BYTE& running, BYTE out[3]) {
  const BYTE bytes[3] = {BYTE(packed), BYTE(packed >> 8), BYTE(packed >> 16)};
  size_t n = 0;
  if (bytes[0] < 0x80) {
    if (!running) return 0;
    n = messageLength(running);
    out[0] = running;
    for (size_t i = 1; i < n; ++i) out[i] = bytes[i - 1];
    return n;
  }
  n = messageLength(bytes[0]);
  for (size_t i = 0; i < n; ++i) out[i] = bytes[i];
  if (n && bytes[0] < 0xF0) running = bytes[0];
  return n;
}

}  // namespace midi
