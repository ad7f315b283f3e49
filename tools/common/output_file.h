// Writing a tool's result file without harming what is already there.
//
// A result meant for a regular file (or a new name) is written to a temporary file
// beside it and renamed over it only once complete, so a failed or interrupted run
// leaves the old file as it was and never half a new one. A result meant for
// something that is not a regular file (a device such as /dev/null, a pipe) is written
// into it directly: renaming over it would replace the device node or pipe with a
// plain file. A symbolic link stands for the file it points to.
#pragma once

#include <string>

namespace rigtools {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file of a result that was not committed.
  ~OutputFile();

  // Opens where the result for `path` is written. False with the reason in `*error`
  // (a folder, a link to nothing, a folder that cannot be written). Until commit or
  // destruction, SIGINT, SIGTERM and SIGHUP remove the temporary file before they end
  // the process.
  bool open(const std::string& path, std::string* error);

  // The descriptor to write to (owned by this object until released), and the path
  // it belongs to (the temporary file, or the target itself).
  int fd() const { return fd_; }
  const std::string& writtenPath() const { return written_; }
  // Hands the descriptor to a writer that closes it itself.
  int releaseFd();

  // Finishes the result: closes the descriptor if still held and puts the temporary
  // file in the target's place, with the old file's permissions or the usual ones of
  // a new file. False with the reason; the temporary file is then removed.
  bool commit(std::string* error);

 private:
  void discard();

  std::string target_;   // the path asked for, or the file a link points to
  std::string written_;  // the temporary file, or the target when written directly
  bool direct_ = false;
  bool existed_ = false;
  unsigned mode_ = 0;    // permission bits of the file replaced
  int fd_ = -1;
};

// True when both paths exist and name the same file (through links, too).
bool sameFile(const std::string& a, const std::string& b);

// Checks that `path` can be read as an input file: it exists, is no folder and opens
// for reading. False with a message naming the file and what is wrong with it.
bool checkInputFile(const std::string& path, std::string* error);

}  // namespace rigtools
