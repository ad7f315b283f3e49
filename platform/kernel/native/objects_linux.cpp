// Handles, events, mutexes, sections and threads on Linux.
//
// An event is one 32-bit word in shared memory (1 = set) with a futex to sleep on:
// there is no lock inside it, so a process killed at any instruction cannot leave it
// stuck. A mutex is a process-shared, robust pthread mutex: the kernel marks it when
// its owner dies, and the next owner is told (WAIT_ABANDONED). Recursion is counted by
// each thread for itself.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/kernel.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/shared_object.h"

namespace rig::kernel {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// ---- the handle table ----

// How deep each thread holds each mutex, by the mutex's identity (the same for every
// handle and mapping of it in this process). Ownership is a thread's own business:
// nothing another thread or process does can change these counts, so they answer
// "does this thread own it" without asking the shared lock word. A fixed table, so
// that taking and letting go of a mutex allocates nothing (real-time senders take one
// for every message); a thread may hold up to 32 mutexes at once.
class HeldMutexes {
public:
    using Id = std::pair<std::uint64_t, std::uint64_t>;
    static constexpr int kCapacity = 32;

    // The depth this thread holds the mutex with, or null when it does not hold it.
    int* find(const Id& id) {
        for (int i = 0; i < count_; ++i)
            if (entries_[i].id == id) return &entries_[i].depth;
        return nullptr;
    }
    // Records a first hold; false when the table is full.
    bool add(const Id& id) {
        if (count_ == kCapacity) return false;
        entries_[count_++] = Entry {id, 1};
        return true;
    }
    bool full() const { return count_ == kCapacity; }
    void remove(const Id& id) {
        for (int i = 0; i < count_; ++i) {
            if (entries_[i].id != id) continue;
            entries_[i] = entries_[--count_];
            return;
        }
    }
    void clear() { count_ = 0; }

private:
    struct Entry {
        Id id;
        int depth;
    };
    Entry entries_[kCapacity];
    int count_ = 0;
};
thread_local HeldMutexes heldMutexes;

std::mutex tableLock;
std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> handles;
std::uintptr_t nextHandle = 0x100;

// A child made by fork gets none of its parent's handles (as a new process would):
// the shared descriptions and locks it inherited must not be mistaken for its own.
void forgetHandlesInChild();
void lockTable() { tableLock.lock(); }
void unlockTable() { tableLock.unlock(); }
const bool forkHandlerInstalled = [] {
    ::pthread_atfork(lockTable, unlockTable, [] {
        unlockTable();
        forgetHandlesInChild();
    });
    return true;
}();

struct View {
    std::shared_ptr<Object> section;  // keeps the section alive while mapped
    std::size_t length;
};
std::map<const void*, View> views;

HANDLE addHandle(std::shared_ptr<Object> obj) {
    std::lock_guard<std::mutex> guard(tableLock);
    const std::uintptr_t h = nextHandle;
    nextHandle += 4;
    handles.emplace(h, std::move(obj));
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> findHandle(HANDLE h) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == handles.end() ? nullptr : it->second;
}

template <class T>
std::shared_ptr<T> findAs(HANDLE h) {
    auto obj = findHandle(h);
    auto typed = std::dynamic_pointer_cast<T>(obj);
    if (!typed) SetLastError(ERROR_INVALID_HANDLE);
    return typed;
}

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
    // Shared futexes (no private flag): waiters and wakers are in different processes.
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

timespec deadlineAfter(clockid_t clock, DWORD ms) {
    timespec t {};
    ::clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// ---- events ----

// The longest a waiter sleeps before it looks at the event's word again (see wait).
constexpr DWORD kSleepSliceMs = 100;

struct EventState {
    std::atomic<std::uint32_t> signalled;
    std::atomic<std::uint32_t> waiters;  // may overcount after a waiter died: costs a wake, no more
    std::uint32_t manualReset;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// How long a waiter looks at the word before it sleeps: about as long as a sleep and a
// wake-up cost together, so a set that comes that soon is seen without either.
constexpr int kSpinRounds = 200;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// True when the event was seen set while spinning (the caller then tries to take it).
bool spinUntilSet(EventState* s) {
    for (int i = 0; i < kSpinRounds; ++i) {
        if (s->signalled.load(std::memory_order_relaxed)) return true;
        cpuRelax();
    }
    return false;
}

struct Event : Object {
    std::shared_ptr<SharedObject> mem;
    void forgetInChild() override { mem->forgetInChild(); }
    EventState* state() const { return static_cast<EventState*>(mem->payload()); }

    DWORD wait(DWORD ms) override {
        EventState* s = state();
        const timespec deadline = deadlineAfter(CLOCK_MONOTONIC, ms == INFINITE ? 0 : ms);
        for (;;) {
            if (s->manualReset) {
                if (s->signalled.load()) return WAIT_OBJECT_0;
            } else {
                std::uint32_t expected = 1;
                if (s->signalled.compare_exchange_strong(expected, 0)) return WAIT_OBJECT_0;
            }
            if (ms == 0) return WAIT_TIMEOUT;
            // Between processes that hand messages back and forth, the other side
            // usually sets the event within a few microseconds: look for that briefly
            // before paying for a sleep and a wake-up in the kernel.
            if (spinUntilSet(s)) continue;
            // A setter killed between marking the event set and waking the sleepers
            // would leave them asleep while it is set; so no sleep lasts longer than a
            // slice, after which the word is looked at again.
            const timespec slice = deadlineAfter(CLOCK_MONOTONIC, kSleepSliceMs);
            const bool lastSlice = ms != INFINITE && !before(slice, deadline);
            s->waiters.fetch_add(1);
            const long rc = futex(&s->signalled, FUTEX_WAIT_BITSET, 0, lastSlice ? &deadline : &slice);
            const int err = errno;
            s->waiters.fetch_sub(1);
            if (rc != 0 && err == ETIMEDOUT && !lastSlice) continue;
            if (rc != 0 && err == ETIMEDOUT) {
                // One last look: a set that raced with the timeout still counts.
                std::uint32_t expected = 1;
                if (s->manualReset ? s->signalled.load() == 1 : s->signalled.compare_exchange_strong(expected, 0))
                    return WAIT_OBJECT_0;
                return WAIT_TIMEOUT;
            }
            if (rc != 0 && err != EAGAIN && err != EINTR) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
    }

    void set() {
        EventState* s = state();
        s->signalled.store(1);
        // Every sleeper is woken, not one: a woken sleeper killed before it took the
        // event must not leave the others asleep while it is set.
        if (s->waiters.load() != 0) futex(&s->signalled, FUTEX_WAKE, INT_MAX, nullptr);
    }
};

// ---- mutexes ----

struct Mutex : Object {
    std::shared_ptr<SharedObject> mem;
    std::atomic<int> heldHere{0};  // threads of this process holding it through this handle
    void forgetInChild() override { mem->forgetInChild(); }

    pthread_mutex_t* mutex() const { return static_cast<pthread_mutex_t*>(mem->payload()); }

    DWORD wait(DWORD ms) override {
        if (int* depth = heldMutexes.find(mem->identity())) {  // already ours: recursion is counted here
            ++*depth;
            return WAIT_OBJECT_0;
        }
        if (heldMutexes.full()) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        int rc;
        if (ms == INFINITE) {
            rc = ::pthread_mutex_lock(mutex());
        } else if (ms == 0) {
            rc = ::pthread_mutex_trylock(mutex());
        } else {
#if defined(__SANITIZE_THREAD__)
            // The thread sanitizer follows only the wall-clock timed lock.
            const timespec deadline = deadlineAfter(CLOCK_REALTIME, ms);
            rc = ::pthread_mutex_timedlock(mutex(), &deadline);
#else
            // Measured on the clock that never jumps, so setting the time of day
            // neither cuts a wait short nor stretches it.
            const timespec deadline = deadlineAfter(CLOCK_MONOTONIC, ms);
            rc = ::pthread_mutex_clocklock(mutex(), CLOCK_MONOTONIC, &deadline);
#endif
        }
        switch (rc) {
        case 0:
            heldMutexes.add(mem->identity());
            heldHere.fetch_add(1);
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The owner ended while holding it; it is ours now, and usable again.
            ::pthread_mutex_consistent(mutex());
#if defined(__SANITIZE_THREAD__)
            // The thread sanitizer counts a timed lock as taken only when it answers
            // 0; tell it this one was taken too.
            if (ms != INFINITE && ms != 0) {
                __tsan_mutex_pre_lock(mutex(), __tsan_mutex_try_lock);
                __tsan_mutex_post_lock(mutex(), __tsan_mutex_try_lock, 0);
            }
#endif
            heldMutexes.add(mem->identity());
            heldHere.fetch_add(1);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }

    // The creating thread locked it while making it.
    // False when this thread already holds as many mutexes as it may; the lock is let
    // go of again then.
    bool takenAtCreation() {
        if (!heldMutexes.add(mem->identity())) {
            ::pthread_mutex_unlock(mutex());
            return false;
        }
        heldHere.fetch_add(1);
        return true;
    }

    bool release() {
        int* depth = heldMutexes.find(mem->identity());
        if (!depth) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--*depth > 0) return true;
        heldMutexes.remove(mem->identity());
        ::pthread_mutex_unlock(mutex());
        heldHere.fetch_sub(1);
        return true;
    }

    ~Mutex() override {
        // Unmapping a mutex a thread here still holds would leave that thread's robust
        // list pointing into nothing; keep it mapped until the process ends.
        if (heldHere.load() > 0) mem->keepMapped();
    }
};

void initMutex(void* payload) {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(static_cast<pthread_mutex_t*>(payload), &attr);
    ::pthread_mutexattr_destroy(&attr);
}

// ---- sections ----

struct SectionHeader {
    std::uint32_t writable;
    std::uint32_t size;
};

struct Section : Object {
    std::shared_ptr<SharedObject> mem;
    void forgetInChild() override { mem->forgetInChild(); }
    SectionHeader* header() const { return static_cast<SectionHeader*>(mem->payload()); }
};

// The section's header takes the first page of the payload, so its data stays page
// aligned.
constexpr std::size_t kSectionData = 4096;

// ---- threads ----

struct ThreadState {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    pid_t tid = 0;
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
};

struct Thread : Object {
    std::shared_ptr<ThreadState> state;
    DWORD wait(DWORD ms) override {
        std::unique_lock<std::mutex> guard(state->lock);
        if (ms == INFINITE) {
            state->ended.wait(guard, [&] { return state->done; });
            return WAIT_OBJECT_0;
        }
        return state->ended.wait_for(guard, std::chrono::milliseconds(ms), [&] { return state->done; })
                   ? WAIT_OBJECT_0
                   : WAIT_TIMEOUT;
    }
};

thread_local std::shared_ptr<ThreadState> currentThread;

void* threadMain(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadState>*>(arg);
    currentThread = std::move(*holder);
    delete holder;
    {
        std::lock_guard<std::mutex> guard(currentThread->lock);
        currentThread->tid = static_cast<pid_t>(::gettid());
    }
    currentThread->ended.notify_all();
    currentThread->start(currentThread->parameter);
    {
        std::lock_guard<std::mutex> guard(currentThread->lock);
        currentThread->done = true;
    }
    currentThread->ended.notify_all();
    currentThread.reset();
    return nullptr;
}

// Opens or creates one of the shared kinds and wraps it in a handle.
template <class T>
HANDLE openShared(Kind kind, const char* name, std::size_t size, bool create,
                  const std::function<void(void*)>& init, bool* createdOut = nullptr) {
    bool created = false;
    LONG error = ERROR_SUCCESS;
    auto mem = SharedObject::open(kind, name, size, create, init, &created, &error);
    if (!mem) {
        SetLastError(error);
        return nullptr;
    }
    auto obj = std::make_shared<T>();
    obj->mem = std::move(mem);
    if (createdOut) *createdOut = created;
    HANDLE h = addHandle(std::move(obj));
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

// Opens a named object that must exist already.
template <class T>
HANDLE openExisting(Kind kind, const char* name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE h = openShared<T>(kind, name, 0, false, nullptr);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

std::shared_ptr<ThreadState> threadStateOf(HANDLE h) {
    if (h == GetCurrentThread()) {
        if (!currentThread) {
            currentThread = std::make_shared<ThreadState>();
            currentThread->tid = static_cast<pid_t>(::gettid());
        }
        return currentThread;
    }
    auto t = std::dynamic_pointer_cast<Thread>(findHandle(h));
    return t ? t->state : nullptr;
}

void forgetHandlesInChild() {
    std::lock_guard<std::mutex> guard(tableLock);
    for (auto& entry : handles) entry.second->forgetInChild();
    for (auto& entry : views) entry.second.section->forgetInChild();
    handles.clear();
    views.clear();
    heldMutexes.clear();  // the child's one thread is not the parent's thread
}

}  // namespace

}  // namespace rig::kernel

using namespace rig::kernel;

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

BOOL CloseHandle(HANDLE h) {
    if (h == GetCurrentProcess() || h == GetCurrentThread()) return TRUE;
    std::shared_ptr<Object> obj;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = std::move(it->second);
        handles.erase(it);
    }
    obj.reset();  // outside the table lock: removing a shared object may wait briefly
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    auto obj = findHandle(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return obj->wait(ms);
}

DWORD rig::kernel::Object::wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return openShared<Event>(Kind::Event, lpName, sizeof(EventState), true, [&](void* p) {
        auto* s = new (p) EventState;
        s->signalled.store(bInitialState ? 1 : 0);
        s->waiters.store(0);
        s->manualReset = bManualReset ? 1 : 0;
    });
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR lpName) {
    return openExisting<Event>(Kind::Event, lpName);
}

BOOL SetEvent(HANDLE h) {
    auto e = findAs<Event>(h);
    if (!e) return FALSE;
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    auto e = findAs<Event>(h);
    if (!e) return FALSE;
    e->state()->signalled.store(0);
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    bool created = false;
    // A mutex its creator is to own is taken before anyone else can open it, so no
    // other thread or process can take it first.
    auto init = [&](void* payload) {
        initMutex(payload);
        if (bInitialOwner) ::pthread_mutex_lock(static_cast<pthread_mutex_t*>(payload));
    };
    HANDLE h = openShared<Mutex>(Kind::Mutex, lpName, sizeof(pthread_mutex_t), true, init, &created);
    if (h && created && bInitialOwner) {
        if (!findAs<Mutex>(h)->takenAtCreation()) {
            CloseHandle(h);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR lpName) {
    return openExisting<Mutex>(Kind::Mutex, lpName);
}

BOOL ReleaseMutex(HANDLE h) {
    auto m = findAs<Mutex>(h);
    return m && m->release() ? TRUE : FALSE;
}

namespace {

HANDLE createSection(LPCSTR name, DWORD size, bool writable, const std::function<void(void*, DWORD)>& init) {
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return openShared<Section>(Kind::Section, name, kSectionData + size, true, [&](void* p) {
        auto* header = static_cast<SectionHeader*>(p);
        header->writable = writable ? 1 : 0;
        header->size = size;
        if (init) init(static_cast<char*>(p) + kSectionData, size);
    });
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCSTR lpName) {
    if (hFile != INVALID_HANDLE_VALUE || dwMaximumSizeHigh != 0 ||
        (flProtect != PAGE_READONLY && flProtect != PAGE_READWRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createSection(lpName, dwMaximumSizeLow, flProtect == PAGE_READWRITE, nullptr);
}

HANDLE CreateSharedSectionA(LPCSTR lpName, DWORD dwSize, void (*init)(void*, DWORD, void*), void* context) {
    return createSection(lpName, dwSize, true, [&](void* data, DWORD size) {
        if (init) init(data, size, context);
    });
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR lpName) {
    return openExisting<Section>(Kind::Section, lpName);
}

LPVOID MapViewOfFile(HANDLE h, DWORD access, DWORD offHigh, DWORD offLow, SIZE_T bytes) {
    auto s = findAs<Section>(h);
    if (!s) return nullptr;
    const SectionHeader* header = s->header();
    const bool writable = (access & FILE_MAP_WRITE) != 0;
    if (writable && !header->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (offHigh != 0 || offLow % 4096 != 0 || offLow > header->size || bytes > header->size - offLow) {
        SetLastError(offHigh || offLow % 4096 ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::size_t length = bytes ? bytes : header->size - offLow;
    if (length == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    void* p = s->mem->mapView(kSectionData + offLow, length, writable);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(tableLock);
    views.emplace(p, View{s, length});
    return p;
}

BOOL UnmapViewOfFile(LPCVOID address) {
    View view;
    {
        std::lock_guard<std::mutex> guard(tableLock);
        auto it = views.find(address);
        if (it == views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        views.erase(it);
    }
    ::munmap(const_cast<void*>(address), view.length);
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!start || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->start = start;
    state->parameter = parameter;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize) ::pthread_attr_setstacksize(&attr, std::max<SIZE_T>(dwStackSize, PTHREAD_STACK_MIN));
    auto* holder = new std::shared_ptr<ThreadState>(state);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, threadMain, holder);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        // The thread's system ID is known once it runs.
        std::unique_lock<std::mutex> guard(state->lock);
        state->ended.wait(guard, [&] { return state->tid != 0; });
    }
    if (lpThreadId) *lpThreadId = static_cast<DWORD>(state->tid);
    auto obj = std::make_shared<Thread>();
    obj->state = state;
    return addHandle(std::move(obj));
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    static const int levels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                                 THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                 THREAD_PRIORITY_TIME_CRITICAL};
    if (std::find(std::begin(levels), std::end(levels), nPriority) == std::end(levels)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto state = threadStateOf(hThread);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->priority.store(nPriority);
    // An ended thread's ID may already belong to another thread: leave it alone.
    if (!state->done) applyThreadPriority(state->tid, nPriority);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    auto state = threadStateOf(hThread);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return state->priority.load();
}
