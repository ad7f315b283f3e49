/*
 * Turns the words after 'miditool send DEVICE' into a list of OutMessage values for main to send.
 * parseMessages walks the words: a form name such as note-on takes its operands and becomes one
 * message through readable, and a run of hexadecimal words is joined into one byte stream that
 * splitStream cuts into short and system exclusive messages. The sysex form reads a file with
 * readSysexFile and checks it with parseSysexBytes. Every error returns a ParseResult with no
 * messages, so main sends nothing. The unreadableFile flag marks file read failures. hexBytes
 * formats bytes for main's output.
 */
#include "tools/miditool/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/midi/messages.h"

namespace miditool {
namespace {

// An empty string counts as not hexadecimal, so hexArgument refuses "" and a bare "0x".
bool isHexDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A hexadecimal argument as bytes: "7F", "0x7F", or an even run of digits "903C7F".
bool hexArgument(const std::string& arg, std::vector<BYTE>& out) {
  // "7" gives one byte 07, "0x7F" gives 7F and "903C7F" three bytes, while an odd run longer than
  // two such as "903C7" is refused. Every check comes before the first push_back, so a refused
  // argument appends nothing to out.
  std::string digits = arg;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  if (!isHexDigits(digits)) return false;
  if (digits.size() > 2 && digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    std::string pair = digits.substr(i, 2);
    out.push_back(static_cast<BYTE>(std::stoul(pair, nullptr, 16)));
  }
  return true;
}

// from_chars accepts no leading space or '+', and ptr == end refuses trailing text, so "5x" and "
// 5" both fail like out-of-range values.
bool number(const std::string& text, int low, int high, int& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

std::string byteText(BYTE b) { return hexBytes(&b, 1); }

// Reads a file of system exclusive messages (a pipe will do), up to a size no
// collection of messages sent at once needs; an error text when it cannot.
std::string readSysexFile(const std::string& path, std::vector<BYTE>& data) {
  // 16 MiB cap on the file, checked before each chunk is appended, so data never grows past it,
  // even from a pipe with no known size.
  constexpr size_t kMaxBytes = size_t(16) << 20;
  const std::string what = "the system exclusive file " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + what + ": " + std::strerror(errno);
  std::string error;
  BYTE chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Reading a folder fails with EISDIR, which gets its own wording.
      error = errno == EISDIR ? path + " is a folder, not a system exclusive file"
                              : "cannot read " + what + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (data.size() + size_t(n) > kMaxBytes) {
      error = what + " is larger than 16 MiB";
      break;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  ::close(fd);
  return error;
}

// Splits a byte stream into messages.
std::string splitStream(const std::vector<BYTE>& bytes, std::vector<OutMessage>& out) {
  // 0 means no running status; every real status byte is 0x80 or more, so 0 cannot be confused
  // with one.
  BYTE running = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    BYTE first = bytes[i];
    if (first == 0xF0) {
      size_t end = i + 1;
      while (end < bytes.size() && bytes[end] < 0x80) ++end;
      if (end == bytes.size() || bytes[end] != 0xF7)
        return "system exclusive starting at byte " + std::to_string(i + 1) + " is not ended by F7";
      out.push_back({true, 0, std::vector<BYTE>(bytes.begin() + i, bytes.begin() + end + 1)});
      i = end + 1;
      continue;
    }
    if (first == 0xF7) return "F7 (end of system exclusive) without an F0 before it";
    BYTE status = first;
    size_t start = i;
    // A data byte where a status is expected reuses the running status: "90 3C 7F 3E 7F" gives two
    // note-ons, 90 3C 7F and 90 3E 7F.
    if (first < 0x80) {
      if (!running) return "data byte " + byteText(first) + " has no status byte before it";
      status = running;
    } else {
      ++start;
    }
    // messageLength counts the status byte too, so one is taken off to get the number of data
    // bytes, 0 to 2.
    size_t need = midi::messageLength(status) - 1;  // data bytes
    if (start + need > bytes.size()) return "message " + byteText(status) + " is missing data bytes";
    BYTE data[2] = {0, 0};
    for (size_t k = 0; k < need; ++k) {
      BYTE b = bytes[start + k];
      // A status byte among the data means the message was cut short.
      if (b >= 0x80) return "message " + byteText(status) + " is missing data bytes before " + byteText(b);
      data[k] = b;
    }
    out.push_back({false, midi::packShort(status, data[0], data[1]), {}});
    // Channel messages (below F0) become the running status; system common ones clear it and
    // real-time ones leave it as it was.
    if (status < 0xF0)
      running = status;
    else if (status < 0xF8)
      running = 0;  // system common messages end running status; real-time ones do not
    i = start + need;
  }
  return "";
}

// A form name with its count of required operands and of extra optional ones; only note-off has an
// optional operand, its velocity.
struct Form {
  const char* name;
  int args;  // required
  int optional;
};
constexpr Form kForms[] = {{"note-on", 3, 0},  {"note-off", 2, 1}, {"controller", 3, 0}, {"program", 2, 0},
                           {"pitch-bend", 2, 0}, {"sysex", 1, 0},  {"clock", 0, 0},      {"start", 0, 0},
                           {"continue", 0, 0},   {"stop", 0, 0}};

// Names match exactly and with case; nullptr means the word is not a form name.
const Form* formNamed(const std::string& word) {
  for (const Form& f : kForms)
    if (word == f.name) return &f;
  return nullptr;
}

// a holds between form.args and form.args + form.optional operands, which parseMessages has
// already checked; unreadable is set only when the sysex file cannot be read.
std::string readable(const Form& form, const std::vector<std::string>& a, std::vector<OutMessage>& out,
                     bool& unreadable) {
  const std::string name = form.name;
  if (name == "clock" || name == "start" || name == "continue" || name == "stop") {
    BYTE status = name == "clock" ? 0xF8 : name == "start" ? 0xFA : name == "continue" ? 0xFB : 0xFC;
    out.push_back({false, midi::packShort(status), {}});
    return "";
  }
  if (name == "sysex") {
    std::vector<BYTE> data;
    if (std::string e = readSysexFile(a[0], data); !e.empty()) {
      unreadable = true;
      return e;
    }
    ParseResult r = parseSysexBytes(data);
    if (!r.error.empty()) return a[0] + ": " + r.error;
    out.insert(out.end(), r.messages.begin(), r.messages.end());
    return "";
  }
  int channel;
  if (!number(a[0], 1, 16, channel)) return name + ": the channel must be 1 to 16, not '" + a[0] + "'";
  // Channels 1 to 16 become the low nibble 0 to 15 of the status byte.
  BYTE ch = static_cast<BYTE>(channel - 1);
  int v1 = 0, v2 = 0;
  if (name == "pitch-bend") {
    if (!number(a[1], 0, 16383, v1)) return "pitch-bend: the value must be 0 to 16383, not '" + a[1] + "'";
    // The 14-bit value goes low seven bits first: 8192 on channel 1 becomes E0 00 40.
    out.push_back({false, midi::packShort(0xE0 | ch, v1 & 0x7F, (v1 >> 7) & 0x7F), {}});
    return "";
  }
  if (!number(a[1], 0, 127, v1)) return name + ": '" + a[1] + "' is not a number from 0 to 127";
  if (a.size() > 2 && !number(a[2], 0, 127, v2)) return name + ": '" + a[2] + "' is not a number from 0 to 127";
  // program packs v2 as 0; note-off without a velocity sends velocity 0.
  BYTE status = name == "note-on" ? 0x90 : name == "note-off" ? 0x80 : name == "controller" ? 0xB0 : 0xC0;
  out.push_back({false, midi::packShort(status | ch, static_cast<BYTE>(v1), static_cast<BYTE>(v2)), {}});
  return "";
}

}  // namespace

// The loop alternates between form names and runs of hexadecimal words until every word is used.
ParseResult parseMessages(const std::vector<std::string>& args) {
  ParseResult result;
  if (args.empty()) {
    result.error = "no message given";
    return result;
  }
  size_t i = 0;
  while (i < args.size()) {
    if (const Form* form = formNamed(args[i])) {
      std::vector<std::string> operands;
      size_t j = i + 1;
      // Operands run up to the next form name or the end.
      while (j < args.size() && !formNamed(args[j]) && operands.size() < size_t(form->args + form->optional))
        operands.push_back(args[j++]);
      if (operands.size() < size_t(form->args)) {
        result.error = args[i] + " needs " + std::to_string(form->args) + " value" + (form->args == 1 ? "" : "s");
        // A fresh result is returned so messages parsed before the error are dropped.
        return {{}, result.error};
      }
      bool unreadable = false;
      if (std::string e = readable(*form, operands, result.messages, unreadable); !e.empty())
        return {{}, e, unreadable};
      i = j;
      continue;
    }
    std::vector<BYTE> stream;
    size_t j = i;
    while (j < args.size() && !formNamed(args[j]) && hexArgument(args[j], stream)) ++j;
    // i == j means the first word is neither a form name nor hexadecimal.
    if (j == i) return {{}, "'" + args[i] + "' is neither a message name nor hexadecimal bytes"};
    if (std::string e = splitStream(stream, result.messages); !e.empty()) return {{}, e};
    i = j;
  }
  return result;
}

// Accepts only a file that starts with F0 and holds nothing but complete F0 ... F7 messages.
ParseResult parseSysexBytes(const std::vector<BYTE>& data) {
  ParseResult result;
  if (data.empty()) return {{}, "the file is empty"};
  if (data[0] != 0xF0) return {{}, "the file does not start with F0"};
  if (std::string e = splitStream(data, result.messages); !e.empty()) return {{}, e};
  for (const OutMessage& m : result.messages)
    if (!m.isLong) return {{}, "the file holds bytes outside system exclusive messages"};
  return result;
}

// The status byte is the low byte of packed, so 0x007F3C90 prints as "90 3C 7F"; a zero length
// from messageLength still prints the status byte.
std::string hexBytes(DWORD packed) {
  BYTE bytes[3] = {BYTE(packed), BYTE(packed >> 8), BYTE(packed >> 16)};
  size_t n = midi::messageLength(bytes[0]);
  return hexBytes(bytes, n ? n : 1);
}

// Uppercase digit pairs separated by single spaces, as in "F0 7E F7"; size 0 gives an empty
// string.
std::string hexBytes(const BYTE* data, size_t size) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (i) text += ' ';
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

}  // namespace miditool
