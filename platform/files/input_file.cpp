/*
 * Reads a whole regular file into a string under a byte bound, checks paths meant as input, and
 * tells whether two paths name one file. readRegularFile checks the type and size of the opened
 * descriptor, then reads to end of file, growing the buffer at most one byte past the bound. Its
 * failure paths all empty the output and fill the optional message.
 */
#include "platform/files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace rig::files {
namespace {

// Appends the system's text for the current errno, as in "cannot open x: No such file or
// directory".
std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

ReadStatus readRegularFile(const std::string& path, std::size_t maxBytes, std::string& out, std::string* error) {
  out.clear();
  // Every failure goes through here, so `out` is never left holding part of a file.
  auto fail = [&](ReadStatus status, const std::string& message) {
    out.clear();
    if (error) *error = message;
    return status;
  };
  // Non-blocking: opening a pipe for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(ReadStatus::cannotOpen, why("cannot open " + path));
  // Closes the descriptor on every return below, failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat on the opened descriptor describes the very object that is read, not whatever the path
  // names later.
  if (::fstat(fd, &st) != 0) return fail(ReadStatus::cannotOpen, why("cannot open " + path));
  // A folder counts as cannotOpen, not notRegular, with a message of its own.
  if (S_ISDIR(st.st_mode)) return fail(ReadStatus::cannotOpen, path + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return fail(ReadStatus::notRegular, path + " is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return fail(ReadStatus::tooLarge, path + " is larger than " + std::to_string(maxBytes) + " bytes");
  try {
    out.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return fail(ReadStatus::outOfMemory, "out of memory reading " + path);
  }
  // The file may change while it is read: take what is there, but never more than the
  // bound (a byte past it tells that the file grew beyond it).
  std::size_t done = 0;
  for (;;) {
    // With maxBytes 100 and a 100-byte file, the first read fills all 100 and the buffer grows to
    // min(100 + 65536, 101) = 101. The next read returns 0, and the result is cut back to 100. Had
    // the file grown, that read would fill byte 101, and the next pass reports tooLarge.
    if (done == out.size()) {
      if (out.size() > maxBytes) return fail(ReadStatus::tooLarge, path + " is larger than " +
                                                                   std::to_string(maxBytes) + " bytes");
      try {
        out.resize(std::min<std::size_t>(out.size() + 65536, maxBytes + 1));
      } catch (const std::bad_alloc&) {
        return fail(ReadStatus::outOfMemory, "out of memory reading " + path);
      }
    }
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ReadStatus::cannotOpen, why("cannot read " + path));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Drops the unused tail, as when the file shrank after fstat.
  out.resize(done);
  return ReadStatus::ok;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool checkInputFile(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(why("cannot open " + path));
  if (S_ISDIR(st.st_mode)) return fail(path + " is a folder, not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(why("cannot read " + path));
  ::close(fd);
  return true;
}

}  // namespace rig::files
