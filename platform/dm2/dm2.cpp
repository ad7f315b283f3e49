// Linux backend of the DM2 device access: Unix domain sockets in a private folder.
#include "platform/dm2/dm2.h"

#include "platform/dm2/usb.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dm2 {
namespace {

constexpr std::uint8_t kAccepted = 1;
constexpr std::uint8_t kRefused = 0;
constexpr int kAnswerTimeoutMs = 1000;

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t getU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Reads exactly `size` bytes; false on end of stream, timeout or error.
bool readFull(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool writeAll(int fd, const iovec* parts, int count) {
  iovec vec[4];
  std::copy(parts, parts + count, vec);
  iovec* v = vec;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

// The user id of the process at the other end of a connected socket.
bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// True when the folder exists, is a real folder of this user and closed to others.
bool isPrivateFolder(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    setError(error, path + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    setError(error, path + " is not a folder");
    return false;
  }
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    setError(error, path + " is not private to this user (it must be owned by the user, mode 0700)");
    return false;
  }
  return true;
}

// A device is present while its serving process holds the lock file.
bool serverAlive(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

std::string classText(const InterfaceClass& cls) {
  const std::uint8_t* b = cls.bytes;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", getU32(b),
                unsigned(b[4] | b[5] << 8), unsigned(b[6] | b[7] << 8), b[8], b[9], b[10], b[11],
                b[12], b[13], b[14], b[15]);
  return text;
}

const char* resultText(Result r) {
  switch (r) {
    case Result::ok: return "done";
    case Result::enumerationFailed: return "the device folder cannot be read";
    case Result::noDevice: return "no device found";
    case Result::openFailed: return "the device cannot be opened";
    case Result::callFailed: return "the device request failed";
  }
  return "unknown";
}

std::string deviceFolder() {
  if (const char* dir = std::getenv("RIG_DM2_DIR"); dir && *dir) return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::string(run) + "/liveloop-rig/dm2";
  return "/tmp/liveloop-rig-" + std::to_string(::getuid()) + "/dm2";
}

std::string classFolder(const InterfaceClass& cls) { return deviceFolder() + "/" + classText(cls); }

namespace {

// The topmost folder of ours above the device folder: it too must be private, or
// another user could swap the folders below it. A folder given by RIG_DM2_DIR is its
// own top.
std::string ownTopFolder() {
  if (const char* dir = std::getenv("RIG_DM2_DIR"); dir && *dir) return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/liveloop-rig";
  return "/tmp/liveloop-rig-" + std::to_string(::getuid());
}

}  // namespace

bool makePrivateFolder(const std::string& path, std::string* error) {
  // Create each missing level with 0700; only the levels we create are ours to shape,
  // the last one must be private either way.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      setError(error, part + ": " + std::strerror(errno));
      return false;
    }
  }
  return isPrivateFolder(path, error);
}

namespace {
std::vector<std::string> presentSockets(const InterfaceClass& cls, Result* result);
}  // namespace

std::vector<std::string> presentDevices(const InterfaceClass& cls, Result* result) {
  Result sockets = Result::noDevice;
  std::vector<std::string> found = presentSockets(cls, &sockets);
  if (std::memcmp(cls.bytes, kControllerClass.bytes, sizeof cls.bytes) == 0)
    for (const std::string& id : usb::presentControllers()) found.push_back(kUsbPrefix + id);
  if (result) *result = !found.empty() ? Result::ok : sockets;
  return found;
}

namespace {

std::vector<std::string> presentSockets(const InterfaceClass& cls, Result* result) {
  std::vector<std::string> found;
  auto answer = [&](Result r) {
    if (result) *result = r;
    return found;
  };
  const std::string base = deviceFolder();
  const std::string folder = classFolder(cls);
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT) return answer(Result::noDevice);
  if (!isPrivateFolder(base, nullptr)) return answer(Result::enumerationFailed);
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return answer(Result::noDevice);
  if (!isPrivateFolder(folder, nullptr)) return answer(Result::enumerationFailed);

  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return answer(Result::enumerationFailed);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    const std::string suffix = ".sock";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string stem = name.substr(0, name.size() - suffix.size());
    std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (!serverAlive(folder + "/" + stem + ".lock")) continue;
    found.push_back(path);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return answer(found.empty() ? Result::noDevice : Result::ok);
}

}  // namespace

