// Reader and writer slots when processes die at any moment, and what opening an input
// does to the priorities of the process's threads. This process runs the driver's core
// itself (so it can look at the shared block and its own threads); the other sides
// are real processes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <random>
#include <thread>

#include "cable/port.h"
#include "cable/shared.h"
#include "cable/tests/peer.h"
#include "platform/kernel/kernel.h"

namespace cabletest {
namespace {

using namespace tandix;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
int niceOf(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

class CableSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    env.setSetting("FeedBackDetect", 0);
    b = block();
    ASSERT_NE(nullptr, b);
    b->enabled = 1;
  }
  void TearDown() override { releaseBlock(); }

  // Opens all three writers and all three readers of port 1 in this process, expects
  // each to succeed and a fourth of each to be refused, and closes them again.
  void expectAllSlotsFree() {
    DWORD_PTR writers[kSlots] = {};
    DWORD_PTR readers[kSlots] = {};
    MIDIOPENDESC desc{};
    for (DWORD_PTR& w : writers) EXPECT_EQ(MMSYSERR_NOERROR, openWriter(*b, 0, &w, &desc, 0));
    for (DWORD_PTR& r : readers) EXPECT_EQ(MMSYSERR_NOERROR, openReader(*b, 0, &r, &desc, 0));
    DWORD_PTR extra = 0;
    EXPECT_EQ(MMSYSERR_ALLOCATED, openWriter(*b, 0, &extra, &desc, 0));
    EXPECT_EQ(MMSYSERR_ALLOCATED, openReader(*b, 0, &extra, &desc, 0));
    for (DWORD_PTR w : writers)
      if (WriterSlot* s = writerFromHandle(*b, 0, w)) closeWriter(*b, 0, *s);
    for (DWORD_PTR r : readers)
      if (ownsReader(*b, 0, r)) closeReader(*b, 0, static_cast<int>(r));
    EXPECT_EQ(0, writerCount(*b, 0));
    EXPECT_EQ(0, readerCount(*b, 0));
  }

  RigEnv env;
  SharedBlock* b = nullptr;
};

// A process that has ended: its ID and the start time it had.
Owner endedProcess() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[1]);
    char c;
    [[maybe_unused]] ssize_t n = ::read(fds[0], &c, 1);
    ::_exit(0);
  }
  const ULONGLONG start = GetProcessStartTime(static_cast<DWORD>(child));
  ::close(fds[0]);
  ::close(fds[1]);
  ::waitpid(child, nullptr, 0);
  return ownerOf(static_cast<DWORD>(child), start);
}

TEST_F(CableSlots, SlotsOfAProcessKilledWhileOpeningOrClosingAreFreedAtTheNextOpen) {
  // One process opening and closing input 1 and output 1 without end, killed at a
  // different moment each round: whatever step it was in, the next process finds all
  // slots free once the killed one's are cleaned up.
  std::mt19937 random(20261217);
  for (int round = 0; round < 25; ++round) {
    Peer churn;
    EXPECT_EQ("churning", churn.ask("churn", "churning"));
    ::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    churn.kill();
    expectAllSlotsFree();
    if (HasFatalFailure() || HasNonfatalFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

TEST_F(CableSlots, SlotsLeftByAnEndedProcessInAnyStateAreFreed) {
  const Owner ended = endedProcess();
  ASSERT_NE(0u, ended);
  ASSERT_TRUE(ownerEnded(ended));
  struct Case {
    const char* what;
    Owner owner;
  };
  // Taken and nothing more stored; being freed by a cleaner that was killed halfway.
  for (const Case& c : {Case{"taken", ended}, Case{"being freed", ended | kOwnerReleasing}}) {
    SCOPED_TRACE(c.what);
    b->writer[0][1].owner = c.owner;
    b->readerOwner[0][2] = c.owner;
    b->active[0] = 1;
    expectAllSlotsFree();
    EXPECT_EQ(0, b->active[0].load());
  }
}

TEST_F(CableSlots, ALiveProcessKeepsItsSlots) {
  Peer alive;
  EXPECT_EQ("out 0", alive.ask("out 0", "out "));
  EXPECT_EQ("in 0", alive.ask("in 0", "in "));
  DWORD_PTR user = 0;
  MIDIOPENDESC desc{};
  ASSERT_EQ(MMSYSERR_NOERROR, openWriter(*b, 0, &user, &desc, 0));
  EXPECT_EQ(2, writerCount(*b, 0));
  EXPECT_EQ(1, readerCount(*b, 0));
  closeWriter(*b, 0, *writerFromHandle(*b, 0, user));
  EXPECT_EQ(1, writerCount(*b, 0));
  EXPECT_EQ(1, b->active[0].load());
}

// ---- Priorities ------------------------------------------------------------------------

// A thread of this process that set its own nice value and keeps running until told.
class OwnPriorityThread {
 public:
  explicit OwnPriorityThread(int nice) {
    thread_ = std::thread([this, nice] {
      tid_ = threadId();
      ok_ = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), nice) == 0;
      ready_ = true;
      while (!done_) ::usleep(1000);
    });
    while (!ready_) ::usleep(1000);
  }
  ~OwnPriorityThread() {
    done_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  pid_t tid() const { return tid_; }

 private:
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> ok_{false}, ready_{false}, done_{false};
};

TEST_F(CableSlots, OpeningAnInputWithClassZeroLeavesEveryThreadsPriorityAlone) {
  OwnPriorityThread lowered(3);
  ASSERT_TRUE(lowered.ok());
  // The delivery thread of a first input raises itself ("ThreadPriority" 1).
  b->settings[kThreadPriority] = 1;
  b->settings[kThreadClass] = 0;
  MIDIOPENDESC desc{};
  DWORD_PTR first = 0, second = 0;
  ASSERT_EQ(MMSYSERR_NOERROR, openReader(*b, 0, &first, &desc, 0));
  const pid_t delivery = static_cast<pid_t>(b->delivery[0][first].tid.load());
  // It sets its priority as it starts: wait for that.
  int raised = 0;
  for (int k = 0; k < 2000 && (raised = niceOf(delivery)) == 0; ++k) ::usleep(1000);
  ASSERT_EQ(MMSYSERR_NOERROR, openReader(*b, 1, &second, &desc, 0));
  EXPECT_EQ(3, niceOf(lowered.tid()));
  EXPECT_EQ(raised, niceOf(delivery));
  closeReader(*b, 0, static_cast<int>(first));
  closeReader(*b, 1, static_cast<int>(second));
}

TEST_F(CableSlots, AClassNeverLowersAThreadThatRaisedItself) {
  OwnPriorityThread raised(-15);
  if (!raised.ok()) GTEST_SKIP() << "this user may not raise a thread's priority";
  OwnPriorityThread follower(0);
  b->settings[kThreadClass] = 1;  // high: nice -10
  MIDIOPENDESC desc{};
  DWORD_PTR user = 0;
  ASSERT_EQ(MMSYSERR_NOERROR, openReader(*b, 0, &user, &desc, 0));
  EXPECT_EQ(-15, niceOf(raised.tid()));
  EXPECT_EQ(-10, niceOf(follower.tid()));
  closeReader(*b, 0, static_cast<int>(user));
  SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
}

}  // namespace
}  // namespace cabletest
