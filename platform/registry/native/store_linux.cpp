// Hive files on Linux: a folder of the user's (mode 0700), one file per hive (0600),
// a lock file per hive taken with flock, changes written to a temporary file in the
// same folder, flushed, and renamed over the hive.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/registry/store.h"
#include "platform/win/errors.h"

namespace rig::registry {

namespace {

constexpr std::size_t kMaxHiveBytes = 64u << 20;

const char* hiveFileName(Hive hive) {
    return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER.hive" : "HKEY_LOCAL_MACHINE.hive";
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool makeDirectories(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void reportCorrupt(const std::string& path, const std::string& why) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (reported.insert(path).second)
        std::fprintf(stderr, "registry: the hive file %s is damaged (%s); it is left untouched\n", path.c_str(),
                     why.c_str());
}

// Reads and parses the hive file; ERROR_SUCCESS with an empty root when it is missing.
LONG readHiveFile(const std::string& path, Key& root) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            root = Key{};
            return ERROR_SUCCESS;
        }
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERROR_READ_FAULT;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxHiveBytes) {
            reportCorrupt(path, "larger than any hive this system writes");
            return ERROR_BADDB;
        }
    }
    std::string why;
    auto parsed = parse(text, &why);
    if (!parsed) {
        reportCorrupt(path, why);
        return ERROR_BADDB;
    }
    root = std::move(*parsed);
    return ERROR_SUCCESS;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Removes temporary files left by a writer that died mid-write. Runs under the
// exclusive lock, so no live writer owns one.
void removeStaleTemporaries(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

LONG replaceHiveFile(const std::string& dir, Hive hive, const Key& root) {
    const std::string path = dir + "/" + hiveFileName(hive);
    const std::string tmpPrefix = std::string(".") + hiveFileName(hive) + ".tmp.";
    removeStaleTemporaries(dir, tmpPrefix);
    std::string tmp = dir + "/" + tmpPrefix + "XXXXXX";
    // A hive larger than a reader accepts would read back as damaged and refuse every
    // later call: such a change is refused instead, and the hive stays as it was.
    const std::string text = serialize(root);
    if (text.size() > kMaxHiveBytes) return ERROR_OUTOFMEMORY;
    Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (f.fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
    ::fchmod(f.fd, 0600);
    if (!writeAll(f.fd, text) || ::fsync(f.fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return ERROR_WRITE_FAULT;
    }
    // The rename itself must reach the disk before the change counts as made.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.fd >= 0) ::fsync(dirFd.fd);
    return ERROR_SUCCESS;
}

}  // namespace

std::string hiveDirectory() {
    if (const char* dir = std::getenv("RIG_REGISTRY_DIR"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
        return std::string(xdg) + "/liveloop-rig/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home + "/.config/liveloop-rig/registry";
}

std::string hivePath(Hive hive) { return hiveDirectory() + "/" + hiveFileName(hive); }

std::string makeHiveDirectory() {
    std::string dir = hiveDirectory();
    return makeDirectories(dir) ? dir : std::string();
}

LONG loadHive(Hive hive, Key& root) { return readHiveFile(hivePath(hive), root); }

LONG updateHive(Hive hive, const std::function<LONG(Key& root, bool& changed)>& change) {
    const std::string dir = hiveDirectory();
    if (!makeDirectories(dir)) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
    const std::string lockPath = dir + "/." + hiveFileName(hive) + ".lock";
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
    while (::flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return ERROR_WRITE_FAULT;
    }
    // The lock is dropped when the descriptor closes, also if this process dies.
    Key root;
    if (LONG rc = readHiveFile(dir + "/" + hiveFileName(hive), root); rc != ERROR_SUCCESS) return rc;
    bool changed = false;
    if (LONG rc = change(root, changed); rc != ERROR_SUCCESS || !changed) return rc;
    return replaceHiveFile(dir, hive, root);
}

}  // namespace rig::registry
