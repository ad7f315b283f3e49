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

}  // namespace midi
