// Named shared objects on Linux: each is a file in the user's runtime folder (a
// tmpfs such as /dev/shm, so the memory never goes to disk), mapped shared.
//
// Lifetime without a counter that a killed process could leave wrong: every holder
// keeps an open-file-description read lock on byte 1 of the file, which the kernel
// drops when the holder closes it or dies. Byte 0 is a write lock that serialises
// creating, opening and removing. A holder letting go removes the file when it can
// turn its read lock into a write lock (nobody else holds it); an opener that can do
// the same finds a file every holder of which is gone and starts it afresh.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/shared_object.h"
#include "platform/win/errors.h"

namespace rig::kernel {

namespace {

constexpr std::uint32_t kMagic = 0x4B4F4252;  // "RBOK"
constexpr std::size_t kMaxEncodedName = 200;

struct Header {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint64_t payloadSize;
};

LONG errorFromErrno(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Byte-range locks of an open file description (not of the process), so two handles
// of one process hold locks of their own.
bool lockByte(int fd, off_t byte, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

const char* kindPrefix(Kind kind) {
    switch (kind) {
    case Kind::Event:
        return "event.";
    case Kind::Mutex:
        return "mutex.";
    case Kind::Section:
        return "section.";
    }
    return "object.";
}

// Object names may hold any byte; file names get letters, digits, '-', '_' and '.'
// as they are and %XX for everything else (so no name can reach outside the folder).
std::string encodeName(const char* name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            (c == '.' && p != reinterpret_cast<const unsigned char*>(name))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Sizes the object's file and claims its memory now: memory the folder cannot hold is
// a failure to create the object, not a fault on the first touch of a page.
bool reserve(int fd, std::size_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    int rc;
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    return rc == 0;
}

std::size_t pageRound(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

namespace {

// The runtime folder; when it cannot be used, an empty text with the error and, in
// `why`, a sentence a user can act on.
std::string checkRuntimeDirectory(LONG* error, std::string* why) {
    // The user's own runtime folder comes first: the system makes it for this user
    // alone, so no one else can take our name in it before us. A folder in the shared
    // /dev/shm (or /tmp) is only the fallback: another user may have made it first,
    // and then it is refused below rather than used.
    std::string dir;
    if (const char* env = std::getenv("RIG_RUNTIME_DIR"); env && *env) {
        dir = env;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        dir = std::string(run) + "/liveloop-rig";
    } else {
        dir = "/dev/shm/liveloop-rig-" + std::to_string(::geteuid());
        struct stat shm {};
        if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode))
            dir = "/tmp/liveloop-rig-" + std::to_string(::geteuid());
    }
    const std::string fix = "; make it a folder of yours that only you can open (chmod 700 " + dir +
                            "), or set RIG_RUNTIME_DIR to one";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errorFromErrno(errno);
        *why = "the runtime folder " + dir + " cannot be made (" + std::strerror(errno) + ")";
        return {};
    }
    // A folder someone else made (or a link planted in its place), or one that others
    // may open, is not used: whoever can open it could read or forge the objects.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = ERROR_ACCESS_DENIED;
        *why = "the runtime folder " + dir + " is not a folder" + fix;
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        *error = ERROR_ACCESS_DENIED;
        *why = "the runtime folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")" + fix;
        return {};
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = ERROR_ACCESS_DENIED;
        *why = "the runtime folder " + dir + " is open to other users (mode " + mode + ")" + fix;
        return {};
    }
    return dir;
}

}  // namespace

std::string runtimeDirectory(LONG* error) {
    std::string why;
    std::string dir = checkRuntimeDirectory(error, &why);
    if (dir.empty()) {
        // Said once per process: every named object of the process fails the same way.
        static std::atomic<bool> told {false};
        if (!told.exchange(true)) std::fprintf(stderr, "rig: no shared objects: %s\n", why.c_str());
    }
    return dir;
}

std::string runtimeDirectoryProblem() {
    LONG error = ERROR_SUCCESS;
    std::string why;
    checkRuntimeDirectory(&error, &why);
    return why;
}

std::shared_ptr<SharedObject> SharedObject::open(Kind kind, const char* name, std::size_t payloadSize, bool create,
                                                 const std::function<void(void* payload)>& init, bool* created,
                                                 LONG* error) {
    *created = false;
    std::shared_ptr<SharedObject> obj(new SharedObject);
    const bool named = name && *name;

    if (!named) {
        // A private object: anonymous memory, nobody else can name it.
        obj->fd_ = ::memfd_create("rig-object", MFD_CLOEXEC);
        if (obj->fd_ < 0 || !reserve(obj->fd_, kPayloadOffset + payloadSize)) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
    } else {
        const std::string encoded = encodeName(name);
        if (encoded.size() > kMaxEncodedName) {
            *error = ERROR_FILENAME_EXCED_RANGE;
            return nullptr;
        }
        const std::string dir = runtimeDirectory(error);
        if (dir.empty()) return nullptr;
        obj->path_ = dir + "/" + kindPrefix(kind) + encoded;

        for (;;) {
            const int fd = ::open(obj->path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
            if (fd < 0) {
                *error = errorFromErrno(errno);
                return nullptr;
            }
            obj->fd_ = fd;
            if (!lockByte(fd, 0, F_WRLCK, true)) {
                *error = ERROR_ACCESS_DENIED;
                obj->path_.clear();
                return nullptr;
            }
            // The file may have been removed by its last holder while we waited: then
            // start over with whatever the name means now.
            struct stat mine {}, current {};
            if (::fstat(fd, &mine) != 0 || ::lstat(obj->path_.c_str(), &current) != 0 || mine.st_ino != current.st_ino ||
                mine.st_dev != current.st_dev) {
                ::close(fd);
                obj->fd_ = -1;
                continue;
            }
            if (mine.st_uid != ::geteuid()) {
                *error = ERROR_ACCESS_DENIED;
                obj->path_.clear();  // not ours to remove
                return nullptr;      // the destructor closes fd and so drops the lock
            }
            const bool abandoned = lockByte(fd, 1, F_WRLCK, false);
            if (abandoned) {
                if (!create) {
                    // Every holder is gone: the object no longer exists.
                    ::unlink(obj->path_.c_str());
                    obj->path_.clear();
                    *error = ERROR_FILE_NOT_FOUND;
                    return nullptr;
                }
                if (::ftruncate(fd, 0) != 0 || !reserve(fd, kPayloadOffset + payloadSize)) {
                    *error = ERROR_NOT_ENOUGH_MEMORY;
                    ::unlink(obj->path_.c_str());
                    obj->path_.clear();
                    return nullptr;
                }
                *created = true;
            } else {
                Header h {};
                if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.magic != kMagic ||
                    h.kind != static_cast<std::uint32_t>(kind) ||
                    static_cast<std::uint64_t>(mine.st_size) < kPayloadOffset + h.payloadSize) {
                    *error = ERROR_INVALID_HANDLE;
                    obj->path_.clear();  // not ours to remove
                    return nullptr;
                }
                payloadSize = h.payloadSize;
            }
            break;
        }
    }

    struct stat st {};
    ::fstat(obj->fd_, &st);
    obj->identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    obj->mappedSize_ = kPayloadOffset + payloadSize;
    void* base = ::mmap(nullptr, obj->mappedSize_, PROT_READ | PROT_WRITE, MAP_SHARED, obj->fd_, 0);
    if (base == MAP_FAILED) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        if (*created) ::unlink(obj->path_.c_str());
        obj->path_.clear();
        return nullptr;
    }
    obj->base_ = base;
    obj->payload_ = static_cast<char*>(base) + kPayloadOffset;
    obj->payloadSize_ = payloadSize;

