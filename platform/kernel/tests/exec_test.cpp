// Objects met by separately started programs (exec), sharing nothing but names.
#include <vector>

#include "platform/kernel/tests/kernel_fixture.h"

namespace {

// Starts the probe program with these arguments; the environment (and with it the
// runtime folder) is inherited.
pid_t startProbe(std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KERNEL_PROBE));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(KERNEL_PROBE, argv.data());
        ::_exit(127);
    }
    return pid;
}

TEST_F(KernelTest, ExecutedProgramKilledWhileHoldingAMutexAbandonsIt) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "TandixMutex 2");
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "probe ready");
    ASSERT_TRUE(m && ready);
    const pid_t probe = startProbe({"hold-mutex", "TandixMutex 2", "probe ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
    killAndReap(probe);
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(ready);
    CloseHandle(m);
}

TEST_F(KernelTest, ExecutedProgramsHandEventsBothWays) {
    HANDLE toProbe = CreateEventA(nullptr, FALSE, FALSE, "TandixEvent 4.1");
    HANDLE fromProbe = CreateEventA(nullptr, FALSE, FALSE, "TandixNotify 4.1");
    const pid_t waiter = startProbe({"wait-event", "TandixEvent 4.1", "10000"});
    ::usleep(20000);
    SetEvent(toProbe);
    EXPECT_EQ(waitExit(waiter), 0);
    EXPECT_EQ(WaitForSingleObject(toProbe, 0), WAIT_TIMEOUT);  // taken by the probe

    EXPECT_EQ(waitExit(startProbe({"set-event", "TandixNotify 4.1"})), 0);
    EXPECT_EQ(WaitForSingleObject(fromProbe, 0), WAIT_OBJECT_0);
    // Opening what does not exist fails in the probe rather than creating it.
    EXPECT_EQ(waitExit(startProbe({"set-event", "no such event"})), 2);
    CloseHandle(toProbe);
    CloseHandle(fromProbe);
}

}  // namespace
