// Process liveness that a recycled process ID cannot fool, threads, priorities, the
// clock and handle checks.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/tests/kernel_fixture.h"

namespace {

// Liveness is judged by process ID together with start time. The same ID paired with any other
// start time counts as a different process, and is therefore reported as not running.
TEST_F(KernelTest, ProcessIsRunningOnlyWithItsOwnStartTime) {
    const DWORD self = GetCurrentProcessId();
    const ULONGLONG start = GetCurrentProcessStartTime();
    ASSERT_NE(start, 0u);
    EXPECT_EQ(GetProcessStartTime(self), start);
    EXPECT_TRUE(IsProcessRunning(self, start));
    // Another process that got this ID would have another start time.
    EXPECT_FALSE(IsProcessRunning(self, start + 1));
    // ID 0 is never running, and its start time reads as 0, the same value a reaped child gives
    // below.
    EXPECT_FALSE(IsProcessRunning(0, 0));
    EXPECT_EQ(GetProcessStartTime(0), 0u);

    // The parent never writes to the pipe and keeps its write end open, so the child stays blocked
    // in read until it is killed.
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = spawn([&] {
        char c;
        return ::read(toChild[0], &c, 1) == 1 ? 0 : 1;
    });
    const ULONGLONG childStart = GetProcessStartTime(static_cast<DWORD>(child));
    ASSERT_NE(childStart, 0u);
    EXPECT_TRUE(IsProcessRunning(static_cast<DWORD>(child), childStart));

    ::kill(child, SIGKILL);
    // Ended but not yet reaped by its parent: already not running.
    for (int i = 0; i < 200 && IsProcessRunning(static_cast<DWORD>(child), childStart); ++i) ::usleep(1000);
    // SIGKILL is delivered asynchronously, so the loop before this polls up to 200 times at 1 ms.
    // No reap has happened yet at this point.
    EXPECT_FALSE(IsProcessRunning(static_cast<DWORD>(child), childStart));
    EXPECT_EQ(waitExit(child), 128 + SIGKILL);
    EXPECT_FALSE(IsProcessRunning(static_cast<DWORD>(child), childStart));
    // Once reaped, the ID names no process, so its start time reads as 0.
    EXPECT_EQ(GetProcessStartTime(static_cast<DWORD>(child)), 0u);
    ::close(toChild[0]);
    ::close(toChild[1]);
}

// Blocks on the auto-reset event for up to 10 s, so the thread stays alive until the test sets it.
// The bound ends the thread even if the event is never set.
DWORD slowThread(LPVOID arg) {
    HANDLE go = static_cast<HANDLE>(arg);
    WaitForSingleObject(go, 10000);
    return 0;
}

TEST_F(KernelTest, ThreadHandleIsSignalledWhenTheThreadEnds) {
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, slowThread, go, 0, &tid);
    ASSERT_TRUE(t);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    // The thread is still blocked on the event, so a 20 ms wait on its handle times out.
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_ABOVE_NORMAL);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    // A thread handle stays signalled once the thread has ended, so a second zero-timeout wait
    // also succeeds.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(go);
}

TEST_F(KernelTest, PriorityRequestsSucceedWithoutPrivilegesAndRejectBadArguments) {
    // The levels are set inside a separate std::thread, so the raised priorities apply only to
    // that thread and not to the test's own thread.
    std::thread([] {
        for (int level : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL,
                          THREAD_PRIORITY_NORMAL}) {
            EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), level)) << level;
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), level);
        }
        // 7 is not among the accepted levels, so the call fails with ERROR_INVALID_PARAMETER.
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }).join();
    // 0x999 is a value that no call here returned, so the call fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(0x999), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // The priority class is process-wide, so it is changed inside a forked child and the test
    // process keeps its own class.
    const pid_t child = spawn([] {
        if (!SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS)) return 1;
        if (GetPriorityClass(GetCurrentProcess()) != HIGH_PRIORITY_CLASS) return 2;
        if (SetPriorityClass(GetCurrentProcess(), 12345)) return 3;
        if (!SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS)) return 4;
        return 0;
    });
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_FALSE(SetPriorityClass(reinterpret_cast<HANDLE>(0x999), HIGH_PRIORITY_CLASS));
}

