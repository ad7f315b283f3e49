// Reading the messages a user asks `miditool send` to send, and writing received
// messages as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/types.h"

namespace miditool {

// One message to send: a short message packed in 32 bits, or a long one (system
// exclusive) as its bytes.
struct OutMessage {
  bool isLong = false;
  DWORD packed = 0;
  std::vector<BYTE> bytes;

  bool operator==(const OutMessage&) const = default;
};

struct ParseResult {
  std::vector<OutMessage> messages;
  std::string error;  // empty when every argument was understood
  bool unreadableFile = false;  // the error is a file that could not be read, not a mistake in the message
};

// Reads the message arguments of `send`. Each message is either readable
//   note-on CH NOTE VELOCITY      note-off CH NOTE [VELOCITY]
//   controller CH NUMBER VALUE    program CH NUMBER
//   pitch-bend CH VALUE (0-16383, 8192 is the middle)
//   sysex FILE (a file of one or more complete F0 ... F7 messages)
//   clock | start | continue | stop
// with channels 1 to 16 and values 0 to 127, or hexadecimal bytes ("90 3C 7F",
// "903C7F", "0x90"), where consecutive bytes are read as a MIDI stream: running status
// is allowed, F0 ... F7 is one long message. Nothing is returned when anything is wrong.
ParseResult parseMessages(const std::vector<std::string>& args);

// Splits the bytes of a file into its system exclusive messages; an error when the
// file holds anything else or a message is not ended by F7.
ParseResult parseSysexBytes(const std::vector<BYTE>& data);

// "90 3C 7F": the bytes of a packed short message (as many as its status byte says),
// or of a long message.
std::string hexBytes(DWORD packed);
std::string hexBytes(const BYTE* data, size_t size);

}  // namespace miditool
