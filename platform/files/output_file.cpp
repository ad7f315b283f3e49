#include "platform/files/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace rig::files {
namespace {

// The temporary file a stop signal removes. One output with this option is open at a
// time in a process (a tool writes one result).
char g_tempPath[PATH_MAX];
volatile sig_atomic_t g_armed = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onStopSignal(int sig) {
  if (g_armed) ::unlink(g_tempPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // ends the process as the signal would have
}

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The permissions a new file gets (0666 less the umask). The umask can only be read by
// setting it, so it is put back at once.
mode_t newFileMode() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

void OutputFile::armStopSignals() {
  if (written_.size() >= sizeof g_tempPath) return;
  std::memcpy(g_tempPath, written_.c_str(), written_.size() + 1);
  g_armed = 1;
  armed_ = true;
  for (int k = 0; k < 3; ++k) {
    sigaction(kStopSignals[k], nullptr, &oldActions_[k]);
    if (oldActions_[k].sa_handler == SIG_IGN) continue;  // started to ignore it (nohup): keep that
    struct sigaction act {};
    act.sa_handler = onStopSignal;
    sigemptyset(&act.sa_mask);
    sigaction(kStopSignals[k], &act, nullptr);
  }
}

void OutputFile::disarmStopSignals() {
  if (!armed_) return;
  g_armed = 0;
  armed_ = false;
  for (int k = 0; k < 3; ++k) sigaction(kStopSignals[k], &oldActions_[k], nullptr);
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!direct_ && !written_.empty()) ::unlink(written_.c_str());
  written_.clear();
  disarmStopSignals();
}

bool OutputFile::open(const std::string& path, std::string* error, Options options) {
  discard();
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  if (path.empty()) return fail("no file name");
  target_ = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
      return fail(path + " is a symbolic link to nothing that can be written (" + std::strerror(errno) + ")");
    target_ = resolved;
    std::free(resolved);
  }
  existed_ = ::stat(target_.c_str(), &st) == 0;
  if (!existed_ && errno != ENOENT) return fail(why("cannot write " + path));
  // A program's own file replaces nothing but a regular file (a folder neither).
  if (existed_ && !S_ISREG(st.st_mode) && !options.writeIntoNonRegular) return fail("it is not a regular file");
  if (existed_ && S_ISDIR(st.st_mode)) return fail(path + " is a folder");
  direct_ = existed_ && !S_ISREG(st.st_mode);
  mode_ = existed_ ? st.st_mode & 07777 : newFileMode();
  if (direct_) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(why("cannot write " + path));
    written_ = target_;
    return true;
  }
  // The stop signals are held back from making the temporary file until its name is
  // noted and the handlers are in place: one that arrives in between is delivered at
  // the end of this, and still removes the file.
  sigset_t stop {}, before {};
  sigemptyset(&stop);
  for (int sig : kStopSignals) sigaddset(&stop, sig);
  if (options.removeOnStopSignal) pthread_sigmask(SIG_BLOCK, &stop, &before);
  std::string temp = target_ + ".XXXXXX";
  fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
  const int made = errno;
  if (fd_ >= 0) {
    written_ = temp;
    if (options.removeOnStopSignal) armStopSignals();
  }
  if (options.removeOnStopSignal) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = made;
  if (fd_ < 0) return fail(why("cannot write beside " + path));
  return true;
}

int OutputFile::releaseFd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool OutputFile::commit(std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    discard();
    return false;
  };
  if (written_.empty()) return fail("nothing was written");
  // mkstemp makes the file private; it takes the permissions of the file it replaces.
  if (!direct_ && ::chmod(written_.c_str(), mode_) != 0) return fail(why("cannot write " + target_));
  if (fd_ >= 0) {
    // The data is on disk before the name points at it, and a late write error (a
    // full disk seen only now) is not lost.
    const bool synced = direct_ || ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) return fail(why("writing " + target_ + " failed"));
  }
  if (!direct_) {
    if (::rename(written_.c_str(), target_.c_str()) != 0) return fail(why("cannot write " + target_));
    const int dir = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  written_.clear();
  disarmStopSignals();
  return true;
}

bool replaceFile(const std::string& path, std::string_view bytes, std::string* error) {
  OutputFile out;
  OutputFile::Options options;
  options.writeIntoNonRegular = false;
  options.removeOnStopSignal = false;
  if (!out.open(path, error, options)) return false;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(out.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk (or a file size limit) halfway: the old file stays as it was.
      if (error) *error = std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return out.commit(error);
}

}  // namespace rig::files
