// The recorded DM2: replays responses from a file and keeps the light reports.
#include "platform/dm2/recorded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dm2 {

// Splits on whitespace. Each token is one or two hex digits, optionally followed by "*count". For
// example "20*3 ff" appends {0x20, 0x20, 0x20, 0xFF}. Bytes are appended to `out`, so on failure
// it may already hold the bytes of earlier tokens.
bool parseHexBytes(const std::string& text, std::vector<std::uint8_t>& out, std::string* why,
                   std::size_t maxBytes) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    std::size_t star = token.find('*');
    std::string byteText = token.substr(0, star);
    unsigned long count = 1;
    if (star != std::string::npos) {
      std::string countText = token.substr(star + 1);
      if (countText.empty() || countText.find_first_not_of("0123456789") != std::string::npos)
        return fail("bad repeat count in \"" + token + "\"");
      // Longer counts than this are beyond every limit anyway (and stoul's range).
      count = countText.size() > 9 ? ~0ul : std::stoul(countText);
    }
    // The count is checked before the byte, so "zz*x" reports a bad repeat count while "zz*3"
    // reports a bad hex byte.
    if (byteText.empty() || byteText.size() > 2 ||
        byteText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return fail("bad hex byte \"" + byteText + "\"");
    const auto value = static_cast<std::uint8_t>(std::stoul(byteText, nullptr, 16));
    // `count` is tested alone first so that the sum cannot wrap. With "00*9999999999" the count
    // becomes ~0ul, and with maxBytes 4096 the first test already fails.
    if (count > maxBytes || out.size() + count > maxBytes)
      return fail("more than " + std::to_string(maxBytes) + " bytes");
    out.insert(out.end(), count, value);
  }
  return true;
}

// Uppercase two-digit bytes with single spaces between them and none trailing: {0x01, 0xab} gives
// "01 AB", and an empty span gives "". `part` holds " XX" plus its terminator.
std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  char part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
    text += part;
  }
  return text;
}

namespace {

// Reads a response file whole: a regular file of at most kMaxResponseFileBytes. False
// with "what is wrong" in `why` (a folder, a device or pipe, too large).
bool readResponseFile(const std::string& path, std::string& text, std::string& why) {
  // Opened without waiting (a pipe has no writer yet), then looked at: only a regular
  // file is read, so nothing endless or blocking is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  const std::string tooLarge =
      "is larger than a response file can be (" + std::to_string(kMaxResponseFileBytes >> 20) + " MiB)";
  // Each refusal sets `why`, and a non-empty `why` skips the read loop below, so the descriptor is
  // still closed on every path.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    why = std::string("cannot be read: ") + std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = "is a folder, not a response file";
  else if (!S_ISREG(st.st_mode))
    why = "is not a regular file";
  else if (st.st_size > static_cast<off_t>(kMaxResponseFileBytes))
    why = tooLarge;
  text.clear();
  char chunk[16384];
  // Reads until end of file, a read error, or the text passing the limit. EINTR retries. The size
  // is checked again while reading because the file can grow after fstat.
  while (why.empty()) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::string("cannot be read: ") + std::strerror(errno);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxResponseFileBytes) why = tooLarge;  // grew while being read
  }
  ::close(fd);
  return why.empty();
}

}  // namespace

bool RecordedDevice::load(const std::string& file, std::string* error) {
  std::string text, why;
  if (!readResponseFile(file, text, why) || !loadText(text, &why)) {
    if (error) *error = file + ": " + why;
    return false;
  }
  return true;
}

