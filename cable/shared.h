// The block of state that every process with the cable driver loaded shares, and the
// fixed numbers of the cable.
//
// The block is one named shared section ("TandixShared") mapped by each process at
// its first use of the driver. It lives while any process has it mapped and starts
// from the initial data again once the last one has let go (platform/kernel removes a
// section whose holders are all gone, killed ones included). Handles, view addresses
// and buffer addresses stored in it are valid only in the process that stored them:
// each process touches only those of its own slots.
//
// Nothing in the block is guarded by a lock except the pending queues (the port
// mutex) and the buffer lists (a per-process lock, since the buffers themselves live
// in the reader's process). Fields that several threads or processes touch are
// atomics, so that every process sees whole values.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "platform/midi/driver.h"

namespace tandix {

inline constexpr int kMaxPorts = 8;
inline constexpr int kSlots = 3;        // readers per port, and writers per port
inline constexpr int kQueueSize = 64;   // pending sends per port
inline constexpr DWORD kChunkBytes = 8192;
inline constexpr DWORD kMailboxWaitMs = 3000;
inline constexpr DWORD kPortLockWaitMs = 258;
inline constexpr DWORD kThreadStopWaitMs = 1000;

// What a writer leaves in a reader's mailbox.
inline constexpr DWORD kMailShort = 963;    // p1 the packed message, p2 the time
inline constexpr DWORD kMailLong = 964;     // p1 the bytes in the port's buffer, p2 the time
inline constexpr DWORD kMailWarning = 74565;  // p1 the port number (index + 1)

// The six settings, in the order they are read and written.
enum Setting { kMaxPort, kFeedBackDetect, kFeedBackID, kDataRate, kThreadClass, kThreadPriority, kSettingCount };
inline constexpr const char* kSettingNames[kSettingCount] = {"MaxPort",  "FeedBackDetect", "FeedBackID",
                                                             "DataRate", "ThreadClass",    "ThreadPriority"};
inline constexpr int kSettingDefaults[kSettingCount] = {8, 3, 103, 2048, 0, 0};

inline constexpr const char* kDriverAlias = "TandixNT";
inline constexpr const char* kSharedBlockName = "TandixShared";

template <typename T>
using Shared = std::atomic<T>;

// What a client gave at open: device handle, callback target, instance data, flags.
struct OpenData {
  Shared<DWORD_PTR> device;
  Shared<DWORD_PTR> callback;
  Shared<DWORD_PTR> instance;
  Shared<DWORD> flags;
};

struct ReaderState {
  Shared<DWORD> startTime;        // ms of the system timer at open and at start
  Shared<MIDIHDR*> head;          // buffer list, last added first (reader's process)
  Shared<const BYTE*> view;       // the port's buffer, mapped for reading
  Shared<HANDLE> mapping;
};

// The delivery thread of one reader slot, as the other processes see it: which
// process it runs in (so that a reader that died can be recognised).
struct DeliveryRecord {
  Shared<int> port;
  Shared<int> slot;
  Shared<DWORD> pid;
  Shared<ULONGLONG> pidStart;
  Shared<DWORD> tid;
  Shared<int> running;
};

// A reader's mailbox. `holder` names the process that has it taken (the writer that
// filled it, then the reader while it acts on it); 0 when free.
struct Mailbox {
  Shared<DWORD> code;
  Shared<DWORD> p1;
  Shared<DWORD> p2;
  Shared<DWORD> holderPid;
  Shared<ULONGLONG> holderStart;
};

struct RateWindow {
  Shared<DWORD> start;
  Shared<DWORD> count;
};

struct PortFeedback {
  Shared<int> counter;
  Shared<DWORD> probe;
  Shared<int> exceeded;
  RateWindow window[2];
  Shared<int> current;
  Shared<DWORD> rate;
};

// The feedback settings as the send path reads them; id -1 means "reload first".
struct FeedbackCache {
  Shared<int> mode;
  Shared<int> on;
  Shared<int> rate;
  Shared<int> id;
};

struct WriterSlot {
  Shared<int> index;
  Shared<int> inUse;
  Shared<DWORD> pid;
  Shared<ULONGLONG> pidStart;
  Shared<HANDLE> mutex;
  Shared<HANDLE> mapping;
  Shared<BYTE*> view;
  Shared<DWORD> running;  // running status byte
  Shared<HANDLE> notify[kSlots];
  Shared<HANDLE> data[kSlots];
};

// One pending send. State: free, claimed by a sender that is still writing it,
// pending, or dropped by a reset.
enum EntryState : int { kEntryFree = 0, kEntryClaimed = 1, kEntryPending = 2, kEntryDropped = 3 };
struct QueueEntry {
  Shared<int> state;
  Shared<int> writer;
  Shared<DWORD> message;
  Shared<int> skipReader;  // the reader slot whose delivery thread sent it, or -1
};

struct PendingQueue {
  Shared<DWORD> writeIndex;
  Shared<DWORD> readIndex;
  Shared<int> count;
  QueueEntry entries[kQueueSize];
};

struct SharedBlock {
  Shared<int> enabled;
  Shared<int> portCount;
  Shared<HINSTANCE> module;
  char alias[16];
  Shared<int> settings[kSettingCount];
  Shared<int> installed;
  Shared<int> enabledProcesses;  // processes that sent DRV_ENABLE and not yet DRV_DISABLE

  OpenData readerOpen[kMaxPorts][kSlots];
  ReaderState reader[kMaxPorts][kSlots];
  DeliveryRecord delivery[kMaxPorts][kSlots];
  Shared<int> started[kMaxPorts][kSlots];
  Shared<int> readerInUse[kMaxPorts][kSlots];
  Shared<int> readerCount[kMaxPorts];
  Mailbox mailbox[kMaxPorts][kSlots];

  FeedbackCache cache;
  PortFeedback feedback[kMaxPorts];

  OpenData writerOpen[kMaxPorts][kSlots];
  Shared<int> writerCount[kMaxPorts];
  Shared<int> active[kMaxPorts];
  WriterSlot writer[kMaxPorts][kSlots];
  PendingQueue queue[kMaxPorts];
};

static_assert(std::atomic<ULONGLONG>::is_always_lock_free && std::atomic<void*>::is_always_lock_free,
              "the shared block needs lock-free atomics to be shared between processes");

// The block of this process, mapped on first use; null when it cannot be mapped.
SharedBlock* block();
// Lets go of this process's view (at unload).
void releaseBlock();

// The port count n, worked out on first use from the "MaxPort" setting (1 to 8).
int portCount(SharedBlock& b);

// This process, as the block names processes (ID and start time).
DWORD selfPid();
ULONGLONG selfStart();
bool processEnded(DWORD pid, ULONGLONG start);

}  // namespace tandix
