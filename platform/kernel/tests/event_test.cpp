// Named events: auto and manual reset, initial state only at creation, timed waits,
// lifetime, and use from several processes, including processes killed mid-use.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/kernel/tests/kernel_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two sets before one wait still release only one zero-timeout wait, and ResetEvent clears a
// pending set before anyone takes it. ERROR_SUCCESS right after creating means the name was new;
// an existing name gives ERROR_ALREADY_EXISTS instead.
TEST_F(KernelTest, AutoResetEventReleasesOneWaitPerSet) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "TandixEvent 0.0");
    ASSERT_TRUE(e);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));  // sets do not add up
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(KernelTest, ManualResetEventStaysSetUntilReset) {
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, "manual");
    ASSERT_TRUE(e);
    // Initial state TRUE with manual reset: each zero-timeout wait succeeds without clearing it,
    // so only ResetEvent brings the timeout.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

// The second CreateEventA opens the existing event and its initial state is ignored. In case
// {FALSE, TRUE}, b's first wait times out despite passing TRUE. Both handles close in each pass,
// so the second pass must create the name afresh.
TEST_F(KernelTest, InitialStateAppliesOnlyAtCreation) {
    const struct {
        BOOL first, second;
    } cases[] = {{TRUE, FALSE}, {FALSE, TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        HANDLE a = CreateEventA(nullptr, FALSE, c.first, "TandixNotify 1.2");
        ASSERT_TRUE(a);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        HANDLE b = CreateEventA(nullptr, FALSE, c.second, "TandixNotify 1.2");
        ASSERT_TRUE(b);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // When c.first is TRUE, this wait takes the set state, so the set through a below is all
        // that makes the next wait succeed.
        EXPECT_EQ(WaitForSingleObject(b, 0), c.first ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // Two handles, one event: a set through one is taken through the other.
        SetEvent(a);
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        CloseHandle(a);
        CloseHandle(b);
    }
}

TEST_F(KernelTest, EventIsGoneOnceTheLastHandleCloses) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "gone");
    HANDLE b = OpenEventA(EVENT_ALL_ACCESS, FALSE, "gone");
    ASSERT_TRUE(b);
    SetEvent(a);
    // Closing a leaves b as the only holder, so the set made through a must survive it.
    CloseHandle(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // still there through b
    SetEvent(b);
    CloseHandle(b);
    // The last close removes the object, so opening without create fails rather than finding the
    // old file.
    EXPECT_FALSE(OpenEventA(EVENT_ALL_ACCESS, FALSE, "gone"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A new event of that name starts from its own initial state, not the old one's.
    HANDLE c = CreateEventA(nullptr, FALSE, FALSE, "gone");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
    CloseHandle(c);
    // No file of the removed objects may remain in the folder; "gone" was closed twice and "c"
    // once.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(KernelTest, TimedWaitTimesOutAfterItsTimeAndWakesOnSet) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "timed");
    auto start = Clock::now();
    // The wait may not return early: at least the full 60 ms must pass.
    EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));

    // The setter opens its own handle with only EVENT_MODIFY_STATE and sets after 20 ms. The 10 s
    // bound only matters if the wake is lost.
    std::thread setter([] {
        HANDLE mine = OpenEventA(EVENT_MODIFY_STATE, FALSE, "timed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(mine);
        CloseHandle(mine);
    });
    EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(e);
}

TEST_F(KernelTest, EventsHandOverBetweenProcessesInOrder) {
    // Ping-pong through two auto-reset events: every set is seen exactly once.
    constexpr int kRounds = 300;
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "ping");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "pong");
    HANDLE sec = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "counter");
    auto* counter = static_cast<volatile DWORD*>(MapViewOfFile(sec, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(ping && pong && counter);

    // The child's exit code names the step that failed: 1 opening, 2 a ping not arriving in time,
    // 3 a counter out of step.
    const pid_t child = spawn([] {
        HANDLE pi = OpenEventA(SYNCHRONIZE, FALSE, "ping");
        HANDLE po = OpenEventA(EVENT_MODIFY_STATE, FALSE, "pong");
        HANDLE s = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "counter");
        auto* n = static_cast<volatile DWORD*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!pi || !po || !n) return 1;
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(pi, 5000) != WAIT_OBJECT_0) return 2;
            if (*n != static_cast<DWORD>(2 * i + 1)) return 3;
            *n = *n + 1;
            SetEvent(po);
        }
        return 0;
    });
    for (int i = 0; i < kRounds; ++i) {
        *counter = *counter + 1;
        SetEvent(ping);
        ASSERT_EQ(WaitForSingleObject(pong, 5000), WAIT_OBJECT_0) << "round " << i;
        ASSERT_EQ(*counter, static_cast<DWORD>(2 * i + 2));
    }
    EXPECT_EQ(waitExit(child), 0);
    UnmapViewOfFile(const_cast<DWORD*>(counter));
    CloseHandle(sec);
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST_F(KernelTest, WaiterKilledWhileWaitingTakesNothingWithIt) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "killed waiter");
    // Manual reset, so a single set by whichever child opens first is enough to end the parent's
    // wait below.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "ready");
    std::vector<pid_t> victims;
    for (int i = 0; i < 3; ++i) {
        victims.push_back(spawn([] {
            HANDLE mine = OpenEventA(SYNCHRONIZE, FALSE, "killed waiter");
            HANDLE r = OpenEventA(EVENT_MODIFY_STATE, FALSE, "ready");
            SetEvent(r);
            WaitForSingleObject(mine, INFINITE);
            return 0;
        }));
    }
    ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
    ::usleep(20000);  // let them fall asleep in the wait
    for (pid_t v : victims) killAndReap(v);

    // A live waiter in another process still gets the next set.
    const pid_t live = spawn([] {
        HANDLE mine = OpenEventA(SYNCHRONIZE, FALSE, "killed waiter");
        return WaitForSingleObject(mine, 5000) == WAIT_OBJECT_0 ? 0 : 1;
    });
    ::usleep(20000);
    SetEvent(e);
    EXPECT_EQ(waitExit(live), 0);
    // The live waiter took the set, so nothing is left set; the next set is then taken here as
    // usual.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(ready);
    CloseHandle(e);
}

