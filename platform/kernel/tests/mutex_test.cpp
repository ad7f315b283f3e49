// Named mutexes: ownership, recursion, try and timed waits, exclusion between
// processes, and a holder that dies (killed or ending its thread) reported to the next
// owner as abandoned.
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/tests/kernel_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The creating thread takes the mutex twice with zero-timeout waits, so it owns it with a
// recursion count of two; each acquisition needs its own release.
TEST_F(KernelTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "TandixMutex 0");
    ASSERT_TRUE(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);

    // This check runs in a separate thread because ownership belongs to a thread. A wait from the
    // owning thread would only deepen the recursion, while this thread finds the mutex taken even
    // through its own handle.
    std::thread other([] {
        HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "TandixMutex 0");
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mine));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        CloseHandle(mine);
    });
    other.join();

    // Two releases match the two acquisitions. The third finds the count at zero and is refused
    // with the same error a non-owner gets.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    CloseHandle(m);
}

TEST_F(KernelTest, InitialOwnershipGoesOnlyToTheCreator) {
    HANDLE m = CreateMutexA(nullptr, TRUE, "owned");
    ASSERT_TRUE(m);
    std::thread other([] {
        // The name is already taken, so this call only opens the existing mutex: it reports
        // ERROR_ALREADY_EXISTS and grants no ownership, even though TRUE was asked for.
        HANDLE mine = CreateMutexA(nullptr, TRUE, "owned");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);  // the creator still owns it
        CloseHandle(mine);
    });
    other.join();
    // Initial ownership counts as one acquisition, so exactly one release succeeds.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(KernelTest, TimedWaitOnAHeldMutexTimesOutThenSucceedsAfterRelease) {
    // Two manual-reset events order the two processes. The child sets "held" once it owns the
    // mutex and waits for "let go" before releasing it, so the parent's waits meet a mutex that is
    // held elsewhere.
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "held");
    HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, "let go");
    const pid_t holder = spawn([] {
        HANDLE m = CreateMutexA(nullptr, FALSE, "TandixMutex 3");
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "held");
        HANDLE g = OpenEventA(SYNCHRONIZE, FALSE, "let go");
        if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 1;
        SetEvent(h);
        // The 10 second bound lets the child end on its own if the parent fails before setting the
        // event.
        WaitForSingleObject(g, 10000);
        return ReleaseMutex(m) ? 0 : 2;
    });
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
    HANDLE m = CreateMutexA(nullptr, FALSE, "TandixMutex 3");
    ASSERT_TRUE(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(m, 258), WAIT_TIMEOUT);
    // The elapsed time must reach 250 ms, a bound just under the requested timeout. An early
    // return is caught without demanding exact timing.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
    SetEvent(letGo);
    // The holder released the mutex normally before exiting, so this wait gets WAIT_OBJECT_0 and
    // not WAIT_ABANDONED.
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    // Exit status 0 means the child's ReleaseMutex succeeded, so it really owned the mutex the
    // whole time the parent waited.
    EXPECT_EQ(waitExit(holder), 0);
    CloseHandle(m);
    CloseHandle(held);
    CloseHandle(letGo);
}

TEST_F(KernelTest, MutexExcludesAcrossProcesses) {
    // Each process adds to a shared counter by a slow read-modify-write under the
    // mutex; without exclusion, additions would be lost.
    constexpr int kProcesses = 4, kAdds = 400;
    HANDLE m = CreateMutexA(nullptr, FALSE, "counter lock");
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "counter");
    // The counter is the first DWORD of a zero-filled named section, so every process starts from
    // 0. volatile makes each read and store go to memory.
    auto* counter = static_cast<volatile DWORD*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(m && counter);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; ++p) {
        kids.push_back(spawn([] {
            HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "counter lock");
            HANDLE sec = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "counter");
            auto* n = static_cast<volatile DWORD*>(MapViewOfFile(sec, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            if (!mine || !n) return 1;
            for (int i = 0; i < kAdds; ++i) {
                if (WaitForSingleObject(mine, 10000) != WAIT_OBJECT_0) return 2;
                const DWORD v = *n;
                // A yield on every 16th pass, between the read and the write, widens the window in
                // which another process could interleave if the lock did not exclude it.
                if (i % 16 == 0) sched_yield();
                *n = v + 1;
                if (!ReleaseMutex(mine)) return 3;
            }
            return 0;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(waitExit(k), 0);
    // 4 processes × 400 additions each must give exactly 1600; any lost update leaves the counter
    // lower.
    EXPECT_EQ(*counter, static_cast<DWORD>(kProcesses * kAdds));
    UnmapViewOfFile(const_cast<DWORD*>(counter));
    CloseHandle(s);
    CloseHandle(m);
}

TEST_F(KernelTest, HolderKilledWithSigkillPassesTheMutexOnAsAbandoned) {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "held");
    HANDLE m = CreateMutexA(nullptr, FALSE, "TandixMutex 5");
    ASSERT_TRUE(m && held);
    // The child takes the mutex and then sleeps in pause forever, so only the kill ends it, and it
    // never gets to release.
    const pid_t holder = spawn([] {
        HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "TandixMutex 5");
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "held");
        if (WaitForSingleObject(mine, 0) != WAIT_OBJECT_0) return 1;
        SetEvent(h);
        for (;;) ::pause();
    });
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);

    // A waiter already blocked when the holder dies is woken and told.
    DWORD blockedResult = WAIT_FAILED;
    std::thread waiter([&] {
        HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "TandixMutex 5");
        blockedResult = WaitForSingleObject(mine, 10000);
        if (blockedResult == WAIT_ABANDONED || blockedResult == WAIT_OBJECT_0) ReleaseMutex(mine);
        CloseHandle(mine);
    });
    ::usleep(30000);
    // The 30 ms sleep before this lets the waiter thread get blocked inside WaitForSingleObject,
    // so the test exercises waking a blocked waiter. killAndReap also checks that SIGKILL was what
    // ended the child.
    killAndReap(holder);
    waiter.join();
    // blockedResult is read only after join, so the main thread does not race the waiter thread
    // for it.
    EXPECT_EQ(blockedResult, WAIT_ABANDONED);

    // Only that owner is told; afterwards the mutex is an ordinary one again.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // The waiter has already released the abandoned mutex, so this try wait gets a plain
    // WAIT_OBJECT_0 and one release balances it.
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    CloseHandle(held);
}

