// The send path of a short message allocates nothing once the port is open: every
// allocation the sending thread makes is counted while messages go out, with the lock
// free and with the lock busy (the message then waits in the port's queue). Other
// threads of the test (reading the reader's output) are not counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "cable/port.h"
#include "cable/settings.h"
#include "cable/shared.h"
#include "cable/tests/peer.h"

namespace {
std::atomic<long> g_allocations{0};
thread_local bool t_counting = false;  // set on the sending thread while it is watched
}

[[gnu::noinline]] void* operator new(std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace cabletest {
namespace {

using namespace tandix;

// What MODM_DATA does for an open writer: the feedback check, then the send.
DWORD sendAsTheDriverDoes(SharedBlock& b, WriterSlot& w, DWORD message) {
  if (feedbackDetected(b, 0, message)) return MMSYSERR_NOTENABLED;
  return sendShort(b, 0, w, message);
}

class CableAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setSetting("FeedBackDetect", 3);  // the default: rate measured on every send
    EXPECT_EQ("in 0", reader.ask("in 0", "in "));
    EXPECT_EQ("start 0", reader.ask("start", "start "));
    b = block();
    ASSERT_NE(nullptr, b);
    b->enabled = 1;
    MIDIOPENDESC desc{};
    ASSERT_EQ(MMSYSERR_NOERROR, openWriter(*b, 0, &user, &desc, 0));
    w = writerFromHandle(*b, 0, user);
    ASSERT_NE(nullptr, w);
    // The first send finds out who this process is and loads the feedback cache.
    ASSERT_EQ(MMSYSERR_NOERROR, sendAsTheDriverDoes(*b, *w, 0x7F3C90));
  }
  void TearDown() override {
    if (w) closeWriter(*b, 0, *w);
    releaseBlock();
  }
  RigEnv env;
  Peer reader;
  SharedBlock* b = nullptr;
  DWORD_PTR user = 0;
  WriterSlot* w = nullptr;
};

TEST_F(CableAllocation, ShortSendsAllocateNothing) {
  const long before = g_allocations.load();
  t_counting = true;
  for (unsigned k = 0; k < 200; ++k) ASSERT_EQ(MMSYSERR_NOERROR, sendAsTheDriverDoes(*b, *w, 0x400090 | (k & 0x7F) << 8));
  t_counting = false;
  EXPECT_EQ(before, g_allocations.load());
  EXPECT_EQ(201u, reader.collect("data", 201).size());
}

TEST_F(CableAllocation, ASendQueuedBehindABusyLockAllocatesNothing) {
  long during = 0;
  {
    PortLockHolder lock;
    ASSERT_TRUE(lock.held());
    const long before = g_allocations.load();
    t_counting = true;
    for (unsigned k = 0; k < 5; ++k) ASSERT_EQ(MMSYSERR_NOERROR, sendAsTheDriverDoes(*b, *w, 0x400090 | k << 8));
    t_counting = false;
    during = g_allocations.load() - before;
  }
  EXPECT_EQ(0, during);
  // And the queued sends go out with the next one.
  ASSERT_EQ(MMSYSERR_NOERROR, sendAsTheDriverDoes(*b, *w, 0x7F0080));
  EXPECT_EQ(7u, reader.collect("data", 7).size());
}

}  // namespace
}  // namespace cabletest