TEST_F(KernelTest, SleeperWakesWhenTheSetterIsKilledBetweenTheSetAndTheWake) {
    // A setter killed right after it marked the event set, before it woke anyone,
    // leaves exactly this: the state word set and no wake-up. Here the word is set
    // through the object's file by hand, as that setter would have left it.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "killed-setter");
    HANDLE asleep = CreateEventA(nullptr, TRUE, FALSE, "sleeper-up");
    const pid_t sleeper = spawn([] {
        HANDLE mine = OpenEventA(SYNCHRONIZE, FALSE, "killed-setter");
        HANDLE up = OpenEventA(EVENT_MODIFY_STATE, FALSE, "sleeper-up");
        if (!mine || !up) return 1;
        SetEvent(up);
        return WaitForSingleObject(mine, INFINITE) == WAIT_OBJECT_0 ? 0 : 2;
    });
    ASSERT_EQ(WaitForSingleObject(asleep, 5000), WAIT_OBJECT_0);
    ::usleep(50000);  // let it fall asleep in the wait

    // The file name is the "event." prefix plus the encoded name, whose letters and '-' are kept
    // unchanged.
    const int fd = ::open((dir_ + "/event.killed-setter").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Eight kilobytes cover the 4096-byte header page and the first payload page; the payload
    // starts at kPayloadOffset 4096.
    void* page = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(page, MAP_FAILED);
    reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<char*>(page) + 4096)->store(1);
    ::munmap(page, 8192);
    ::close(fd);

    // The sleeper must notice the set event by itself; it gets a few seconds.
    int status = -1;
    // Polls the sleeper 500 times, 10 ms apart, about 5 s in all. A child killed by a signal
    // reports 128 plus the signal number, so it never looks like success.
    for (int i = 0; i < 500 && status < 0; ++i) {
        int raw = 0;
        if (::waitpid(sleeper, &raw, WNOHANG) == sleeper)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        else
            ::usleep(10000);
    }
    if (status < 0) killAndReap(sleeper);
    EXPECT_EQ(status, 0) << "the sleeper slept on while the event was set";
    // The woken sleeper must also have taken the set, as an auto-reset wait does.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "the sleeper took the set";
    CloseHandle(asleep);
    CloseHandle(e);
}

