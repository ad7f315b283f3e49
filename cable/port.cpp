// Ports, delivery and the hand-over between processes.
//
// A writer hands each delivery to a reader through the reader's three-word mailbox:
// it takes the mailbox by waiting on the reader's notify event (at most 3000 ms),
// fills it and sets the reader's data event; the reader's delivery thread acts on it
// and sets notify again. Short messages travel in the mailbox itself; long data goes
// through the port's 8192-byte shared buffer, one chunk at a time.
//
// Nothing on this path allocates or takes a lock other than the port mutex and a
// reader's buffer-list lock, which is held only for a pointer swap.
#include "cable/port.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cable/settings.h"
#include "platform/ui/messagebox.h"

namespace tandix {
namespace {

// ---- Per-process state ------------------------------------------------------------

// Guards a reader slot's buffer list; the buffers live in the reader's process, so
// the lock does too. Held only to link or unlink a header.
struct ListLock {
  std::atomic_flag taken = ATOMIC_FLAG_INIT;
  void lock() {
    while (taken.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  void unlock() { taken.clear(std::memory_order_release); }
};
ListLock g_listLock[kMaxPorts][kSlots];

// The delivery thread of one reader slot of this process. Owned by the slot until a
// close gives up waiting for the thread; then the thread frees it when it ends.
struct Delivery {
  int port = 0;
  int slot = 0;
  HANDLE data = nullptr;
  HANDLE notify = nullptr;
  HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> inCallback{false};  // calling the client back (MIM_DATA, MIM_LONGDATA)
  std::atomic<int> ownership{0};  // 1: the closer left it to the thread; 2: the thread ended
  std::atomic<DWORD> threadId{0};
};
std::atomic<Delivery*> g_delivery[kMaxPorts][kSlots];

void freeDelivery(Delivery* d) {
  if (d->thread) CloseHandle(d->thread);
  if (d->data) CloseHandle(d->data);
  if (d->notify) CloseHandle(d->notify);
  delete d;
}

DWORD currentThreadId() {
  thread_local const DWORD id = GetCurrentThreadId();
  return id;
}

bool isOwnDeliveryThread(int port, int i) {
  const Delivery* own = g_delivery[port][i];
  return own && own->threadId.load() == currentThreadId();
}

void showWarning(DWORD portNumber);

// The reader slot of the port whose delivery thread is the calling thread, or -1.
int ownDeliverySlot(int port) {
  for (int i = 0; i < kSlots; ++i)
    if (isOwnDeliveryThread(port, i)) return i;
  return -1;
}

void objectName(char* out, size_t size, const char* kind, int port, int slot = -1) {
  if (slot < 0)
    std::snprintf(out, size, "%s %d", kind, port);
  else
    std::snprintf(out, size, "%s %d.%d", kind, port, slot);
}

void clearOpenData(OpenData& o) {
  o.device = 0;
  o.callback = 0;
  o.instance = 0;
  o.flags = 0;
}

void storeOpenData(OpenData& o, const MIDIOPENDESC* desc, DWORD flags) {
  o.device = reinterpret_cast<DWORD_PTR>(desc ? desc->hMidi : nullptr);
  o.callback = desc ? desc->dwCallback : 0;
  o.instance = desc ? desc->dwInstance : 0;
  o.flags = flags;
}

bool isChannelStatus(BYTE s) { return s >= 0x80 && s <= 0xEF; }

// ---- Clean-up ---------------------------------------------------------------------

// Frees a slot whose owner ended. Whoever swaps the ended owner for its own name
// (marked as releasing) does the freeing, so two processes cleaning up side by side
// free it once; should the freeing process be killed halfway, the slot names an ended
// process again and the next clean-up frees it.
bool claimEnded(Shared<Owner>& owner, Owner ended) {
  return owner.compare_exchange_strong(ended, selfOwner() | kOwnerReleasing);
}

void releaseEndedWriter(SharedBlock& b, int port, int w, Owner ended) {
  WriterSlot& s = b.writer[port][w];
  if (!claimEnded(s.owner, ended)) return;
  // Its handles and views ended with its process.
  s.mutex = nullptr;
  s.mapping = nullptr;
  s.view = nullptr;
  for (int i = 0; i < kSlots; ++i) s.notify[i] = s.data[i] = nullptr;
  s.running = 0;
  clearOpenData(b.writerOpen[port][w]);
  s.owner = 0;
  if (writerCount(b, port) == 0) b.active[port] = 0;
}

void releaseEndedReader(SharedBlock& b, int port, int i, Owner ended) {
  if (!claimEnded(b.readerOwner[port][i], ended)) return;
  b.started[port][i] = 0;
  b.delivery[port][i].running = 0;
  b.reader[port][i].head = nullptr;
  b.reader[port][i].view = nullptr;
  b.reader[port][i].mapping = nullptr;
  clearOpenData(b.readerOpen[port][i]);
  b.readerOwner[port][i] = 0;
}

// The holder of a port's lock records the time whenever it moves on (see lockProgress).
void noteProgress(SharedBlock& b, int port) { b.lockProgress[port].store(GetTickCount()); }

// ---- Mailbox hand-over --------------------------------------------------------------

// Takes reader i's mailbox for the writer w. A mailbox that stays taken for 3000 ms
// is given up, except where its holder can no longer free it: a reader whose process
// ended is let go of at once, and a mailbox held by a sender that died between taking
// and handing it on is taken over.
bool takeMailbox(SharedBlock& b, int port, WriterSlot& w, int i) {
  HANDLE notify = w.notify[i].load();
  if (!notify) return false;
  // A reader that sends from its own callback (MIDI thru, an echo) runs on its
  // delivery thread, which holds its own mailbox until the callback returns: waiting
  // for it would only miss the delivery after 3000 ms.
  if (isOwnDeliveryThread(port, i)) return false;
  Mailbox& m = b.mailbox[port][i];
  const DWORD r = WaitForSingleObject(notify, kMailboxWaitMs);
  noteProgress(b, port);
  if (r == WAIT_TIMEOUT) {
    const Owner reader = b.readerOwner[port][i].load();
    if (ownerEnded(reader)) {
      releaseEndedReader(b, port, i, reader);
      return false;
    }
    const DWORD holder = m.holderPid.load();
    if (holder != 0 && !processEnded(holder, m.holderStart.load())) return false;
  } else if (r != WAIT_OBJECT_0) {
    return false;
  }
  m.holderStart = selfStart();
  m.holderPid = selfPid();
  return true;
}

bool handOver(SharedBlock& b, int port, WriterSlot& w, int i, DWORD code, DWORD p1, DWORD p2) {
  if (!takeMailbox(b, port, w, i)) return false;
  Mailbox& m = b.mailbox[port][i];
  m.code = code;
  m.p1 = p1;
  m.p2 = p2;
  SetEvent(w.data[i].load());
  return true;
}

bool readerStarted(SharedBlock& b, int port, int i) {
  return b.readerOwner[port][i].load() && b.started[port][i].load();
}

DWORD readerTime(SharedBlock& b, int port, int i) { return GetTickCount() - b.reader[port][i].startTime.load(); }

// ---- Delivery thread ------------------------------------------------------------------

void fillBuffers(SharedBlock& b, int port, int i, DWORD bytes, DWORD time) {
  const BYTE* view = b.reader[port][i].view.load();
  DWORD done = 0;
  while (done < bytes && view) {
    g_listLock[port][i].lock();
    MIDIHDR* hdr = b.reader[port][i].head.load();
    if (hdr) b.reader[port][i].head = hdr->lpNext;
    g_listLock[port][i].unlock();
    if (!hdr) return;  // no buffer left: the rest of the chunk is dropped
    const DWORD n = std::min(hdr->dwBufferLength, bytes - done);
    std::memcpy(hdr->lpData, view + done, n);
    done += n;
    hdr->dwBytesRecorded = n;
    hdr->lpNext = nullptr;
    hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    callClient(b.readerOpen[port][i], MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), time++);
  }
}

void showWarning(DWORD portNumber) {
  char text[64];
  std::snprintf(text, sizeof(text), "MIDI Feedback detected! - Disabling Port: %d", static_cast<int>(portNumber));
  MessageBoxA(nullptr, text, "MIDI LoopBack", MB_OK | MB_ICONERROR | MB_SYSTEMMODAL);
}

int threadPriority(int setting) {
  switch (setting) {
    case 1:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case 2:
      return THREAD_PRIORITY_HIGHEST;
    case 3:
      return THREAD_PRIORITY_TIME_CRITICAL;
    default:
      return THREAD_PRIORITY_NORMAL;
  }
}

DWORD deliveryMain(LPVOID arg) {
  auto* d = static_cast<Delivery*>(arg);
  SharedBlock* b = block();
  const int port = d->port;
  const int i = d->slot;
  d->threadId = currentThreadId();
  if (b) {
    SetThreadPriority(GetCurrentThread(), threadPriority(b->settings[kThreadPriority].load()));
    Mailbox& m = b->mailbox[port][i];
    // A thread asked to stop may have outlived its close (a warning box it showed was
    // open longer than the close waits) and its slot may serve another reader now: it
    // looks at the stop flag before every wait and after every action, and once asked
    // to stop it never touches the mailbox or the two events again.
    while (!d->stop.load()) {
      const DWORD r = WaitForSingleObject(d->data, INFINITE);
      if (d->stop.load() || r != WAIT_OBJECT_0) break;
      // The mailbox is this reader's until it sets notify again.
      m.holderStart = selfStart();
      m.holderPid = selfPid();
      const DWORD code = m.code.load();
      const DWORD p1 = m.p1.load();
      const DWORD p2 = m.p2.load();
      switch (code) {
        case kMailShort:
        case kMailLong:
          // The close of this slot waits while a callback runs (see stopDelivery).
          d->inCallback = true;
          if (!d->stop.load() && b->started[port][i].load()) {
            if (code == kMailShort)
              callClient(b->readerOpen[port][i], MIM_DATA, p1, p2);
            else
              fillBuffers(*b, port, i, std::min(p1, kChunkBytes), p2);
          }
          d->inCallback = false;
          break;
        case kMailWarning:
          showWarning(p1);
          break;
        default:
          break;
      }
      if (d->stop.load()) break;
      m.holderPid = 0;
      SetEvent(d->notify);
    }
  }
  // A close that gave up waiting for this thread left the clean-up to it.
  if (d->ownership.exchange(2) == 1) freeDelivery(d);
  return 0;
}

// Stops a delivery thread of this process: stop flag, wake it, wait up to 1000 ms. A
// thread that is calling the client back is waited for until the callback returns,
// however long it takes: the client frees what its callback uses once the close
// returns. Only a thread held up otherwise (a warning box open on it) is given up on;
// it then frees its own record when it ends. A close from the slot's own callback
// cannot wait for itself and leaves the thread to end when the callback returns.
void stopDelivery(Delivery* d) {
  d->stop = true;
  SetEvent(d->data);
  bool ended = false;
  if (d->threadId.load() != currentThreadId()) {
    for (;;) {
      ended = WaitForSingleObject(d->thread, kThreadStopWaitMs) == WAIT_OBJECT_0;
      if (ended || !d->inCallback.load()) break;
    }
  }
  if (ended) {
    // The thread left the mailbox as it was (perhaps taken by a writer that is still
    // waiting to hand over): with the thread gone it is free, and a writer waiting for
    // it goes on at once rather than after its wait runs out.
    if (SharedBlock* b = block()) b->mailbox[d->port][d->slot].holderPid = 0;
    SetEvent(d->notify);
  }
  if (ended || d->ownership.exchange(1) == 2) freeDelivery(d);
}

// ---- Pending queue (taken with the port mutex held) -----------------------------------

// The least a sender waits for a busy port lock before it gives up: a queued short
// message, and a long buffer or a reset (which cannot be queued).
constexpr DWORD kQueuedSenderWaitMs = 20;
// A lock whose holder has not moved on for this long is stuck: every step of a
// delivery (one mailbox hand-over) ends within 3000 ms.
constexpr DWORD kLockStuckMs = kMailboxWaitMs + 1000;
// How often a waiting sender looks whether it may stop waiting.
constexpr DWORD kLockPollMs = 5;

// Moves the write index on from `pos` when it still stands there: every sender and
// the drainer do this for a cell filled by a sender that has not done it yet (or
// never will, having been killed right after filling it).
void passFilledCell(PendingQueue& q, DWORD pos) { q.writeIndex.compare_exchange_strong(pos, pos + 1); }

// A sender that finds the port lock taken queues its message here without the lock:
// it fills the cell at the write index in one step (sequence and send together) and
// then moves the index on.
DWORD enqueue(SharedBlock& b, int port, WriterSlot& w, DWORD message, bool& queued, DWORD& at) {
  PendingQueue& q = b.queue[port];
  queued = false;
  const std::uint64_t send = packSend(w.index.load(), message, ownDeliverySlot(port));
  for (;;) {
    const DWORD pos = q.writeIndex.load();
    std::atomic<std::uint64_t>& cell = q.cells[pos % kQueueSize];
    std::uint64_t c = cell.load();
    const auto ahead = static_cast<std::int32_t>(cellSequence(c) - pos);
    if (ahead < 0) {
      // Still holding the send of the previous round: 64 sends are waiting.
      shutDownPort(b, port, w);
      return MMSYSERR_NOTENABLED;
    }
    if (ahead == 0) {
      if (!cell.compare_exchange_strong(c, queueCell(pos + 1, send))) continue;
      passFilledCell(q, pos);
      queued = true;
      at = pos;
      return MMSYSERR_NOERROR;
    }
    // Filled (or already drained) but the index not yet moved on: move it and retry.
    passFilledCell(q, pos);
  }
}

// Takes the oldest pending send (the port lock held); false when none is left.
bool dequeue(SharedBlock& b, int port, int& writer, DWORD& message, int& skipReader) {
  PendingQueue& q = b.queue[port];
  for (;;) {
    const DWORD pos = q.readIndex.load();
    std::atomic<std::uint64_t>& cell = q.cells[pos % kQueueSize];
    const std::uint64_t c = cell.load();
    const auto ahead = static_cast<std::int32_t>(cellSequence(c) - pos);
    if (ahead > 1) {
      // Freed (and perhaps filled again for the next round) after a drainer that was
      // killed before it moved the read index on had taken it.
      q.readIndex.store(pos + 1);
      continue;
    }
    if (ahead != 1) return false;  // nothing filled there yet
    // Freed before the index moves on, so that a drainer killed in between leaves a
    // cell the next one recognises (above) rather than one filled for ever.
    cell.store(queueCell(pos + kQueueSize));
    q.readIndex.store(pos + 1);
    passFilledCell(q, pos);
    if (c & kSendDropped) continue;
    message = static_cast<DWORD>(c & kSendMessageMask);
    writer = static_cast<int>((c >> kSendWriterShift) & 3);
    skipReader = static_cast<int>((c >> kSendSkipShift) & 3) - 1;
    return true;
  }
}

// Sends waiting in the queue: the filled cells from the read index on (one more when
// a sender has not moved the write index on yet).
int waitingSends(const PendingQueue& q) {
  const DWORD read = q.readIndex.load();
  const auto n = static_cast<std::int32_t>(q.writeIndex.load() - read);
  const bool next = cellSequence(q.cells[(read + std::max(n, 0)) % kQueueSize].load()) == read + std::max(n, 0) + 1;
  return std::max(n, 0) + (next ? 1 : 0);
}

// True once the send queued at ring position `pos` has been taken out to be performed.
bool sendTaken(const PendingQueue& q, DWORD pos) {
  return static_cast<std::int32_t>(q.readIndex.load() - pos) > 0;
}

bool lockPort(SharedBlock& b, int port, HANDLE mutex, DWORD ms) {
  const DWORD r = WaitForSingleObject(mutex, ms);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
  noteProgress(b, port);
  return true;
}

// Takes the port lock, waiting at least `leastMs` and then as long as its holder keeps
// moving on: a holder waiting for a slow or dead reader's mailbox holds the lock for
// seconds and is no reason to give up. Stops early, without the lock, once `done`
// answers true.
template <typename Done>
bool lockPatiently(SharedBlock& b, int port, HANDLE mutex, DWORD leastMs, Done done) {
  const DWORD began = GetTickCount();
  for (;;) {
    if (lockPort(b, port, mutex, kLockPollMs)) return true;
    if (done()) return false;
    const DWORD now = GetTickCount();
    // Signed: the holder may have noted a time just after this sender read the clock.
    const auto still = static_cast<std::int32_t>(now - b.lockProgress[port].load());
    if (now - began >= leastMs && still > static_cast<std::int32_t>(kLockStuckMs)) return false;
  }
}

// ---- Performing sends -------------------------------------------------------------------

// Hands a short message to every started reader, with the probe first where the
// feedback rules call for it. `from` is the writer slot that issued the message: its
// running status applies, whichever writer performs the send.
void performShort(SharedBlock& b, int port, WriterSlot& w, int from, DWORD message, int skipReader = -1) {
  WriterSlot& issuer = b.writer[port][from];
  const BYTE s = static_cast<BYTE>(message & 0xFF);
  const DWORD running = issuer.running.load();
  if (isChannelStatus(s))
    issuer.running = s;
  else if (s >= 0xF0 && s <= 0xF7)
    issuer.running = 0;
  else if (s < 0x80 && running != 0)
    message = (message << 8) | running;

  const bool probeDue = advanceCounter(b, port);
  const int mode = b.cache.mode.load();
  // The data rate is what the writers send: each message is measured once, however
  // many readers it goes to (counting it per reader would make three readers of a
  // port at a third of the limit look like a port over it). A message that reaches no
  // started reader is not measured.
  bool anyReader = false;
  for (int i = 0; i < kSlots && !anyReader; ++i) anyReader = i != skipReader && readerStarted(b, port, i);
  bool probe = mode == 1 && probeDue;
  if (anyReader && (mode == 2 || mode == 3)) {
    const bool within = measureRate(b, port, GetTickCount());
    if (mode == 3 && !within) probe = true;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (i == skipReader || !readerStarted(b, port, i)) continue;
    if (probe) handOver(b, port, w, i, kMailShort, b.feedback[port].probe.load(), readerTime(b, port, i));
    handOver(b, port, w, i, kMailShort, message, readerTime(b, port, i));
  }
}

void handToReaders(SharedBlock& b, int port, WriterSlot& w, DWORD message) {
  for (int i = 0; i < kSlots; ++i)
    if (readerStarted(b, port, i)) handOver(b, port, w, i, kMailShort, message, readerTime(b, port, i));
}

// A long buffer of channel messages, split into short ones (running status allowed).
void splitChannelMessages(SharedBlock& b, int port, WriterSlot& w, const BYTE* data, DWORD length) {
  BYTE status = 0;
  int expected = 0;
  DWORD at = 0;
  while (at < length) {
    const BYTE first = data[at];
    DWORD message = 0;
    DWORD advance = 0;
    if (isChannelStatus(first)) {
      const BYTE kind = first & 0xF0;
      status = first;
      expected = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
      if (at + expected > length) break;
      message = first | (DWORD(data[at + 1]) << 8);
      if (expected == 3) message |= DWORD(data[at + 2]) << 16;
      advance = expected;
    } else if (first >= 0xF0) {
      break;
    } else if (expected == 2) {
      message = status | (DWORD(first) << 8);
      advance = 1;
    } else if (expected == 3) {
      if (at + 2 > length) break;
      message = status | (DWORD(first) << 8) | (DWORD(data[at + 1]) << 16);
      advance = 2;
    } else {
      break;
    }
    handToReaders(b, port, w, message);
    at += advance;
  }
}

// Anything else goes through the port's shared buffer in chunks. Before a chunk is
// written, the writer takes the mailbox of every started reader: each of them has
// then finished copying the previous chunk (from this or any other writer), so no
// reader ever sees a chunk overwritten while it copies.
void sendChunks(SharedBlock& b, int port, WriterSlot& w, const BYTE* data, DWORD length) {
  BYTE* shared = w.view.load();
  if (!shared) return;
  for (DWORD at = 0; at < length;) {
    const DWORD n = std::min(kChunkBytes, length - at);
    bool taken[kSlots] = {};
    for (int i = 0; i < kSlots; ++i) taken[i] = readerStarted(b, port, i) && takeMailbox(b, port, w, i);
    std::memcpy(shared, data + at, n);
    for (int i = 0; i < kSlots; ++i) {
      if (!taken[i]) continue;
      Mailbox& m = b.mailbox[port][i];
      m.code = kMailLong;
      m.p1 = n;
      m.p2 = readerTime(b, port, i);
      SetEvent(w.data[i].load());
    }
    at += n;
  }
}

void performLong(SharedBlock& b, int port, WriterSlot& w, MIDIHDR* hdr) {
  const DWORD length =
      (hdr->dwBytesRecorded > 0 && hdr->dwBytesRecorded < hdr->dwBufferLength) ? hdr->dwBytesRecorded
                                                                                 : hdr->dwBufferLength;
  const auto* data = reinterpret_cast<const BYTE*>(hdr->lpData);
  if (length > 0 && isChannelStatus(data[0]))
    splitChannelMessages(b, port, w, data, length);
  else
    sendChunks(b, port, w, data, length);
  hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
  callClient(b.writerOpen[port][w.index.load()], MOM_DONE, reinterpret_cast<DWORD_PTR>(hdr), 0);
}

// Performs what other senders queued, oldest first, with the port lock held: as many
// entries as were queued when it began. A reader that echoes into the same port
// queues again and again; a bound keeps such a loop from holding this sender for ever
// (the echo then performs its own sends).
void drainLocked(SharedBlock& b, int port, WriterSlot& w) {
  int from = 0;
  int skip = -1;
  DWORD message = 0;
  for (int left = waitingSends(b.queue[port]); left > 0 && dequeue(b, port, from, message, skip); --left)
    performShort(b, port, w, from, message, skip);
}

// Lets go of the port lock. An entry queued while this sender held it, and published
// only after its last look at the queue, is drained here when the lock is still free;
// when another sender has taken it, that one drains before it lets go.
void unlockPort(SharedBlock& b, int port, WriterSlot& w, HANDLE mutex) {
  ReleaseMutex(mutex);
  if (waitingSends(b.queue[port]) == 0 || !lockPort(b, port, mutex, 0)) return;
  drainLocked(b, port, w);
  ReleaseMutex(mutex);
}

void releaseOwnWriter(SharedBlock& b, int port, WriterSlot& s) {
  if (BYTE* view = s.view.exchange(nullptr)) UnmapViewOfFile(view);
  if (HANDLE h = s.mapping.exchange(nullptr)) CloseHandle(h);
  if (HANDLE h = s.mutex.exchange(nullptr)) CloseHandle(h);
  for (int i = 0; i < kSlots; ++i) {
    if (HANDLE h = s.notify[i].exchange(nullptr)) CloseHandle(h);
    if (HANDLE h = s.data[i].exchange(nullptr)) CloseHandle(h);
  }
  s.running = 0;
  clearOpenData(b.writerOpen[port][s.index.load()]);
  s.owner = 0;
  if (writerCount(b, port) == 0) b.active[port] = 0;
}

void releaseOwnReader(SharedBlock& b, int port, int i) {
  ReaderState& r = b.reader[port][i];
  if (const BYTE* view = r.view.exchange(nullptr)) UnmapViewOfFile(view);
  if (HANDLE h = r.mapping.exchange(nullptr)) CloseHandle(h);
  r.head = nullptr;
  b.started[port][i] = 0;
  clearOpenData(b.readerOpen[port][i]);
  b.delivery[port][i].running = 0;
  b.readerOwner[port][i] = 0;
}

}  // namespace

void callClient(const OpenData& client, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  DriverCallback(client.callback.load(), client.flags.load() >> 16, reinterpret_cast<HANDLE>(client.device.load()),
                 msg, client.instance.load(), p1, p2);
}

// ---- Clean-up ---------------------------------------------------------------------------

void cleanUpEnded(SharedBlock& b) {
  for (int p = 0; p < kMaxPorts; ++p) {
    for (int w = 0; w < kSlots; ++w) {
      const Owner o = b.writer[p][w].owner.load();
      if (ownerEnded(o)) releaseEndedWriter(b, p, w, o);
    }
  }
  for (int p = 0; p < kMaxPorts; ++p) {
    for (int i = 0; i < kSlots; ++i) {
      const Owner o = b.readerOwner[p][i].load();
      if (ownerEnded(o)) releaseEndedReader(b, p, i, o);
    }
  }
}

// ---- Writers ------------------------------------------------------------------------------

DWORD openWriter(SharedBlock& b, int port, DWORD_PTR* user, const MIDIOPENDESC* desc, DWORD flags) {
  cleanUpEnded(b);
  if (writerCount(b, port) == 0) {
    ensureCache(b);
    for (WriterSlot& s : b.writer[port])
      if (!s.owner.load()) s.running = 0;
  }
  WriterSlot* slot = nullptr;
  const Owner self = selfOwner();
  for (WriterSlot& s : b.writer[port]) {
    Owner expected = 0;
    if (s.owner.compare_exchange_strong(expected, self)) {
      slot = &s;
      break;
    }
  }
  if (!slot) return MMSYSERR_ALLOCATED;
  resetPortFeedback(b, port);
  b.active[port] = 1;
  storeOpenData(b.writerOpen[port][slot->index.load()], desc, flags);
  slot->running = 0;

  char name[48];
  bool ok = true;
  for (int i = 0; i < kSlots && ok; ++i) {
    objectName(name, sizeof(name), "TandixEvent", port, i);
    slot->data[i] = CreateEventA(nullptr, FALSE, FALSE, name);
    objectName(name, sizeof(name), "TandixNotify", port, i);
    slot->notify[i] = CreateEventA(nullptr, FALSE, TRUE, name);
    ok = slot->data[i].load() && slot->notify[i].load();
  }
  if (ok) {
    objectName(name, sizeof(name), "TandixMutex", port);
    slot->mutex = CreateMutexA(nullptr, FALSE, name);
    objectName(name, sizeof(name), "TandixMemMap", port);
    slot->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kChunkBytes, name);
    if (slot->mapping.load())
      slot->view = static_cast<BYTE*>(MapViewOfFile(slot->mapping.load(), FILE_MAP_ALL_ACCESS, 0, 0, kChunkBytes));
    ok = slot->mutex.load() && slot->view.load();
  }
  if (!ok) {
    releaseOwnWriter(b, port, *slot);
    return MMSYSERR_NOMEM;
  }
  *user = reinterpret_cast<DWORD_PTR>(slot);
  callClient(b.writerOpen[port][slot->index.load()], MOM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

WriterSlot* writerFromHandle(SharedBlock& b, int port, DWORD_PTR user) {
  for (WriterSlot& s : b.writer[port])
    if (reinterpret_cast<DWORD_PTR>(&s) == user && s.owner.load() == selfOwner()) return &s;
  return nullptr;
}

DWORD closeWriter(SharedBlock& b, int port, WriterSlot& w) {
  // Long buffers are sent on the caller's thread and never wait in the pending queue,
  // so nothing of this client can still be playing here.
  callClient(b.writerOpen[port][w.index.load()], MOM_CLOSE, 0, 0);
  releaseOwnWriter(b, port, w);
  return MMSYSERR_NOERROR;
}

// Sends are performed with the port lock held, so that the readers get each writer's
// messages in the order it sent them: a sender that finds the lock taken queues its
// message for the holder, and a holder performs what is queued before its own message
// and again after it.
DWORD sendShort(SharedBlock& b, int port, WriterSlot& w, DWORD message) {
  HANDLE mutex = w.mutex.load();
  if (!lockPort(b, port, mutex, 0)) {
    bool queued = false;
    DWORD at = 0;
    const DWORD r = enqueue(b, port, w, message, queued, at);
    if (!queued) return r;
    // The sender then waits until its message is taken out to be performed, or until
    // it gets the lock and drains the queue itself, for as long as a delivery can
    // take: that holds a writer to one waiting message, instead of letting it fill
    // the queue while the holder waits for a slow reader. Only a lock that is stuck
    // leaves messages in the queue until it overflows. A reader's delivery thread
    // sending from its callback does not wait: the holder may be waiting for its
    // mailbox.
    const bool locked = ownDeliverySlot(port) >= 0
                            ? lockPort(b, port, mutex, 0)
                            : lockPatiently(b, port, mutex, kQueuedSenderWaitMs,
                                            [&] { return sendTaken(b.queue[port], at); });
    if (locked) {
      drainLocked(b, port, w);
      unlockPort(b, port, w, mutex);
    }
    return r;
  }
  drainLocked(b, port, w);
  performShort(b, port, w, w.index.load(), message);
  drainLocked(b, port, w);
  unlockPort(b, port, w, mutex);
  return MMSYSERR_NOERROR;
}

DWORD sendLong(SharedBlock& b, int port, WriterSlot& w, MIDIHDR* hdr) {
  // A long buffer is referenced by an address valid only in this process, so it never
  // waits in the queue for a sender of another process: when the lock is busy this
  // sender waits for it instead: at least 258 ms, and as long as the holder moves on.
  HANDLE mutex = w.mutex.load();
  if (!lockPatiently(b, port, mutex, kPortLockWaitMs, [] { return false; })) {
    hdr->dwFlags &= ~MHDR_INQUEUE;
    return MIDIERR_NOTREADY;
  }
  drainLocked(b, port, w);
  performLong(b, port, w, hdr);
  drainLocked(b, port, w);
  unlockPort(b, port, w, mutex);
  return MMSYSERR_NOERROR;
}

DWORD resetWriter(SharedBlock& b, int port, WriterSlot& w) {
  HANDLE mutex = w.mutex.load();
  // Waits for the lock as a long send does. A lock that is stuck drains nothing, so
  // the waiting sends are marked without it rather than left to go out later.
  const bool locked = lockPatiently(b, port, mutex, kPortLockWaitMs, [] { return false; });
  PendingQueue& q = b.queue[port];
  const std::uint64_t mine = static_cast<std::uint64_t>(w.index.load() & 3) << kSendWriterShift;
  for (int k = 0; k < kQueueSize; ++k) {
    std::uint64_t c = q.cells[k].load();
    // A filled cell's sequence is one past its position; a free one's is its position.
    const bool filled = cellSequence(c) % kQueueSize == static_cast<DWORD>(k + 1) % kQueueSize;
    if (filled && (c & (3ull << kSendWriterShift)) == mine && !(c & kSendDropped))
      q.cells[k].compare_exchange_strong(c, c | kSendDropped);
  }
  if (locked) ReleaseMutex(mutex);
  w.running = 0;
  return MMSYSERR_NOERROR;
}

void shutDownPort(SharedBlock& b, int port, WriterSlot& w) {
  // Two writers (say a sender and the reader echoing it) can find the feedback at the
  // same moment: only the one that turns the port off warns, so the user sees one box.
  if (b.active[port].exchange(0) == 0) return;
  for (int i = 0; i < kSlots; ++i) b.started[port][i] = 0;
  // The warning goes to the first reader that can show it: one whose process ended
  // shows nothing, and one that leaves its mailbox taken does not take it; the next
  // reader is tried then.
  for (int i = 0; i < kSlots; ++i) {
    const Owner o = b.readerOwner[port][i].load();
    if (!o || !b.delivery[port][i].running.load() || ownerEnded(o)) continue;
    // When that reader's own delivery thread is the sender (it echoed from its
    // callback), it shows the warning right here instead of to itself by mailbox.
    if (isOwnDeliveryThread(port, i)) {
      showWarning(static_cast<DWORD>(port + 1));
      break;
    }
    if (handOver(b, port, w, i, kMailWarning, static_cast<DWORD>(port + 1), 0)) break;
  }
}

// ---- Readers ------------------------------------------------------------------------------

DWORD openReader(SharedBlock& b, int port, DWORD_PTR* user, const MIDIOPENDESC* desc, DWORD flags) {
  cleanUpEnded(b);
  int slot = -1;
  const Owner self = selfOwner();
  for (int i = 0; i < kSlots; ++i) {
    Owner expected = 0;
    if (b.readerOwner[port][i].compare_exchange_strong(expected, self)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return MMSYSERR_ALLOCATED;
  resetPortFeedback(b, port);
  b.started[port][slot] = 0;
  storeOpenData(b.readerOpen[port][slot], desc, flags);
  ReaderState& r = b.reader[port][slot];
  r.head = nullptr;
  r.startTime = GetTickCount();

  auto* d = new Delivery;
  d->port = port;
  d->slot = slot;
  char name[48];
  objectName(name, sizeof(name), "TandixEvent", port, slot);
  d->data = CreateEventA(nullptr, FALSE, FALSE, name);
  objectName(name, sizeof(name), "TandixNotify", port, slot);
  d->notify = CreateEventA(nullptr, FALSE, TRUE, name);
  bool ok = d->data && d->notify;
  if (ok) {
    // A fresh slot starts with a free mailbox, whatever an earlier reader of the slot
    // that ended mid-delivery left behind.
    ResetEvent(d->data);
    b.mailbox[port][slot].holderPid = 0;
    SetEvent(d->notify);
    objectName(name, sizeof(name), "TandixMemMap", port);
    r.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kChunkBytes, name);
    if (r.mapping.load())
      r.view = static_cast<const BYTE*>(MapViewOfFile(r.mapping.load(), FILE_MAP_READ, 0, 0, kChunkBytes));
    ok = r.view.load() != nullptr;
  }
  if (ok) {
    DeliveryRecord& rec = b.delivery[port][slot];
    rec.port = port;
    rec.slot = slot;
    DWORD tid = 0;
    d->thread = CreateThread(nullptr, 0, deliveryMain, d, 0, &tid);
    rec.tid = tid;
    rec.running = d->thread != nullptr;
    ok = d->thread != nullptr;
  }
  if (!ok) {
    freeDelivery(d);
    releaseOwnReader(b, port, slot);
    return MMSYSERR_NOMEM;
  }
  g_delivery[port][slot] = d;
  // Only a class asked for is given to the process: the default leaves every thread's
  // priority as it is (a program may have raised its own threads).
  const int cls = b.settings[kThreadClass].load();
  if (cls == 1 || cls == 2) SetPriorityClass(GetCurrentProcess(), cls == 1 ? HIGH_PRIORITY_CLASS : REALTIME_PRIORITY_CLASS);
  *user = static_cast<DWORD_PTR>(slot);
  callClient(b.readerOpen[port][slot], MIM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

bool ownsReader(SharedBlock& b, int port, DWORD_PTR user) {
  if (user >= static_cast<DWORD_PTR>(kSlots)) return false;
  const int i = static_cast<int>(user);
  return b.readerOwner[port][i].load() == selfOwner() && g_delivery[port][i].load();
}

DWORD closeReader(SharedBlock& b, int port, int i) {
  if (b.reader[port][i].head.load()) return MIDIERR_STILLPLAYING;
  b.started[port][i] = 0;
  if (Delivery* d = g_delivery[port][i].exchange(nullptr)) {
    stopDelivery(d);
  }
  callClient(b.readerOpen[port][i], MIM_CLOSE, 0, 0);
  releaseOwnReader(b, port, i);
  return MMSYSERR_NOERROR;
}

DWORD addBuffer(SharedBlock& b, int port, int i, MIDIHDR* hdr) {
  if (!(hdr->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
  if (hdr->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
  hdr->dwFlags = (hdr->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
  hdr->dwBytesRecorded = 0;
  g_listLock[port][i].lock();
  hdr->lpNext = b.reader[port][i].head.load();
  b.reader[port][i].head = hdr;
  g_listLock[port][i].unlock();
  return MMSYSERR_NOERROR;
}

DWORD startReader(SharedBlock& b, int port, int i) {
  b.reader[port][i].startTime = GetTickCount();
  b.started[port][i] = 1;
  return MMSYSERR_NOERROR;
}

DWORD stopReader(SharedBlock& b, int port, int i) {
  b.started[port][i] = 0;
  return MMSYSERR_NOERROR;
}

DWORD resetReader(SharedBlock& b, int port, int i) {
  b.started[port][i] = 0;
  g_listLock[port][i].lock();
  MIDIHDR* hdr = b.reader[port][i].head.exchange(nullptr);
  g_listLock[port][i].unlock();
  while (hdr) {
    MIDIHDR* next = hdr->lpNext;
    hdr->lpNext = nullptr;
    hdr->dwBytesRecorded = 0;
    hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    callClient(b.readerOpen[port][i], MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), 0);
    hdr = next;
  }
  return MMSYSERR_NOERROR;
}

}  // namespace tandix
