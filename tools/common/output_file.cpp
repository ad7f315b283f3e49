#include "tools/common/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace rigtools {
namespace {

// The temporary file a stop signal removes. One output is open at a time in a tool.
char g_tempPath[PATH_MAX];
volatile sig_atomic_t g_armed = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onStopSignal(int sig) {
  if (g_armed) ::unlink(g_tempPath);
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // ends the process as the signal would have
}

void arm(const std::string& temp) {
  if (temp.size() >= sizeof g_tempPath) return;
  std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
  g_armed = 1;
  for (int sig : kStopSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // started to ignore it (nohup): keep that
    struct sigaction act {};
    act.sa_handler = onStopSignal;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!direct_ && !written_.empty()) ::unlink(written_.c_str());
  written_.clear();
  g_armed = 0;
}

bool OutputFile::open(const std::string& path, std::string* error) {
  discard();
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  target_ = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(path + " is a symbolic link to nothing that can be written (" +
                               std::strerror(errno) + ")");
    target_ = resolved;
    std::free(resolved);
  }
  existed_ = ::stat(target_.c_str(), &st) == 0;
  if (!existed_ && errno != ENOENT) return fail(why("cannot write " + path));
  if (existed_ && S_ISDIR(st.st_mode)) return fail(path + " is a folder");
  direct_ = existed_ && !S_ISREG(st.st_mode);
  mode_ = existed_ ? st.st_mode & 07777 : 0;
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
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  std::string temp = target_ + ".XXXXXX";
  fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
  const int made = errno;
  if (fd_ >= 0) {
    written_ = temp;
    arm(temp);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
  if (!direct_) {
    mode_t mode = mode_;
    if (!existed_) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;  // mkstemp makes the file private; a result is an ordinary file
    }
    if (::chmod(written_.c_str(), mode) != 0) return fail(why("cannot write " + target_));
  }
  if (fd_ >= 0) {
    // The data is on disk before the name points at it, and a late write error
    // (a full disk seen only now) is not lost.
    const bool synced = direct_ || ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) return fail(why("writing " + target_ + " failed"));
  }
  if (!direct_ && ::rename(written_.c_str(), target_.c_str()) != 0) return fail(why("cannot write " + target_));
  written_.clear();
  g_armed = 0;
  return true;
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

}  // namespace rigtools