// Parses into locals and replaces the device's answers only after the whole text is accepted, so a
// failed load keeps the earlier answers and positions. Line numbers count every line from 1, blank
// and comment lines included.
bool RecordedDevice::loadText(const std::string& text, std::string* error) {
  std::vector<Answer> reads, lights;
  bool loop = false;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Cut before the words are split, so "read 00 # note" yields just "00".
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    std::string rest;
    std::getline(words, rest);
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (kind == "loop") {
      // Trailing spaces, tabs and a '\r' from CRLF line ends are accepted after "loop".
      if (rest.find_first_not_of(" \t\r") != std::string::npos) return fail("\"loop\" takes nothing after it");
      loop = true;
      continue;
    }
    if (kind != "read" && kind != "lights") return fail("expected read, lights or loop, found \"" + kind + "\"");
    Answer answer;
    std::istringstream restWords(rest);
    std::string first;
    // "fail" counts only as the first word after the kind; "read fail 00" is refused.
    if (restWords >> first && first == "fail") {
      std::string more;
      if (restWords >> more) return fail("\"fail\" takes nothing after it");
      answer.ok = false;
    } else if (std::string why; !parseHexBytes(rest, answer.bytes, &why, kMaxPayload)) {
      // Rewrites the parser's size message so it names the request limit; any other parse fault
      // gets the offending text appended.
      return fail(why == "more than " + std::to_string(kMaxPayload) + " bytes"
                      ? "answer longer than " + std::to_string(kMaxPayload) + " bytes, the most a request answers"
                      : why + " in \"" + rest + "\"");
    }
    (kind == "read" ? reads : lights).push_back(std::move(answer));
  }
  // The lock is taken only to swap the results in. Both positions restart at the first answer.
  std::lock_guard lock(mutex_);
  reads_ = std::move(reads);
  lightAnswers_ = std::move(lights);
  loop_ = loop;
  nextRead_ = nextLights_ = 0;
  return true;
}

// The handler captures `this`. `server_` is the last member declared, so it is destroyed first,
// and its destructor stops the serving thread before the mutex and answer lists go away.
bool RecordedDevice::start(const std::string& name, std::string* error) {
  return server_.start(
      kControllerClass, name,
      [this](std::uint32_t code, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
        return answer(code, input, out);
      },
      error);
}

// Runs on the server's thread, while tests read the counters from their own thread; `mutex_`
// guards every field used here.
bool RecordedDevice::answer(std::uint32_t code, std::span<const std::uint8_t> input,
                            std::vector<std::uint8_t>& out) {
  std::lock_guard lock(mutex_);
  if (code == kReadStateCode) {
    ++readCount_;
    lastRead_.assign(input.begin(), input.end());
    if (reads_.empty()) {
      out.assign(26, 0);
      return true;
    }
    const Answer& a = reads_[nextRead_];
    // With three read answers and no loop, successive reads get 0, 1, 2, 2, 2 and so on; with loop
    // they get 0, 1, 2, 0, 1.
    if (nextRead_ + 1 < reads_.size())
      ++nextRead_;
    else if (loop_)
      nextRead_ = 0;
    out = a.bytes;
    return a.ok;
  }
  if (code == kSetLightsCode) {
    // Each report is kept before its answer is chosen, so reports that get a failing answer are
    // kept too.
    reports_.emplace_back(input.begin(), input.end());
    if (!lightLog_.empty()) {
      // Opened in append mode for each report and closed at the end of the block.
      std::ofstream log(lightLog_, std::ios::app);
      log << hexBytes(input) << '\n';
    }
    // Light answers are used once each and never loop; after the last one, each report is echoed
    // back.
    if (nextLights_ < lightAnswers_.size()) {
      const Answer& a = lightAnswers_[nextLights_++];
      out = a.bytes;
      return a.ok;
    }
    out.assign(input.begin(), input.end());
    return true;
  }
  // The server thread treats false as a failed request, so the client's ioControl returns
  // callFailed.
  return false;  // a request this device does not know
}

std::vector<std::vector<std::uint8_t>> RecordedDevice::lightReports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<std::uint8_t> RecordedDevice::lastReadRequest() const {
  std::lock_guard lock(mutex_);
  return lastRead_;
}

std::uint64_t RecordedDevice::reads() const {
  std::lock_guard lock(mutex_);
  return readCount_;
}

}  // namespace dm2