    if (*created || !named) {
        *created = true;
        if (init) init(obj->payload_);
        // The header goes in last: a file with a header is a finished object.
        auto* h = static_cast<Header*>(base);
        h->kind = static_cast<std::uint32_t>(kind);
        h->payloadSize = payloadSize;
        h->magic = kMagic;
    }
    if (named) {
        // From here on this handle holds the object (the write lock becomes a read
        // lock atomically), and others may open it.
        lockByte(obj->fd_, 1, F_RDLCK, true);
        lockByte(obj->fd_, 0, F_UNLCK, false);
    }
    return obj;
}

SharedObject::~SharedObject() {
    if (keep_) return;
    if (base_) ::munmap(base_, mappedSize_);
    if (fd_ < 0) return;
    if (!path_.empty() && lockByte(fd_, 0, F_WRLCK, true)) {
        if (lockByte(fd_, 1, F_WRLCK, false)) ::unlink(path_.c_str());
    }
    ::close(fd_);  // drops every lock of this handle
}

void SharedObject::forgetInChild() {
    keep_ = true;
    if (fd_ >= 0) ::close(fd_);  // the parent's open description keeps its locks
    fd_ = -1;
}

void* SharedObject::mapView(std::size_t offset, std::size_t length, bool writable) const {
    void* p = ::mmap(nullptr, pageRound(length), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_,
                     static_cast<off_t>(kPayloadOffset + offset));
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace rig::kernel
