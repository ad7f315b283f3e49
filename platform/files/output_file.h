// Writing a file without harming what is already there.
//
// A file meant for a regular file (or a new name) is written to a temporary file beside
// it and renamed over it only once complete and on disk, so a full disk, a failed or an
// interrupted write leaves the old file as it was and never half a new one. The new
// file keeps the old one's permissions (a new name gets the usual ones: 0666 less the
// umask). A symbolic link stands for the file it points to, and stays a link.
//
// What to do with a path that names something other than a regular file (a device
// such as /dev/null, a pipe) is the caller's choice: a tool's result is written into it
// directly (renaming over it would replace the node with a plain file), a program's
// settings refuse it.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

namespace rig::files {

class OutputFile {
 public:
  struct Options {
    // A device or a pipe at the path: written into directly (true) or refused (false).
    bool writeIntoNonRegular = true;
    // Until commit or destruction, SIGINT, SIGTERM and SIGHUP remove the temporary file
    // before ending the process as they would have. For programs that leave those
    // signals at their default; a program with handlers of its own keeps this off.
    bool removeOnStopSignal = true;
  };

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file of a result that was not committed.
  ~OutputFile();

  // Opens where the file for `path` is written. False with the reason in `*error` (a
  // folder, a link to nothing, a folder that cannot be written, a device or pipe the
  // options refuse).
  bool open(const std::string& path, std::string* error) { return open(path, error, Options{}); }
  bool open(const std::string& path, std::string* error, Options options);

  // The descriptor to write to (owned by this object until released), and the path
  // it belongs to (the temporary file, or the target itself).
  int fd() const { return fd_; }
  const std::string& writtenPath() const { return written_; }
  // Hands the descriptor to a writer that closes it itself.
  int releaseFd();

  // Finishes the file: flushes it to disk, closes the descriptor if still held and
  // puts the temporary file in the target's place; then flushes the folder so the
  // rename itself is kept. False with the reason; the temporary file is then removed.
  bool commit(std::string* error);

 private:
  void discard();
  void armStopSignals();
  void disarmStopSignals();

  std::string target_;   // the path asked for, or the file a link points to
  std::string written_;  // the temporary file, or the target when written directly
  bool direct_ = false;
  bool existed_ = false;
  bool armed_ = false;
  unsigned mode_ = 0;    // permission bits of the file replaced
  int fd_ = -1;
  struct sigaction oldActions_[3] = {};
};

// Replaces the regular file at `path` (or makes a new one) with `bytes` in one step,
// as OutputFile does; refuses a path that names anything but a regular file ("it is
// not a regular file"). On failure the old file is untouched, no temporary file is
// left, `error` (when given) says why, and the answer is false.
bool replaceFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);

}  // namespace rig::files
