// Reading and checking input files.
#pragma once

#include <cstddef>
#include <string>

namespace rig::files {

enum class ReadStatus {
  ok,
  cannotOpen,   // missing, no permission, a folder, or a read error
  notRegular,   // a pipe, a device, a socket: reading it may never end
  tooLarge,     // more bytes than the caller takes
  outOfMemory,
};

// Reads the whole of a regular file of at most `maxBytes` bytes into `out`, without
// ever waiting on what stands at the path: it is opened non-blocking (a pipe with no
// writer does not hold the open) and checked to be a regular file of a bounded size
// before a byte is read. On failure `out` is empty and `error` (when given) says why.
ReadStatus readRegularFile(const std::string& path, std::size_t maxBytes, std::string& out,
                           std::string* error = nullptr);

// True when both paths exist and name the same file (through links, too).
bool sameFile(const std::string& a, const std::string& b);

// Checks that `path` can be read as an input file: it exists, is no folder and opens
// for reading. False with a message naming the file and what is wrong with it.
bool checkInputFile(const std::string& path, std::string* error);

}  // namespace rig::files
