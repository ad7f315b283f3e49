// Kernel objects shared between processes, under their customary names and
// signatures: named events and mutexes, named shared sections, threads, process
// liveness, priorities and a millisecond clock.
//
// Named objects belong to the user who made them: they live in a folder only that user
// can open ($RIG_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/liveloop-rig, else
// /dev/shm/liveloop-rig-<uid>), each one a
// file of mode 0600. An object exists while some process holds a handle to it (or a
// view of it); the next process to ask after that gets a fresh one with its initial
// state. Nothing a process holds can be left poisoned by killing it at any instruction:
// events are one atomic word, a mutex held by a process (or thread) that dies passes to
// the next owner with WAIT_ABANDONED, and an object whose every holder died is
// recreated on the next open.
//
// Calls set the thread's last error as the customary functions do; object names are
// case-sensitive, and events, mutexes and sections have separate name spaces.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

using LPSECURITY_ATTRIBUTES = void*;
using SIZE_T = std::size_t;
using ULONGLONG = std::uint64_t;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Closes any handle of this module. A section stays alive while views of it are mapped.
BOOL CloseHandle(HANDLE hObject);

// Waits until the object is signalled or dwMilliseconds pass (0: just test; INFINITE:
// no limit). Events: WAIT_OBJECT_0 when set (an auto-reset event is cleared again by
// the wait that took it). Mutexes: WAIT_OBJECT_0 when now owned by this thread,
// WAIT_ABANDONED when owned because the previous owner's thread or process ended
// while holding it (whatever it guarded may be half changed). Threads: WAIT_OBJECT_0
// once the thread has ended. WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// ---- Events ----------------------------------------------------------------------

constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;

// Creates the named event, or opens it when it exists (last error
// ERROR_ALREADY_EXISTS; the manual-reset flag and initial state are then those given
// at its creation). A null or empty name makes a private event.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// Opens an existing named event; null with ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// ---- Mutexes ---------------------------------------------------------------------

constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;

// Creates the named mutex, or opens it when it exists (ERROR_ALREADY_EXISTS). With
// bInitialOwner the creating thread owns a mutex it created. A mutex is recursive:
// its owner may wait again and must release as often.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// FALSE with ERROR_NOT_OWNER when this thread does not own it.
BOOL ReleaseMutex(HANDLE hMutex);

// ---- Shared sections -------------------------------------------------------------

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

// Creates a zero-filled section of the given size backed by memory (hFile must be
// INVALID_HANDLE_VALUE), or opens the existing one of that name
// (ERROR_ALREADY_EXISTS; it keeps the size it was created with).
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);

// Like CreateFileMappingA for a read-write section, but a section this call creates is
// first handed to init (with its size and context) before any other process or thread
// can open it: whoever opens it afterwards sees it initialised.
HANDLE CreateSharedSectionA(LPCSTR lpName, DWORD dwSize, void (*init)(void* data, DWORD size, void* context),
                            void* context);

// Maps dwNumberOfBytesToMap bytes (0: to the end) from the offset (a multiple of 4096)
// for reading (FILE_MAP_READ) or reading and writing (FILE_MAP_WRITE or
// FILE_MAP_ALL_ACCESS). The address is page aligned.
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

// ---- Threads and processes -------------------------------------------------------

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpParameter);

// Starts a thread; its handle is signalled once the thread has ended.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);

// Pseudo handles for the calling process and thread; closing them does nothing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Process liveness safe against a recycled process ID: a process is named by its ID
// and its start time (clock ticks since boot, as the system counts them); a later
// process that happens to get the same ID has another start time.
// GetProcessStartTime answers 0 when no process has that ID.
ULONGLONG GetProcessStartTime(DWORD dwProcessId);
ULONGLONG GetCurrentProcessStartTime();
// TRUE while the process with that ID and start time runs (an ended process that its
// parent has not yet reaped counts as ended).
BOOL IsProcessRunning(DWORD dwProcessId, ULONGLONG startTime);

// Priorities are requests: what the system grants to an unprivileged user is applied
// (real-time scheduling where allowed, else a better nice value where allowed, else
// nothing), and the call succeeds either way. Only a bad handle or level fails.
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

// hThread: GetCurrentThread() or a handle from CreateThread.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// The level last requested for the thread (THREAD_PRIORITY_NORMAL when none).
int GetThreadPriority(HANDLE hThread);
// hProcess: GetCurrentProcess(); applies to every thread of the process that still
// has the previous class's priority. A thread that set its own priority is raised to
// the class when that is higher, and never lowered.
BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);
DWORD GetPriorityClass(HANDLE hProcess);

// ---- Time --------------------------------------------------------------------------

// Milliseconds of a clock that never goes back and is the same in every process of
// the machine (time since boot). GetTickCount wraps after about 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD dwMilliseconds);
