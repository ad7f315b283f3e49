// A recorded DM2: a device that answers read requests from a file of responses and keeps
// every light report it receives. Tests and demos serve it in place of a controller.
//
// Response file, one item a line ('#' starts a comment):
//   read 00 11 22 ...     the answer to the next read request, in hex (any length up to
//                         the 4096 bytes a request may answer, so a wrong byte count can
//                         be replayed); "AB*10" repeats a byte
//   read fail             the next read request fails
//   lights 00 11 ...      the answer to the next light report (default: the report's
//                         own 20 bytes echoed)
//   lights fail           the next light report fails
//   loop                  after the last read answer start again from the first one
//                         (without it the last answer repeats for ever)
// With no read lines at all, reads are answered with 26 zero bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dm2/dm2.h"

namespace dm2 {

// The largest response file read: minutes of a controller's reads, one a line, far
// more than a recording session or a test needs.
inline constexpr std::size_t kMaxResponseFileBytes = std::size_t(16) << 20;

class RecordedDevice {
 public:
  struct Answer {
    bool ok = true;
    std::vector<std::uint8_t> bytes;
  };

  // Parses a response file (or its text). False with the line's fault in `*error`. The
  // file must be a regular file of at most kMaxResponseFileBytes; it is opened without
  // waiting, so a pipe, a device or a folder is refused at once ("FILE: what is wrong").
  bool load(const std::string& file, std::string* error = nullptr);
  bool loadText(const std::string& text, std::string* error = nullptr);

  // When set, every light report is also appended to this file as one hex line.
  void setLightLog(const std::string& file) { lightLog_ = file; }

  bool start(const std::string& name, std::string* error = nullptr);
  void stop() { server_.stop(); }
  const std::string& path() const { return server_.path(); }
  const DeviceServer& server() const { return server_; }

  // The input bytes of every light report received so far.
  std::vector<std::vector<std::uint8_t>> lightReports() const;
  std::uint64_t reads() const;
  // The input bytes of the latest read request.
  std::vector<std::uint8_t> lastReadRequest() const;

 private:
  bool answer(std::uint32_t code, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

  mutable std::mutex mutex_;
  std::vector<Answer> reads_;
  std::vector<Answer> lightAnswers_;
  bool loop_ = false;
  std::size_t nextRead_ = 0;
  std::size_t nextLights_ = 0;
  std::uint64_t readCount_ = 0;
  std::vector<std::vector<std::uint8_t>> reports_;
  std::vector<std::uint8_t> lastRead_;
  std::string lightLog_;
  DeviceServer server_;
};

// "01 AB ff" -> {0x01, 0xAB, 0xFF}; "20*10" is ten bytes of 0x20. False on a bad token
// or when the bytes would pass `maxBytes`, with the reason in `*why`.
inline constexpr std::size_t kMaxHexBytes = 65536;
bool parseHexBytes(const std::string& text, std::vector<std::uint8_t>& out, std::string* why = nullptr,
                   std::size_t maxBytes = kMaxHexBytes);
std::string hexBytes(std::span<const std::uint8_t> bytes);

}  // namespace dm2
