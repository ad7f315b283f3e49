// A small user-mode MIDI driver for the tests of the MIDI services: one port, whose
// output reaches its input in every process that has the input open and started.
//
// Each open input binds a datagram socket in the loopback folder ($RIG_LOOPBACK_DIR,
// else "loopback" in $RIG_RUNTIME_DIR, else /tmp/liveloop-rig-loopback-<uid>; mode
// 0700; the second build adds "-second" to the name) and runs a thread that receives
// from it; an output sends every message to every socket in that folder. Sockets left by killed processes are removed when a
// send finds no one behind them.
//
// For the tests it also appends every driver message it gets, one a line as
// "<pid>\t<a or b>\t<message>" (a and b tell the two builds apart), to the file
// $RIG_LOOPBACK_LOG when that is set, declines DRV_INSTALL when
// $RIG_LOOPBACK_DECLINE_INSTALL is set, and refuses one driver message when
// $RIG_LOOPBACK_REFUSE is "<a or b>:<message>" (for example "b:DRV_OPEN").
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/driver.h"

// The build makes this driver twice, as two libraries with their own port names and
// folders, so that the tests have two drivers to put in order.
#ifdef LOOPBACK_SECOND
#define LOOPBACK_PORT_NAME u"Second Port 1"
#define LOOPBACK_FOLDER_SUFFIX "-second"
#define LOOPBACK_TAG "b"
#else
#define LOOPBACK_PORT_NAME u"Loopback Port 1"
#define LOOPBACK_FOLDER_SUFFIX ""
#define LOOPBACK_TAG "a"
#endif

