// Taking and letting go of a mutex, and setting and taking an event, allocate nothing:
// real-time senders do both for every message. Every allocation of this test program
// is counted.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/kernel/tests/kernel_fixture.h"

namespace {
std::atomic<long> g_allocations{0};
}

[[gnu::noinline]] void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST_F(KernelTest, LockingAndSignallingAllocateNothing) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "alloc mutex");
    HANDLE other = CreateMutexA(nullptr, FALSE, "alloc other");
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "alloc event");
    ASSERT_TRUE(mutex && other && event);
    const long before = g_allocations.load();
    for (int k = 0; k < 1000; ++k) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other, 10));  // two held at once
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE));  // and again
        ASSERT_TRUE(ReleaseMutex(mutex));
        ASSERT_TRUE(ReleaseMutex(other));
        ASSERT_TRUE(ReleaseMutex(mutex));
        ASSERT_TRUE(SetEvent(event));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10));
    }
    EXPECT_EQ(before, g_allocations.load());
    EXPECT_FALSE(ReleaseMutex(mutex));  // no longer held
    CloseHandle(event);
    CloseHandle(other);
    CloseHandle(mutex);
}

TEST_F(KernelTest, AThreadMayHoldThirtyTwoMutexesAtOnceAndIsToldWhenItTriesMore) {
    std::vector<HANDLE> held;
    for (int k = 0; k < 33; ++k) held.push_back(CreateMutexA(nullptr, FALSE, ("many " + std::to_string(k)).c_str()));
    for (int k = 0; k < 32; ++k) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held[k], 0)) << k;
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(held[32], 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    // Holding one again still works (it is counted, not taken anew).
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held[0], 0));
    EXPECT_TRUE(ReleaseMutex(held[0]));
    ASSERT_TRUE(ReleaseMutex(held[31]));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held[32], 0));
    for (int k = 0; k < 33; ++k) {
        if (k != 31) {
            EXPECT_TRUE(ReleaseMutex(held[k])) << k;
        }
        CloseHandle(held[k]);
    }
}