TEST_F(KernelTest, ProcessesKilledAtRandomInstantsNeverWedgeAnEvent) {
    // Children hammer one event (set, wait, set ...) and are killed wherever they are.
    HANDLE e = CreateEventA(nullptr, FALSE, TRUE, "hammered");
    // Each round kills the children 0.7 ms later than the one before, from 2.0 ms up to 8.3 ms in
    // round 9. This lands at different points in their set and wait loop.
    for (int round = 0; round < 10; ++round) {
        std::vector<pid_t> kids;
        for (int i = 0; i < 2; ++i) {
            kids.push_back(spawn([] {
                HANDLE mine = OpenEventA(EVENT_ALL_ACCESS, FALSE, "hammered");
                for (;;) {
                    WaitForSingleObject(mine, 1);
                    SetEvent(mine);
                }
                return 0;
            }));
        }
        ::usleep(2000 + round * 700);
        for (pid_t k : kids) killAndReap(k);
        // Whatever state it was left in, it still works as an event.
        ResetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        SetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
        // Leaves the event set, as it was created, so the next round's children start from the
        // same state.
        SetEvent(e);
    }
    CloseHandle(e);
}

TEST_F(KernelTest, ObjectOfAKilledLastHolderIsStartedAfresh) {
    HANDLE up = CreateEventA(nullptr, TRUE, FALSE, "child up");
    const pid_t child = spawn([] {
        // The child is the only holder and leaves the event unset. Its death leaves a file whose
        // holders are all gone.
        HANDLE mine = CreateEventA(nullptr, FALSE, TRUE, "TandixNotify 7.0");
        HANDLE u = OpenEventA(EVENT_MODIFY_STATE, FALSE, "child up");
        if (!mine || !u) return 1;
        WaitForSingleObject(mine, 0);  // takes the set state with it
        SetEvent(u);
        for (;;) ::pause();
    });
    ASSERT_EQ(WaitForSingleObject(up, 5000), WAIT_OBJECT_0);
    killAndReap(child);
    // Opening without create finds the file abandoned, removes it and answers not found.
    EXPECT_FALSE(OpenEventA(SYNCHRONIZE, FALSE, "TandixNotify 7.0"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The new object takes its own initial TRUE, not the unset state the killed child left behind.
    HANDLE fresh = CreateEventA(nullptr, FALSE, TRUE, "TandixNotify 7.0");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
    CloseHandle(fresh);
    CloseHandle(up);
}

TEST_F(KernelTest, ObjectsArePrivateToTheUserAndStayInTheirFolder) {
    // Slashes, backslash and space are written as %XX, so every path part of this name stays
    // inside one file name.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "../../escape/..\\x");
    ASSERT_TRUE(e);
    // Every object file must be 0600, owned by this user, and sit directly in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(entry.path().parent_path(), std::filesystem::path(dir_));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "escape"));
    CloseHandle(e);

    // A folder that others may open is refused rather than used.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_FALSE(CreateEventA(nullptr, FALSE, FALSE, "open folder"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

    // 300 plain letters encode to 300 characters, over the 200-character limit, so creation fails
    // before any file is made.
    EXPECT_FALSE(CreateEventA(nullptr, FALSE, FALSE, std::string(300, 'n').c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(KernelTest, PrivateEventsHaveNoName) {
    // A null or an empty name gives a private object. Each keeps its own initial state, and
    // neither leaves a file in the folder.
    HANDLE a = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, "");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