// ---- client ------------------------------------------------------------------------

Device::Device() = default;
Device::~Device() { close(); }

Device::Device(Device&& other) noexcept : fd_(other.fd_), usb_(std::move(other.usb_)) { other.fd_ = -1; }

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    usb_ = std::move(other.usb_);
  }
  return *this;
}

Result Device::open(const std::string& path, std::string* detail) {
  close();
  if (path.rfind(kUsbPrefix, 0) == 0) {
    Result r = Result::openFailed;
    usb_ = usb::Controller::open(path.substr(std::strlen(kUsbPrefix)), r, detail);
    return r;
  }
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return Result::openFailed;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result::openFailed;
  timeval timeout{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::uint8_t greeting = kRefused;
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peerIsSameUser(fd) &&
                       readFull(fd, &greeting, 1);
  if (!reached || greeting != kAccepted) {
    ::close(fd);
    setError(detail, reached ? path + " is in use by another program" : path + " cannot be reached");
    return Result::openFailed;
  }
  fd_ = fd;
  return Result::ok;
}

void Device::close() {
  usb_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result Device::ioControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                         std::uint32_t outSize, std::uint32_t* returned) {
  if (usb_) return usb_->ioControl(code, in, inSize, out, outSize, returned);
  if (returned) *returned = 0;
  if (fd_ < 0 || inSize > kMaxPayload || (inSize > 0 && !in)) return Result::callFailed;
  // A transport failure part-way leaves the stream out of step with the requests, so the
  // device is closed then and every later request fails.
  auto broken = [this] {
    close();
    return Result::callFailed;
  };
  std::uint8_t head[8];
  putU32(head, code);
  putU32(head + 4, inSize);
  iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(in), inSize}};
  if (!writeAll(fd_, parts, inSize > 0 ? 2 : 1)) return broken();

  std::uint8_t answerHead[8];
  if (!readFull(fd_, answerHead, sizeof answerHead)) return broken();
  const std::uint32_t status = getU32(answerHead);
  const std::uint32_t length = getU32(answerHead + 4);
  if (length > kMaxPayload) return broken();
  const std::uint32_t kept = std::min(length, out ? outSize : 0u);
  if (kept > 0 && !readFull(fd_, out, kept)) return broken();
  // Bytes that do not fit the caller's buffer are read and dropped.
  std::uint8_t spill[256];
  for (std::uint32_t left = length - kept; left > 0;) {
    std::uint32_t n = std::min<std::uint32_t>(left, sizeof spill);
    if (!readFull(fd_, spill, n)) return broken();
    left -= n;
  }
  if (status != 0) return Result::callFailed;
  if (returned) *returned = length;
  return Result::ok;
}

// ---- server ------------------------------------------------------------------------