namespace {

// The largest long message carried; each datagram adds one tag byte, so the reader's receive
// buffer is one byte larger and a writer refuses anything longer.
constexpr size_t kMaxLong = 65536;
// The first byte of every datagram tells a short message (tag plus the four bytes of the DWORD)
// from a long one (tag plus the raw bytes).
constexpr char kShort = 'S';
constexpr char kLong = 'L';

// Set by DRV_ENABLE and cleared by DRV_DISABLE; while false both ports report no devices and
// refuse every other message except DRVM_INIT and DRVM_EXIT.
std::atomic<bool> g_enabled{false};

// Opens and closes the log on each call, appending, so every line goes out in one write and lines
// from several processes and both builds follow one another in the file.
void logLine(const char* what) {
  const char* file = std::getenv("RIG_LOOPBACK_LOG");
  if (!file || !*file) return;
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(::getpid()) + "\t" LOOPBACK_TAG "\t" + what + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string folder() {
  // Worked out once per process; mkdir's failure is ignored, so a folder that already exists is
  // simply reused.
  static const std::string dir = [] {
    std::string d;
    if (const char* e = std::getenv("RIG_LOOPBACK_DIR"); e && *e)
      d = std::string(e) + LOOPBACK_FOLDER_SUFFIX;
    else if (const char* r = std::getenv("RIG_RUNTIME_DIR"); r && *r)
      d = std::string(r) + "/loopback" LOOPBACK_FOLDER_SUFFIX;
    else
      d = "/tmp/liveloop-rig-loopback" LOOPBACK_FOLDER_SUFFIX "-" + std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

// Steady clock, so time stamps do not jump when the wall clock is set.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// False when the path plus its terminating zero would not fit in sun_path; callers then skip that
// socket or fail the open.
bool socketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The open flags keep the callback kind in their upper 16 bits, which is what the shift hands to
// DriverCallback.
void callBack(const MIDIOPENDESC& desc, DWORD flags, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  DriverCallback(desc.dwCallback, flags >> 16, desc.hMidi, msg, desc.dwInstance, p1, p2);
}

// ---- input side -------------------------------------------------------------------

struct Reader {
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  int fd = -1;
  // A pipe whose read end the receiving thread polls beside the socket; the destructor writes one
  // byte to it to make run return.
  int wake[2] = {-1, -1};
  std::string path;
  std::thread thread;
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> startMs{0};
  std::mutex lock;
  // The mutex guards this queue, which the receiving thread and client calls both touch.
  std::deque<MIDIHDR*> buffers;  // filled in the order they were added

  // Runs on the receiving thread. Stamps count from MIDM_START: started at 1000 ms and received at
  // 1250 ms gives 250. A short packet must be exactly 5 bytes; anything else with that tag is
  // dropped.
  void deliver(const char* data, size_t size) {
    if (!started.load() || size < 1) return;
    DWORD_PTR stamp = static_cast<DWORD_PTR>(nowMs() - startMs.load());
    if (data[0] == kShort && size == 5) {
      DWORD msg;
      std::memcpy(&msg, data + 1, 4);
      callBack(desc, flags, MIM_DATA, msg, stamp);
    } else if (data[0] == kLong) {
      MIDIHDR* hdr = nullptr;
      {
        std::lock_guard g(lock);
        if (buffers.empty()) return;  // nowhere to put it: dropped
        hdr = buffers.front();
        buffers.pop_front();
      }
      // A long message fills one buffer only; bytes beyond dwBufferLength are cut off rather than
      // continued in the next buffer.
      DWORD n = static_cast<DWORD>(std::min<size_t>(size - 1, hdr->dwBufferLength));
      std::memcpy(hdr->lpData, data + 1, n);
      hdr->dwBytesRecorded = n;
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      callBack(desc, flags, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), stamp);
    }
  }

  // Blocks in poll without a timeout; an interrupted poll is retried, any other poll error ends
  // the thread, and any activity on the wake pipe ends it before reading the socket.
  void run() {
    std::vector<char> data(kMaxLong + 1);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::recv(fd, data.data(), data.size(), 0);
      if (n > 0) deliver(data.data(), static_cast<size_t>(n));
    }
  }

  // Joins the thread before closing the socket so it never polls a closed descriptor; unlinking
  // the socket file takes this input out of every writer's next folder listing.
  ~Reader() {
    if (thread.joinable()) {
      char quit = 'q';
      ssize_t n = ::write(wake[1], &quit, 1);
      (void)n;
      thread.join();
    }
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    for (int w : wake)
      if (w >= 0) ::close(w);
  }
};

// Each input gets its own socket named by process id and a per-process serial, so several inputs
// in one process and in many processes can share the folder.
DWORD openReader(DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  static std::atomic<unsigned> serial{0};
  auto* r = new Reader;
  r->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
  r->flags = static_cast<DWORD>(p2);
  r->path = folder() + "/" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".sock";
  sockaddr_un addr;
  r->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->fd < 0 || !socketAddress(r->path, addr) || ::pipe2(r->wake, O_CLOEXEC) != 0) {
    delete r;
    return MMSYSERR_NOMEM;
  }
  ::unlink(r->path.c_str());
  if (::bind(r->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(r->fd);
    r->fd = -1;
    delete r;
    return MMSYSERR_NOMEM;
  }
  // A 1 MiB receive buffer lets bursts from writers queue while the thread delivers.
  int big = 1 << 20;
  ::setsockopt(r->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  r->startMs = nowMs();
  // The thread starts only after every field it reads is set; the handle goes to the client before
  // MIM_OPEN.
  r->thread = std::thread([r] { r->run(); });
  *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(r);
  callBack(r->desc, r->flags, MIM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

DWORD readerMessage(Reader* r, UINT msg, DWORD_PTR p1) {
  switch (msg) {
    // Refuses an unprepared header and one already queued, so the same buffer cannot be queued
    // twice.
    case MIDM_ADDBUFFER: {
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      if (!(hdr->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
      if (hdr->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
      hdr->dwBytesRecorded = 0;
      std::lock_guard g(r->lock);
      r->buffers.push_back(hdr);
      return MMSYSERR_NOERROR;
    }
    case MIDM_START:
      r->startMs = nowMs();
      r->started = true;
      return MMSYSERR_NOERROR;
    case MIDM_STOP:
      r->started = false;
      return MMSYSERR_NOERROR;
    // Stops delivery and hands every queued buffer back empty with a zero time stamp.
    case MIDM_RESET: {
      r->started = false;
      std::deque<MIDIHDR*> back;
      {
        std::lock_guard g(r->lock);
        back.swap(r->buffers);
      }
      for (MIDIHDR* hdr : back) {
        hdr->dwBytesRecorded = 0;
        hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
        callBack(r->desc, r->flags, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), 0);
      }
      return MMSYSERR_NOERROR;
    }
    // Refuses while buffers are still queued; the client must reset first. desc and flags are
    // copied because the Reader, joined and freed by delete, is gone by the time MIM_CLOSE is
    // sent.
    case MIDM_CLOSE: {
      {
        std::lock_guard g(r->lock);
        if (!r->buffers.empty()) return MIDIERR_STILLPLAYING;
      }
      MIDIOPENDESC desc = r->desc;
      DWORD flags = r->flags;
      delete r;
      callBack(desc, flags, MIM_CLOSE, 0, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

// ---- output side ------------------------------------------------------------------

struct Writer {
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  int fd = -1;
  // Sends may come from several client threads; each send re-reads or reads this list under the
  // lock.
  std::mutex lock;  // guards the cached socket list
  std::vector<std::string> targets;
  // Modification time of the folder at the last listing; tv_sec of zero means the folder was never
  // listed.
  timespec listed{};

  // Re-reads the folder only when it changed since the last send.
  void refresh() {
    struct stat st;
    if (::stat(folder().c_str(), &st) != 0) return;
    // Creating or removing a socket file changes the folder's mtime, so an unchanged mtime means
    // the cached list still holds.
    if (st.st_mtim.tv_sec == listed.tv_sec && st.st_mtim.tv_nsec == listed.tv_nsec && listed.tv_sec != 0) return;
    listed = st.st_mtim;
    targets.clear();
    if (DIR* dir = ::opendir(folder().c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) targets.push_back(folder() + "/" + name);
      }
      ::closedir(dir);
    }
  }

  // Sends one datagram to each listed socket. Refused or missing targets are unlinked and do not
  // affect the answer; any other failure, such as the one-second send timeout on a full socket,
  // makes the answer MIDIERR_NOTREADY while the rest still get the message.
  DWORD sendAll(const char* data, size_t size) {
    std::lock_guard g(lock);
    refresh();
    DWORD result = MMSYSERR_NOERROR;
    for (const std::string& target : targets) {
      sockaddr_un addr;
      if (!socketAddress(target, addr)) continue;
      ssize_t n = ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT))
        ::unlink(target.c_str());  // left by a process that ended without closing
      else if (n < 0)
        result = MIDIERR_NOTREADY;  // a reader that does not drain its socket
    }
    return result;
  }
};

DWORD openWriter(DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  auto* w = new Writer;
  w->desc = *reinterpret_cast<const MIDIOPENDESC*>(p1);
  w->flags = static_cast<DWORD>(p2);
  w->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (w->fd < 0) {
    delete w;
    return MMSYSERR_NOMEM;
  }
  // With the timeout set, a blocking send to a full socket waits at most one second before
  // failing.
  timeval limit{1, 0};  // a reader stuck for a second makes the send answer "not ready"
  ::setsockopt(w->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(w);
  callBack(w->desc, w->flags, MOM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

// The short path copies the DWORD in host byte order, which the reader copies straight back.
DWORD writerMessage(Writer* w, UINT msg, DWORD_PTR p1) {
  switch (msg) {
    case MODM_DATA: {
      char packet[5] = {kShort};
      DWORD message = static_cast<DWORD>(p1);
      std::memcpy(packet + 1, &message, 4);
      return w->sendAll(packet, sizeof(packet));
    }
    case MODM_LONGDATA: {
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      if (!(hdr->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
      // 65536 bytes is the most that fits in the reader's buffer after the tag byte.
      if (hdr->dwBufferLength > kMaxLong) return MMSYSERR_INVALPARAM;
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
      std::vector<char> packet(hdr->dwBufferLength + 1);
      packet[0] = kLong;
      std::memcpy(packet.data() + 1, hdr->lpData, hdr->dwBufferLength);
      DWORD r = w->sendAll(packet.data(), packet.size());
      // The buffer is marked done and MOM_DONE sent whether or not the send succeeded; the return
      // value carries any error.
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      callBack(w->desc, w->flags, MOM_DONE, p1, 0);
      return r;
    }
    // Nothing is held between sends, so there is nothing to stop or flush.
    case MODM_RESET:
      return MMSYSERR_NOERROR;
    // desc and flags are copied so MOM_CLOSE can be sent after the Writer is freed.
    case MODM_CLOSE: {
      MIDIOPENDESC desc = w->desc;
      DWORD flags = w->flags;
      ::close(w->fd);
      delete w;
      callBack(desc, flags, MOM_CLOSE, 0, 0);
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

// sizeof(name) includes the terminating zero, so the port name is copied terminated; the copy to
// the client is cut to the size it gave.
template <typename Caps>
DWORD capabilities(DWORD_PTR to, DWORD_PTR size, Caps caps) {
  const char16_t name[] = LOOPBACK_PORT_NAME;
  std::memcpy(caps.szPname, name, sizeof(name));
  caps.vDriverVersion = 0x0100;
  std::memcpy(reinterpret_cast<void*>(to), &caps, std::min<size_t>(size, sizeof(caps)));
  return MMSYSERR_NOERROR;
}

const char* driverMessageName(UINT msg) {
  switch (msg) {
    case DRV_LOAD: return "DRV_LOAD";
    case DRV_ENABLE: return "DRV_ENABLE";
    case DRV_OPEN: return "DRV_OPEN";
    case DRV_CLOSE: return "DRV_CLOSE";
    case DRV_DISABLE: return "DRV_DISABLE";
    case DRV_FREE: return "DRV_FREE";
    case DRV_CONFIGURE: return "DRV_CONFIGURE";
    case DRV_QUERYCONFIGURE: return "DRV_QUERYCONFIGURE";
    case DRV_INSTALL: return "DRV_INSTALL";
    case DRV_REMOVE: return "DRV_REMOVE";
    default: return nullptr;
  }
}

// Each UTF-16 unit is cast to char for the log line; an absent info or alias logs as empty.
std::string aliasOf(LPARAM p2) {
  auto* info = reinterpret_cast<const DRVCONFIGINFO*>(p2);
  std::string alias;
  if (info && info->lpszDCIAliasName)
    for (const char16_t* c = info->lpszDCIAliasName; *c; ++c) alias += static_cast<char>(*c);
  return alias;
}

}  // namespace

extern "C" {

// Logs before deciding, so a refused message still shows in the log; a refusal answers 0 without
// touching g_enabled or other state.
LRESULT DriverProc(DWORD_PTR driverId, HDRVR driver, UINT msg, LPARAM p1, LPARAM p2) {
  if (const char* name = driverMessageName(msg)) {
    std::string line = name;
    if (msg == DRV_INSTALL || msg == DRV_REMOVE || msg == DRV_CONFIGURE) line += " " + aliasOf(p2);
    logLine(line.c_str());
  }
  if (const char* refuse = std::getenv("RIG_LOOPBACK_REFUSE"); refuse && driverMessageName(msg) &&
      std::string(refuse) == std::string(LOOPBACK_TAG ":") + driverMessageName(msg))
    return 0;
  switch (msg) {
    case DRV_ENABLE:
      g_enabled = true;
      return 1;
    case DRV_DISABLE:
      g_enabled = false;
      return 1;
    case DRV_QUERYCONFIGURE:
      return 1;
    case DRV_CONFIGURE:
      return DRVCNF_OK;
    case DRV_INSTALL:
      // DRVCNF_CANCEL when the decline variable is set at all, whatever its value.
      return std::getenv("RIG_LOOPBACK_DECLINE_INSTALL") ? DRVCNF_CANCEL : DRVCNF_RESTART;
    case DRV_REMOVE:
      return DRVCNF_RESTART;
    default:
      return DefDriverProc(driverId, driver, msg, p1, p2);
  }
}

DWORD modMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  // Zero devices rather than an error, so a disabled driver simply lists no ports.
  if (!g_enabled) return msg == MODM_GETNUMDEVS ? 0 : MMSYSERR_NOTENABLED;
  if (msg == MODM_GETNUMDEVS) return 1;
  // There is only device 0; every later message trusts user to be the handle that MODM_OPEN wrote.
  if (device != 0) return MMSYSERR_BADDEVICEID;
  if (msg == MODM_GETDEVCAPS) {
    MIDIOUTCAPSW caps{};
    caps.wTechnology = MOD_MIDIPORT;
    caps.wChannelMask = 0xFFFF;
    return capabilities(p1, p2, caps);
  }
  if (msg == MODM_OPEN) return openWriter(user, p1, p2);
  return writerMessage(reinterpret_cast<Writer*>(user), msg, p1);
}

DWORD midMessage(UINT device, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  if (msg == DRVM_INIT || msg == DRVM_EXIT) return MMSYSERR_NOERROR;
  // Same gating as the output side: a disabled driver lists zero inputs.
  if (!g_enabled) return msg == MIDM_GETNUMDEVS ? 0 : MMSYSERR_NOTENABLED;
  if (msg == MIDM_GETNUMDEVS) return 1;
  if (device != 0) return MMSYSERR_BADDEVICEID;
  if (msg == MIDM_GETDEVCAPS) return capabilities(p1, p2, MIDIINCAPSW{});
  if (msg == MIDM_OPEN) return openReader(user, p1, p2);
  return readerMessage(reinterpret_cast<Reader*>(user), msg, p1);
}

}  // extern "C"