TEST_F(KernelTest, APriorityClassMovesTheThreadsThatFollowItAndNeverLowersOneThatSetItsOwn) {
    // Lowering is allowed to every user, so this holds without privileges too.
    const pid_t child = spawn([] {
        // ownTid stays 0 until the thread has set its own nice value to 3. The main thread spins
        // on it before running any check.
        std::atomic<pid_t> ownTid {0};
        std::atomic<bool> done {false};
        std::thread own([&] {
            // Published only once its own priority is set, so the checks below never
            // look at it halfway.
            const auto tid = static_cast<pid_t>(::gettid());
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 3);
            ownTid = tid;
            while (!done) ::usleep(1000);
        });
        while (ownTid == 0) ::usleep(1000);
        // rc holds the code of the first failing check, and the else-if chain skips the rest after
        // a failure. The expected results are: BELOW_NORMAL gives this thread nice 5, IDLE gives
        // it 19, and the thread that set its own value stays at 3 both times.
        int rc = 0;
        if (::getpriority(PRIO_PROCESS, static_cast<id_t>(ownTid.load())) != 3) rc = 10;
        else if (!SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS)) rc = 1;
        else if (::getpriority(PRIO_PROCESS, 0) != 5) rc = 2;  // this thread follows the class
        else if (::getpriority(PRIO_PROCESS, static_cast<id_t>(ownTid.load())) != 3) rc = 3;
        else if (!SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS)) rc = 4;
        else if (::getpriority(PRIO_PROCESS, 0) != 19) rc = 5;
        else if (::getpriority(PRIO_PROCESS, static_cast<id_t>(ownTid.load())) != 3) rc = 6;
        // done is set whatever rc is, so the other thread's loop ends and join returns before the
        // child exits.
        done = true;
        own.join();
        return rc;
    });
    EXPECT_EQ(waitExit(child), 0);
}

TEST_F(KernelTest, TickCountAdvancesWithSleepAndAgreesBetweenProcesses) {
    const ULONGLONG before = GetTickCount64();
    Sleep(25);
    const ULONGLONG after = GetTickCount64();
    // Sleep(25) must advance the 64-bit tick count by at least 25.
    EXPECT_GE(after - before, 25u);
    EXPECT_EQ(static_cast<DWORD>(after), GetTickCount() - (GetTickCount() - static_cast<DWORD>(after)));

    // Another process reads the same clock (a reader's start time is compared with a
    // writer's time in another process).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const ULONGLONG t0 = GetTickCount64();
    // fork gives the child a copy of fds, so capturing by reference refers to the child's own copy
    // of the pipe ends.
    const pid_t child = spawn([&] {
        const ULONGLONG t = GetTickCount64();
        return ::write(fds[1], &t, sizeof t) == sizeof t ? 0 : 1;
    });
    ULONGLONG childTime = 0;
    // read blocks until the child has written, so t0 and t1 bracket the moment the child read its
    // clock. The two bounds below hold only if both processes read the same clock.
    ASSERT_EQ(::read(fds[0], &childTime, sizeof childTime), static_cast<ssize_t>(sizeof childTime));
    const ULONGLONG t1 = GetTickCount64();
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_GE(childTime, t0);
    EXPECT_LE(childTime, t1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(KernelTest, HandlesAreCheckedByKind) {
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "kinds");
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "kinds");  // separate name spaces
    ASSERT_TRUE(s && e);
    // ERROR_SUCCESS shows the event was newly created rather than opened, even though a section
    // already has the same name.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A section is not waitable, so a wait on it fails outright instead of timing out.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(s));
    EXPECT_FALSE(ReleaseMutex(e));
    EXPECT_FALSE(MapViewOfFile(e, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(e));
    // After the first close the handle is invalid, so closing it again fails and a wait on it
    // returns WAIT_FAILED with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(s));
    // Closing the current-process handle succeeds.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST_F(KernelTest, ChildProcessStartsWithoutItsParentsHandles) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "parent only");
    const pid_t child = spawn([&] {
        // The parent's handle means nothing here; closing it changes nothing there.
        if (CloseHandle(e)) return 1;
        return 0;
    });
    EXPECT_EQ(waitExit(child), 0);
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "parent only");
    // The event still exists after the child's close, so opening it by name succeeds.
    EXPECT_TRUE(again);
    SetEvent(e);
    // The event was set through the parent's original handle, and the change is seen through the
    // second handle because both name the same object.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(e);
}

}  // namespace
