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
inline constexpr int kMaxEnablingProcesses = 128;  // processes recorded as having the driver enabled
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

// Who holds a reader or writer slot, in one word: the process ID in the low 32 bits,
// the low 31 bits of its start time above them (so that a recycled ID is told apart),
// and the top bit while another process is freeing the slot of one that ended. A slot
// is free when its word is 0. Taking a slot is a single compare-and-swap from 0, so a
// process killed at any instruction has either taken a slot it is named in, or none;
// and the port's reader and writer counts are worked out from these words rather than
// kept beside them, so that nothing can be counted that no slot records.
using Owner = std::uint64_t;
inline constexpr Owner kOwnerReleasing = 1ull << 63;
inline Owner ownerOf(DWORD pid, ULONGLONG start) {
  return (static_cast<Owner>(start & 0x7FFFFFFF) << 32) | pid;
}
inline DWORD ownerPid(Owner o) { return static_cast<DWORD>(o); }

// The delivery thread of one reader slot, as the other processes see it.
struct DeliveryRecord {
  Shared<int> port;
  Shared<int> slot;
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
  Shared<Owner> owner;  // 0 while free
  Shared<HANDLE> mutex;
  Shared<HANDLE> mapping;
  Shared<BYTE*> view;
  Shared<DWORD> running;  // running status byte
  Shared<HANDLE> notify[kSlots];
  Shared<HANDLE> data[kSlots];
};

// One pending send, packed with its ring position into a single word, so that taking a
// place in the ring and filling it is one atomic step: a sender killed at any
// instruction has either queued its message whole or not at all, and never leaves a
// reserved place that nobody will ever fill.
//
// Each cell holds a sequence number (high 32 bits) and the send (low 32 bits). Cell k
// is free for ring position pos when its sequence is pos (k at first, then + 64 per
// round); a sender fills it by moving the sequence to pos + 1; the drainer frees it by
// moving the sequence to pos + 64.
inline constexpr std::uint64_t kSendMessageMask = 0xFFFFFF;  // the packed short message
inline constexpr int kSendWriterShift = 24;                  // 2 bits: the issuing writer slot
inline constexpr int kSendSkipShift = 26;                    // 2 bits: reader slot to skip + 1, 0 none
inline constexpr std::uint64_t kSendDropped = 1u << 28;      // dropped by a reset

inline std::uint64_t queueCell(DWORD sequence, std::uint64_t send = 0) {
  return (static_cast<std::uint64_t>(sequence) << 32) | send;
}
inline DWORD cellSequence(std::uint64_t cell) { return static_cast<DWORD>(cell >> 32); }
inline std::uint64_t packSend(int writer, DWORD message, int skipReader) {
  return (message & kSendMessageMask) | (static_cast<std::uint64_t>(writer & 3) << kSendWriterShift) |
         (static_cast<std::uint64_t>((skipReader + 1) & 3) << kSendSkipShift);
}

struct PendingQueue {
  Shared<DWORD> writeIndex;  // the next position a sender fills
  Shared<DWORD> readIndex;   // the next position the drainer takes
  Shared<std::uint64_t> cells[kQueueSize];

  PendingQueue() {
    for (int k = 0; k < kQueueSize; ++k) cells[k] = queueCell(static_cast<DWORD>(k));
  }
};

struct SharedBlock {
  Shared<int> enabled;
  Shared<int> portCount;
  Shared<HINSTANCE> module;
  char alias[16];
  Shared<int> settings[kSettingCount];
  Shared<int> installed;
  // The processes that sent DRV_ENABLE and not yet DRV_DISABLE, one owner word each
  // (0: free), so that a process killed in between is told by its word, not counted
  // for ever.
  Shared<Owner> enabledBy[kMaxEnablingProcesses];

  OpenData readerOpen[kMaxPorts][kSlots];
  ReaderState reader[kMaxPorts][kSlots];
  DeliveryRecord delivery[kMaxPorts][kSlots];
  Shared<int> started[kMaxPorts][kSlots];
  Shared<Owner> readerOwner[kMaxPorts][kSlots];  // 0 while free
  Mailbox mailbox[kMaxPorts][kSlots];

  FeedbackCache cache;
  PortFeedback feedback[kMaxPorts];

  OpenData writerOpen[kMaxPorts][kSlots];
  Shared<int> active[kMaxPorts];
  WriterSlot writer[kMaxPorts][kSlots];
  PendingQueue queue[kMaxPorts];
  // When the holder of each port's lock last moved on (ms of the system timer): at
  // taking the lock and after each mailbox hand-over. Senders waiting for the lock
  // tell a slow delivery from a stuck lock by it.
  Shared<DWORD> lockProgress[kMaxPorts];
};

// The open readers and writers of a port, counted from their slots.
int readerCount(const SharedBlock& b, int port);
int writerCount(const SharedBlock& b, int port);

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
Owner selfOwner();
bool processEnded(DWORD pid, ULONGLONG start);
// True when a slot's owner (or the process freeing it) has ended; false for a free slot.
bool ownerEnded(Owner o);

}  // namespace tandix
