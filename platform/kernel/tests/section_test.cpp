// Named shared sections: zero-filled, shared between processes, read-only views that
// really are read-only, sizes fixed at creation, and creation with an initialiser
// that no opener can overtake.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/kernel/tests/kernel_fixture.h"

namespace {

TEST_F(KernelTest, SectionIsZeroFilledAndSharedBetweenProcesses) {
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "TandixMemMap 0");
    ASSERT_TRUE(s);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    auto* data = static_cast<unsigned char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
    ASSERT_TRUE(data);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 4096, 0u);
    EXPECT_EQ(std::vector<unsigned char>(data, data + 8192), std::vector<unsigned char>(8192, 0));

    for (int i = 0; i < 8192; ++i) data[i] = static_cast<unsigned char>(i * 7);
    const pid_t reader = spawn([] {
        HANDLE mine = OpenFileMappingA(FILE_MAP_READ, FALSE, "TandixMemMap 0");
        auto* view = static_cast<const unsigned char*>(MapViewOfFile(mine, FILE_MAP_READ, 0, 0, 8192));
        if (!view) return 1;
        for (int i = 0; i < 8192; ++i)
            if (view[i] != static_cast<unsigned char>(i * 7)) return 2;
        // And a writer's change shows in the other process's view.
        HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "TandixMemMap 0");
        if (GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) return 3;
        auto* w = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_WRITE, 0, 0, 0));
        if (!w) return 4;
        w[8191] = 0xEE;
        return view[8191] == 0xEE ? 0 : 5;
    });
    EXPECT_EQ(waitExit(reader), 0);
    EXPECT_EQ(data[8191], 0xEE);
    EXPECT_TRUE(UnmapViewOfFile(data));
    EXPECT_FALSE(UnmapViewOfFile(data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    CloseHandle(s);
}

TEST_F(KernelTest, ReadOnlyViewCannotBeWritten) {
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "ro view");
    auto* view = static_cast<unsigned char*>(MapViewOfFile(s, FILE_MAP_READ, 0, 0, 0));
    ASSERT_TRUE(view);
    // The system's own copy into the view is refused (a store would fault the same way).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_EQ(::read(fds[0], view, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(view[0], 0);
    UnmapViewOfFile(view);
    CloseHandle(s);

    // A section made read-only gives no writable views at all.
    HANDLE ro = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, "ro section");
    ASSERT_TRUE(ro);
    EXPECT_FALSE(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0));
    CloseHandle(ro);
}

TEST_F(KernelTest, SectionKeepsItsCreatedSizeAndRefusesViewsBeyondIt) {
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10000, "sized");
    HANDLE bigger = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 50000, "sized");
    ASSERT_TRUE(s && bigger);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    const struct {
        DWORD offset;
        SIZE_T bytes;
        bool ok;
    } cases[] = {
        {0, 0, true},          {0, 10000, true}, {4096, 5904, true}, {8192, 0, true},
        {0, 10001, false},     {100, 10, false}, {12288, 1, false},  {4096, 6000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.bytes));
        void* v = MapViewOfFile(bigger, FILE_MAP_READ, 0, c.offset, c.bytes);
        EXPECT_EQ(v != nullptr, c.ok);
        if (v) UnmapViewOfFile(v);
    }
    // A section needs a size and memory behind it.
    EXPECT_FALSE(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "no size"));
    EXPECT_FALSE(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 16, "file"));
    EXPECT_FALSE(OpenFileMappingA(FILE_MAP_READ, FALSE, "never made"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(s);
    CloseHandle(bigger);
}

TEST_F(KernelTest, ViewKeepsTheSectionAliveAfterItsHandleCloses) {
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "kept");
    auto* view = static_cast<unsigned char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    view[5] = 42;
    CloseHandle(s);
    HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, "kept");
    ASSERT_TRUE(again);
    auto* second = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(second[5], 42);
    UnmapViewOfFile(second);
    CloseHandle(again);
    UnmapViewOfFile(view);
    EXPECT_FALSE(OpenFileMappingA(FILE_MAP_READ, FALSE, "kept"));
}

struct Block {
    DWORD magic;
    DWORD initialisations;
    int settings[6];
};

void initBlock(void* data, DWORD size, void* context) {
    if (size < sizeof(Block)) return;
    // Slow on purpose: an opener that could see the block before this ends would.
    ::usleep(50000);
    auto* b = static_cast<Block*>(data);
    for (int& s : b->settings) s = -1;
    b->initialisations += 1;
    b->magic = *static_cast<DWORD*>(context);
}

TEST_F(KernelTest, InitialisedSectionIsSeenOnlyFinishedByEveryProcess) {
    constexpr int kProcesses = 5;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; ++p) {
        kids.push_back(spawn([] {
            DWORD magic = 0x7A4E4454;
            HANDLE s = CreateSharedSectionA("shared block", sizeof(Block), initBlock, &magic);
            auto* b = static_cast<Block*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            if (!b) return 1;
            if (b->magic != magic || b->settings[5] != -1) return 2;
            ::usleep(100000);  // hold it while the others open it
            return b->initialisations == 1 ? 0 : 3;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(waitExit(k), 0);
}

// Memory the objects' folder cannot hold makes the creation fail, instead of a bus
// error at the first touch of a page. The child mounts a 64 KB folder in a mount
// namespace of its own; where the system allows no such thing the test is skipped.
TEST_F(KernelTest, SectionTheFolderCannotHoldIsRefusedAtCreation) {
    const std::string tiny = dir_ + "/tiny";
    ASSERT_EQ(::mkdir(tiny.c_str(), 0700), 0);
    const pid_t child = spawn([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return 77;
        ::setenv("RIG_RUNTIME_DIR", tiny.c_str(), 1);
        HANDLE big = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1u << 20, "too big");
        if (big || GetLastError() != static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) return 1;
        HANDLE fits = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "fits");
        void* view = fits ? MapViewOfFile(fits, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
        if (!view) return 2;
        std::memset(view, 0x5A, 8192);
        return 0;
    });
    const int status = waitExit(child);
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "1: the oversized section was made; 2: the small one failed; 135: bus error";
}

}  // namespace
