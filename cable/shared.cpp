// Mapping the shared block and its initial data.
#include "cable/shared.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>

#include "cable/settings.h"

namespace tandix {
namespace {

// The initial data: everything 0, except the alias, the six settings (-1: not loaded
// yet), the cached controller ID (-1: load before use) and the writer slots'
// indices (the pending queues number their cells themselves).
void initialData(void* data, DWORD size, void*) {
  std::memset(data, 0, size);
  auto* b = new (data) SharedBlock();
  std::strncpy(b->alias, kDriverAlias, sizeof(b->alias) - 1);
  for (auto& s : b->settings) s = -1;
  b->cache.id = -1;
  for (int p = 0; p < kMaxPorts; ++p)
    for (int w = 0; w < kSlots; ++w) b->writer[p][w].index = w;
}

std::mutex g_mapLock;
HANDLE g_section = nullptr;
std::atomic<SharedBlock*> g_block{nullptr};

}  // namespace

SharedBlock* block() {
  if (SharedBlock* b = g_block.load(std::memory_order_acquire)) return b;
  std::lock_guard lock(g_mapLock);
  if (SharedBlock* b = g_block.load()) return b;
  HANDLE section = CreateSharedSectionA(kSharedBlockName, sizeof(SharedBlock), initialData, nullptr);
  if (!section) return nullptr;
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedBlock));
  if (!view) {
    CloseHandle(section);
    return nullptr;
  }
  g_section = section;
  g_block.store(static_cast<SharedBlock*>(view), std::memory_order_release);
  return static_cast<SharedBlock*>(view);
}

void releaseBlock() {
  std::lock_guard lock(g_mapLock);
  if (SharedBlock* b = g_block.exchange(nullptr)) UnmapViewOfFile(b);
  if (g_section) CloseHandle(g_section);
  g_section = nullptr;
}

int portCount(SharedBlock& b) {
  int n = b.portCount.load();
  if (n != 0) return n;
  if (b.settings[kMaxPort].load() == -1) loadSettingsInto(b);
  int wanted = b.settings[kMaxPort].load();
  n = wanted == 0 ? 1 : (wanted < 0 || wanted > kMaxPorts) ? kMaxPorts : wanted;
  int expected = 0;
  // The first process to work it out fixes it for everyone.
  if (!b.portCount.compare_exchange_strong(expected, n)) n = expected;
  return n;
}

// This process's ID and start time, asked once: the hand-over names its holder with
// them for every message. A child made by fork is another process, so the cache is
// emptied in the child.
namespace {
std::atomic<DWORD> g_selfPid{0};
std::atomic<ULONGLONG> g_selfStart{0};
std::once_flag g_forkHook;
void forgetSelf() {
  g_selfPid = 0;
  g_selfStart = 0;
}
void learnSelf() {
  std::call_once(g_forkHook, [] { pthread_atfork(nullptr, nullptr, forgetSelf); });
  const DWORD pid = GetCurrentProcessId();
  g_selfStart = GetProcessStartTime(pid);
  g_selfPid = pid;
}
}  // namespace

DWORD selfPid() {
  if (g_selfPid.load() == 0) learnSelf();
  return g_selfPid.load();
}

ULONGLONG selfStart() {
  if (g_selfPid.load() == 0) learnSelf();
  return g_selfStart.load();
}

Owner selfOwner() { return ownerOf(selfPid(), selfStart()); }

bool processEnded(DWORD pid, ULONGLONG start) { return pid != 0 && !IsProcessRunning(pid, start); }

bool ownerEnded(Owner o) {
  const DWORD pid = ownerPid(o);
  if (pid == 0) return false;
  const ULONGLONG start = GetProcessStartTime(pid);
  if (start == 0 || ownerOf(pid, start) != (o & ~kOwnerReleasing)) return true;
  return !IsProcessRunning(pid, start);
}

int readerCount(const SharedBlock& b, int port) {
  int n = 0;
  for (const auto& o : b.readerOwner[port]) n += o.load() != 0;
  return n;
}

int writerCount(const SharedBlock& b, int port) {
  int n = 0;
  for (const WriterSlot& s : b.writer[port]) n += s.owner.load() != 0;
  return n;
}

}  // namespace tandix