TEST_F(KernelTest, KilledHolderIsReportedToATryWaitToo) {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "held");
    HANDLE m = CreateMutexA(nullptr, FALSE, "try after death");
    const pid_t holder = spawn([]() -> int {
        HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "try after death");
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "held");
        // Held twice (recursively): death abandons it however deep.
        WaitForSingleObject(mine, 0);
        WaitForSingleObject(mine, 0);
        SetEvent(h);
        for (;;) ::pause();
    });
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
    killAndReap(holder);
    // No waiter was blocked when the holder died, so the abandonment waits for the next acquirer,
    // even a zero-timeout one. The dead holder's depth of two is not passed on: the new owner
    // holds it once, so a single release succeeds and the second fails.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
    CloseHandle(held);
}

TEST_F(KernelTest, ThreadEndingWhileHoldingAbandonsTheMutex) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "thread holder");
    std::thread t([] {
        HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "thread holder");
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
        CloseHandle(mine);  // closing the handle does not release ownership
    });
    t.join();
    // The thread has ended without releasing, so another thread's wait acquires the mutex and is
    // told it was abandoned, although the process itself lives on.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST_F(KernelTest, ProcessesKilledAtRandomInstantsNeverPoisonAMutex) {
    // Children take and release the mutex as fast as they can and are killed wherever
    // they are; every time, the mutex is still to be had (perhaps abandoned).
    HANDLE m = CreateMutexA(nullptr, FALSE, "hammered mutex");
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "hammer counter");
    auto* counter = static_cast<volatile DWORD*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Counts the rounds in which a kill caught a child while it owned the mutex. It is recorded
    // but not asserted, because where each kill lands depends on timing.
    int abandoned = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<pid_t> kids;
        for (int i = 0; i < 2; ++i) {
            kids.push_back(spawn([] {
                HANDLE mine = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "hammered mutex");
                HANDLE sec = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "hammer counter");
                auto* n = static_cast<volatile DWORD*>(MapViewOfFile(sec, FILE_MAP_ALL_ACCESS, 0, 0, 0));
                for (;;) {
                    const DWORD r = WaitForSingleObject(mine, INFINITE);
                    // An abandoned result counts as success, so a surviving child carries on after
                    // its sibling dies while holding the mutex.
                    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return 1;
                    *n = *n + 1;
                    ReleaseMutex(mine);
                }
                return 0;
            }));
        }
        while (*counter < static_cast<DWORD>(round + 1) * 200) sched_yield();
        // The spin before this waits for the shared counter to reach (round + 1) × 200, for
        // example 800 in round 3. The counter is never reset, so this holds each round's kills
        // back until the children have reached that cumulative total.
        for (pid_t k : kids) killAndReap(k);
        // If a killed child had left the mutex unusable, this 2 second wait would time out and the
        // assertion would stop the test.
        const DWORD r = WaitForSingleObject(m, 2000);
        ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) << "round " << round << " result " << r;
        abandoned += r == WAIT_ABANDONED;
        EXPECT_TRUE(ReleaseMutex(m));
        // After one release, a fresh try wait gets WAIT_OBJECT_0: abandonment is reported once and
        // then cleared.
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    }
    RecordProperty("abandoned_rounds", abandoned);
    UnmapViewOfFile(const_cast<DWORD*>(counter));
    CloseHandle(s);
    CloseHandle(m);
}

}  // namespace
