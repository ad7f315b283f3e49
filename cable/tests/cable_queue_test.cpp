// The pending queue of a port when a process ends halfway through using it, and its
// reset, with the other side in real processes. This process maps the shared block to
// leave it exactly as a killed sender or drainer would.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cable/port.h"
#include "cable/shared.h"
#include "cable/tests/peer.h"
#include "platform/kernel/kernel.h"

namespace cabletest {
namespace {

using namespace tandix;

unsigned dataOf(const std::string& line) {
  unsigned msg = 0, ms = 0;
  std::sscanf(line.c_str(), "data %x %u", &msg, &ms);
  return msg;
}

class CableQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setSetting("FeedBackDetect", 0);
    EXPECT_EQ("in 0", reader.ask("in 0", "in "));
    EXPECT_EQ("start 0", reader.ask("start", "start "));
    EXPECT_EQ("out 0", writer.ask("out 0", "out "));
    b = block();
    ASSERT_NE(nullptr, b);
  }
  void TearDown() override { releaseBlock(); }
  RigEnv env;
  Peer reader;
  Peer writer;
  SharedBlock* b = nullptr;
};

TEST_F(CableQueue, ASendQueuedByASenderKilledBeforeItMovedTheIndexOnIsStillDelivered) {
  PendingQueue& q = b->queue[0];
  const DWORD pos = q.writeIndex.load();
  // Writer slot 0 (the peer's) filled the cell and was killed before moving on.
  q.cells[pos % kQueueSize] = queueCell(pos + 1, packSend(0, 0x7F3090, -1));
  EXPECT_EQ("send 0", writer.ask("send 7F3190", "send "));
  auto got = reader.collect("data", 2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0x7F3090u, dataOf(got[0]));
  EXPECT_EQ(0x7F3190u, dataOf(got[1]));
  // And the queue goes on working: what waits behind a busy lock arrives in order.
  {
    PortLockHolder lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ("burst 10 0", writer.ask("burst 10 403C90 1", "burst "));
  }
  EXPECT_EQ("send 0", writer.ask("send 7F0080", "send "));
  got = reader.collect("data", 11);
  ASSERT_EQ(11u, got.size());
  for (unsigned k = 0; k < 10; ++k) EXPECT_EQ(0x400090u | ((0x3C + k) << 8), dataOf(got[k])) << k;
  EXPECT_EQ(0x7F0080u, dataOf(got[10]));
}

TEST_F(CableQueue, ADrainerKilledAfterFreeingACellLeavesTheQueueWorking) {
  PendingQueue& q = b->queue[0];
  const DWORD pos = q.readIndex.load();
  ASSERT_EQ(pos, q.writeIndex.load());
  // A send was queued at `pos` and taken by a drainer that was killed before it moved
  // the read index on.
  q.cells[pos % kQueueSize] = queueCell(pos + kQueueSize);
  q.writeIndex = pos + 1;
  {
    PortLockHolder lock;
    ASSERT_TRUE(lock.held());
    // The whole ring is usable: 64 sends wait, none refused.
    EXPECT_EQ("burst 64 0", writer.ask("burst 64 403C90 1", "burst "));
  }
  EXPECT_EQ("send 0", writer.ask("send 7F0080", "send "));
  auto got = reader.collect("data", 65);
  ASSERT_EQ(65u, got.size());
  for (unsigned k = 0; k < 64; ++k) EXPECT_EQ(0x400090u | (((0x3C + k) & 0x7F) << 8), dataOf(got[k])) << k;
  EXPECT_EQ(0x7F0080u, dataOf(got[64]));
  EXPECT_TRUE(env.boxes().empty());
}

TEST_F(CableQueue, ResetDropsOnlyTheResettingWritersWaitingSends) {
  // A second writer in this process, through the driver's own functions.
  DWORD_PTR user = 0;
  MIDIOPENDESC desc{};
  ASSERT_EQ(MMSYSERR_NOERROR, openWriter(*b, 0, &user, &desc, 0));
  WriterSlot* mine = writerFromHandle(*b, 0, user);
  ASSERT_NE(nullptr, mine);
  {
    PortLockHolder lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ("send 0", writer.ask("send 7F3090", "send "));
    for (DWORD m : {0x7F3191u, 0x7F3291u}) EXPECT_EQ(MMSYSERR_NOERROR, sendShort(*b, 0, *mine, m));
    EXPECT_EQ("send 0", writer.ask("send 7F3390", "send "));
  }
  EXPECT_EQ(MMSYSERR_NOERROR, resetWriter(*b, 0, *mine));
  EXPECT_EQ(MMSYSERR_NOERROR, closeWriter(*b, 0, *mine));
  EXPECT_EQ("send 0", writer.ask("send 7F3490", "send "));
  auto got = reader.collect("data", 3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(0x7F3090u, dataOf(got[0]));
  EXPECT_EQ(0x7F3390u, dataOf(got[1]));
  EXPECT_EQ(0x7F3490u, dataOf(got[2]));
}

TEST_F(CableQueue, AResetWaitsForASlowHolderAndDropsItsWaitingSends) {
  DWORD_PTR user = 0;
  MIDIOPENDESC desc{};
  ASSERT_EQ(MMSYSERR_NOERROR, openWriter(*b, 0, &user, &desc, 0));
  WriterSlot* mine = writerFromHandle(*b, 0, user);
  ASSERT_NE(nullptr, mine);
  // A send of this writer waits in the queue, as one queued behind a busy lock does.
  PendingQueue& q = b->queue[0];
  const DWORD pos = q.writeIndex.load();
  q.cells[pos % kQueueSize] = queueCell(pos + 1, packSend(mine->index.load(), 0x7F3191, -1));
  q.writeIndex = pos + 1;
  // The lock's holder takes longer than a long send would wait (258 ms), but moves on
  // all the while, as one waiting for a slow reader's mailbox does.
  std::atomic<bool> held{false}, tried{false};
  std::thread holder([&] {
    HANDLE lock = CreateMutexA(nullptr, FALSE, "TandixMutex 0");
    held = WaitForSingleObject(lock, 1000) == WAIT_OBJECT_0;
    tried = true;
    for (int k = 0; k < 12; ++k) {
      b->lockProgress[0] = GetTickCount();
      ::usleep(100000);
    }
    if (held) ReleaseMutex(lock);
    CloseHandle(lock);
  });
  while (!tried) ::usleep(1000);
  EXPECT_EQ(MMSYSERR_NOERROR, resetWriter(*b, 0, *mine));
  holder.join();
  EXPECT_TRUE(held.load());
  EXPECT_EQ(MMSYSERR_NOERROR, closeWriter(*b, 0, *mine));
  EXPECT_EQ("send 0", writer.ask("send 7F3490", "send "));
  auto got = reader.collect("data", 2, 1000);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x7F3490u, dataOf(got[0]));
}

}  // namespace
}  // namespace cabletest
