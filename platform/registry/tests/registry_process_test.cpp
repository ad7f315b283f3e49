// Several processes (or threads) writing one hive at once: no write is lost or torn,
// readers never see a half-written hive, and a writer killed mid-write leaves a
// readable hive.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry/tests/registry_fixture.h"

namespace {

// Runs body in a child process; the child's exit status is body's result.
pid_t spawn(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RegistryTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
    constexpr int kProcesses = 6, kWrites = 25;
    HKEY k = create("Software\\Race");
    RegCloseKey(k);

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(spawn([p] {
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, "software\\race", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 1;
            for (int i = 0; i < kWrites; ++i) {
                const std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
                const DWORD v = static_cast<DWORD>(p * 1000 + i);
                if (setDword(key, name.c_str(), v) != ERROR_SUCCESS) return 2;
                // Every process also rewrites one shared value; the last write wins whole.
                if (setDword(key, "shared", v) != ERROR_SUCCESS) return 3;
            }
            return RegCloseKey(key) == ERROR_SUCCESS ? 0 : 4;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(waitExit(c), 0);

    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_READ, &k), ERROR_SUCCESS);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
            EXPECT_EQ(getDword(k, name.c_str()), static_cast<DWORD>(p * 1000 + i)) << name;
        }
    const DWORD shared = getDword(k, "shared");
    EXPECT_EQ(shared % 1000, static_cast<DWORD>(kWrites - 1));
    RegCloseKey(k);
}

TEST_F(RegistryTest, ReadersNeverSeeAHalfWrittenValueOrHive) {
    // A writer alternates a large value between two whole patterns; readers in other
    // processes must only ever see one pattern or the other.
    HKEY k = create("Big");
    std::vector<BYTE> a(64 * 1024, 0xAA), b(96 * 1024, 0x55);
    ASSERT_EQ(RegSetValueExA(k, "blob", 0, REG_BINARY, a.data(), static_cast<DWORD>(a.size())), ERROR_SUCCESS);

    const pid_t writer = spawn([&] {
        for (int i = 0; i < 40; ++i) {
            const auto& v = (i % 2) ? a : b;
            if (RegSetValueExA(k, "blob", 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size())) != ERROR_SUCCESS)
                return 1;
        }
        return 0;
    });
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; ++r) {
        readers.push_back(spawn([&] {
            std::vector<BYTE> buf(128 * 1024);
            for (int i = 0; i < 60; ++i) {
                DWORD size = static_cast<DWORD>(buf.size()), type = 0;
                if (RegQueryValueExA(k, "blob", nullptr, &type, buf.data(), &size) != ERROR_SUCCESS) return 1;
                const BYTE first = buf[0];
                const std::size_t expected = first == 0xAA ? a.size() : b.size();
                if (type != REG_BINARY || size != expected || (first != 0xAA && first != 0x55)) return 2;
                for (DWORD j = 0; j < size; ++j)
                    if (buf[j] != first) return 3;
            }
            return 0;
        }));
    }
    EXPECT_EQ(waitExit(writer), 0);
    for (pid_t r : readers) EXPECT_EQ(waitExit(r), 0);
    RegCloseKey(k);
}

TEST_F(RegistryTest, WriterKilledMidWriteLeavesAReadableHive) {
    HKEY k = create("Crash");
    ASSERT_EQ(setDword(k, "before", 1), ERROR_SUCCESS);
    std::vector<BYTE> big(256 * 1024, 0x11);
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const pid_t writer = spawn([&] {
        ::close(pipeFd[0]);
        for (DWORD i = 0;; ++i) {
            big[0] = static_cast<BYTE>(i);
            RegSetValueExA(k, "blob", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size()));
            if (i == 3) (void)!::write(pipeFd[1], "x", 1);
        }
        return 0;
    });
    ::close(pipeFd[1]);
    char c;
    ASSERT_EQ(::read(pipeFd[0], &c, 1), 1);
    ::close(pipeFd[0]);
    ::usleep(3000);
    ::kill(writer, SIGKILL);
    EXPECT_EQ(waitExit(writer), 128 + SIGKILL);

    // Whatever instant the writer died at, the hive is whole and the lock is free.
    EXPECT_EQ(getDword(k, "before"), 1u);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "blob", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, big.size());
    EXPECT_EQ(setDword(k, "after", 2), ERROR_SUCCESS);
    EXPECT_EQ(getDword(k, "after"), 2u);
    // A temporary file the writer may have left is gone after the next write.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    RegCloseKey(k);
}

}  // namespace

namespace {

TEST_F(RegistryTest, ConcurrentWritersOnThreadsOfOneProcessLoseNothing) {
    constexpr int kThreads = 4, kWrites = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread works through handles of its own, opened and closed as it goes.
            for (int i = 0; i < kWrites; ++i) {
                HKEY key = nullptr;
                ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, &key, nullptr),
                          ERROR_SUCCESS);
                const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
                EXPECT_EQ(setDword(key, name.c_str(), static_cast<DWORD>(t * 100 + i)), ERROR_SUCCESS);
                EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            }
        });
    }
    for (auto& th : threads) th.join();
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, KEY_READ, &k), ERROR_SUCCESS);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
            EXPECT_EQ(getDword(k, name.c_str()), static_cast<DWORD>(t * 100 + i)) << name;
        }
    RegCloseKey(k);
}

}  // namespace
