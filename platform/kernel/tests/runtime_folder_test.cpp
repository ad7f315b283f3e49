// Where the named objects live when no folder is given: the user's own runtime folder
// ($XDG_RUNTIME_DIR) first, a folder in /dev/shm only as a fallback, and never a folder
// someone else made, a link, or one others can open.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/kernel/shared_object.h"
#include "platform/kernel/tests/kernel_fixture.h"

namespace {

namespace fs = std::filesystem;

class RuntimeFolderTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ::unsetenv("RIG_RUNTIME_DIR");
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        KernelTest::TearDown();
    }
    std::string ours() const { return dir_ + "/liveloop-rig"; }
};

TEST_F(RuntimeFolderTest, ObjectsGoToAPrivateFolderInTheUsersRuntimeFolder) {
    LONG error = 0;
    EXPECT_EQ(rig::kernel::runtimeDirectory(&error), ours());
    struct stat st {};
    ASSERT_EQ(::lstat(ours().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "runtime folder probe");
    ASSERT_NE(event, nullptr) << GetLastError();
    EXPECT_FALSE(fs::is_empty(ours())) << "the event's file is in the folder";
    CloseHandle(event);
    EXPECT_EQ(rig::kernel::runtimeDirectoryProblem(), "");
}

// What another user (or a mistake) may have left where our folder goes.
struct Planted {
    const char* name;
    bool (*plant)(const std::string& path, const std::string& elsewhere);
    const char* reason;  // part of the refusal
};

bool plantLink(const std::string& path, const std::string& elsewhere) {
    return ::mkdir(elsewhere.c_str(), 0700) == 0 && ::symlink(elsewhere.c_str(), path.c_str()) == 0;
}
bool plantOpenFolder(const std::string& path, const std::string&) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0777) == 0;
}
bool plantForeignFolder(const std::string& path, const std::string&) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
}

const Planted kPlanted[] = {
    {"link", plantLink, "is not a folder"},
    {"open_to_all", plantOpenFolder, "is open to other users"},
    {"another_users", plantForeignFolder, "belongs to another user"},
};

class RuntimeFolderPlanted : public RuntimeFolderTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(RuntimeFolderPlanted, IsRefusedInTheUsersRuntimeFolder) {
    const Planted& p = GetParam();
    if (!p.plant(ours(), dir_ + "/elsewhere")) GTEST_SKIP() << "cannot plant it here: " << std::strerror(errno);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "planted"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    const std::string why = rig::kernel::runtimeDirectoryProblem();
    EXPECT_NE(why.find(ours()), std::string::npos) << why;
    EXPECT_NE(why.find(p.reason), std::string::npos) << why;
    EXPECT_TRUE(!fs::exists(dir_ + "/elsewhere") || fs::is_empty(dir_ + "/elsewhere"))
        << "nothing was made where the link points";
}

// The same checks guard the shared fallback. Each case runs in a child with a fresh
// /dev/shm of its own (a private mount namespace), so the real one is never touched.
TEST_P(RuntimeFolderPlanted, IsRefusedInTheSharedFallbackFolder) {
    const Planted& p = GetParam();
    const std::string elsewhere = dir_ + "/elsewhere";
    const pid_t child = spawn([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0)
            return 77;
        ::unsetenv("XDG_RUNTIME_DIR");
        const std::string shared = "/dev/shm/liveloop-rig-" + std::to_string(::geteuid());
        if (!p.plant(shared, elsewhere)) return 78;
        if (CreateEventA(nullptr, FALSE, FALSE, "planted") != nullptr) return 1;
        if (GetLastError() != static_cast<DWORD>(ERROR_ACCESS_DENIED)) return 2;
        if (rig::kernel::runtimeDirectoryProblem().find(p.reason) == std::string::npos) return 3;
        return 0;
    });
    const int status = waitExit(child);
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    if (status == 78) GTEST_SKIP() << "cannot plant it here";
    EXPECT_EQ(status, 0) << "1: the event was made; 2: another error; 3: the reason is not given";
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeFolderPlanted, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// Another user who makes /dev/shm/liveloop-rig-<uid> first (open to all, as theirs) no
// longer stops the user's programs: they use their own runtime folder. Without one they
// fall back to the shared folder, where the planted folder is refused as before.
TEST_F(RuntimeFolderTest, AFolderAnotherUserMadeInDevShmFirstDoesNotStopUs) {
    const pid_t child = spawn([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0)
            return 77;
        const std::string shared = "/dev/shm/liveloop-rig-" + std::to_string(::geteuid());
        if (::mkdir(shared.c_str(), 0700) != 0 || ::chmod(shared.c_str(), 0777) != 0) return 78;
        if (::geteuid() == 0 && ::chown(shared.c_str(), 65534, 65534) != 0) return 78;
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "victim");
        if (!event) return 1;
        CloseHandle(event);
        // A runtime folder that is not an absolute path is not one (and falls back).
        ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
        LONG error = 0;
        if (!rig::kernel::runtimeDirectory(&error).empty()) return 2;
        ::unsetenv("XDG_RUNTIME_DIR");
        if (CreateEventA(nullptr, FALSE, FALSE, "victim") != nullptr) return 3;
        return 0;
    });
    const int status = waitExit(child);
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    if (status == 78) GTEST_SKIP() << "cannot plant the folder here";
    EXPECT_EQ(status, 0) << "1: refused with a runtime folder of our own; 2: a relative runtime folder was used; "
                            "3: the planted shared folder was used";
}

}  // namespace