bool DeviceServer::start(const InterfaceClass& cls, const std::string& name, Handler handler,
                         std::string* error) {
  stop();
  if (!validName(name)) {
    setError(error, "invalid device name \"" + name + "\" (letters, digits, '.', '_' and '-' only)");
    return false;
  }
  if (!makePrivateFolder(ownTopFolder(), error) || !makePrivateFolder(deviceFolder(), error) ||
      !makePrivateFolder(classFolder(cls), error))
    return false;
  const std::string folder = classFolder(cls);
  socketPath_ = folder + "/" + name + ".sock";
  lockPath_ = folder + "/" + name + ".lock";
  // The socket is made ready under a name that is not listed and only then renamed into
  // place, so a client that finds the device can connect at once.
  const std::string readyPath = socketPath_ + ".new";
  sockaddr_un addr;
  if (!fillAddress(readyPath, addr)) {
    setError(error, "device path too long: " + socketPath_);
    return false;
  }

  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    setError(error, lockFd_ < 0 ? lockPath_ + ": " + std::strerror(errno)
                                : "device \"" + name + "\" is already served by another process");
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  // Sockets left behind by a process that died are replaced.
  ::unlink(readyPath.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(readyPath.c_str(), 0600) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0 || ::rename(readyPath.c_str(), socketPath_.c_str()) != 0) {
    setError(error, socketPath_ + ": " + std::strerror(errno));
    ::unlink(readyPath.c_str());
    stop();
    return false;
  }
  handler_ = std::move(handler);
  thread_ = std::thread([this] { run(); });
  return true;
}

void DeviceServer::stop() {
  if (thread_.joinable()) {
    const char wake = 'x';
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &wake, 1);
    thread_.join();
  }
  for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (lockFd_ >= 0) {
    ::unlink(socketPath_.c_str());
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
  }
  clientOpen_ = false;
}

void DeviceServer::run() {
  // The device answers as a driver would, at once: the program reading it waits for
  // the answer on a real-time thread (korvex's processing pass), and an ordinary
  // thread here would keep it waiting for the scheduler on a busy machine. Where
  // real-time scheduling is not granted the server runs as it is.
  sched_param param{};
  param.sched_priority = kServingPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

  int client = -1;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> answer;
  input.reserve(kMaxPayload);
  answer.reserve(kMaxPayload);
  for (;;) {
    pollfd fds[3] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
    int n = ::poll(fds, client >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int incoming = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (incoming >= 0) {
        // One client at a time, and only processes of the same user.
        const bool accept = client < 0 && peerIsSameUser(incoming);
        const std::uint8_t greeting = accept ? kAccepted : kRefused;
        iovec part{const_cast<std::uint8_t*>(&greeting), 1};
        if (accept) {
          // Counted before the greeting goes out, so a client that has been accepted
          // always finds itself counted.
          clientOpen_ = true;
          ++opens_;
        }
        if (accept && writeAll(incoming, &part, 1)) {
          // A client that stalls mid-request or stops reading answers is dropped
          // after a second, so the device (and stop()) never hang on it.
          timeval timeout{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
          ::setsockopt(incoming, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          ::setsockopt(incoming, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
          client = incoming;
        } else {
          if (accept) {
            clientOpen_ = false;
            --opens_;
          } else {
            writeAll(incoming, &part, 1);
          }
          ::close(incoming);
        }
      }
    }
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!serveOne(client, input, answer)) {
        ::close(client);
        client = -1;
        clientOpen_ = false;
      }
    }
  }
  if (client >= 0) ::close(client);
  clientOpen_ = false;
}

bool DeviceServer::serveOne(int client, std::vector<std::uint8_t>& input,
                            std::vector<std::uint8_t>& answer) {
  std::uint8_t head[8];
  if (!readFull(client, head, sizeof head)) return false;
  const std::uint32_t code = getU32(head);
  const std::uint32_t length = getU32(head + 4);
  if (length > kMaxPayload) return false;
  input.resize(length);
  if (length > 0 && !readFull(client, input.data(), length)) return false;
  answer.clear();
  bool ok = handler_ ? handler_(code, input, answer) : false;
  if (answer.size() > kMaxPayload) {
    answer.clear();
    ok = false;
  }
  std::uint8_t answerHead[8];
  putU32(answerHead, ok ? 0 : 1);
  putU32(answerHead + 4, static_cast<std::uint32_t>(answer.size()));
  iovec parts[2] = {{answerHead, sizeof answerHead}, {answer.data(), answer.size()}};
  ++requests_;
  return writeAll(client, parts, answer.empty() ? 1 : 2);
}

}  // namespace dm2
