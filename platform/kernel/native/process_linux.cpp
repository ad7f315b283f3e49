// Process identity and liveness, priorities and the clock on Linux.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/objects.h"

namespace rig::kernel {

namespace {

// The state letter and start time (field 22) of /proc/<pid>/stat. The command name in
// field 2 may hold spaces and parentheses, so fields are counted from its last ')'.
bool readProcessStat(DWORD pid, char* state, ULONGLONG* startTime) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    // After ')': " S ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime".
    char st = 0;
    unsigned long long start = 0;
    if (std::sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &st,
                    &start) != 2)
        return false;
    *state = st;
    *startTime = start;
    return true;
}

std::atomic<DWORD> priorityClass{NORMAL_PRIORITY_CLASS};

int niceFor(int level) {
    switch (level) {
    case THREAD_PRIORITY_IDLE:
        return 19;
    case THREAD_PRIORITY_LOWEST:
        return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
        return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL:
        return -5;
    case THREAD_PRIORITY_HIGHEST:
        return -10;
    case THREAD_PRIORITY_TIME_CRITICAL:
        return -15;
    default:
        return 0;
    }
}

}  // namespace

void applyThreadPriority(int tid, int level) {
    // The two top levels ask for real-time scheduling first; most users may not have
    // it, and then a better nice value is the next best thing.
    sched_param param {};
    if (level == THREAD_PRIORITY_TIME_CRITICAL || level == THREAD_PRIORITY_HIGHEST) {
        param.sched_priority = level == THREAD_PRIORITY_TIME_CRITICAL ? 80 : 70;
        if (::sched_setscheduler(tid, SCHED_FIFO, &param) == 0) return;
    } else {
        ::sched_setscheduler(tid, SCHED_OTHER, &param);
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceFor(level));
}

}  // namespace rig::kernel

using namespace rig::kernel;

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }

ULONGLONG GetProcessStartTime(DWORD pid) {
    char state = 0;
    ULONGLONG start = 0;
    return pid && readProcessStat(pid, &state, &start) ? start : 0;
}

ULONGLONG GetCurrentProcessStartTime() { return GetProcessStartTime(GetCurrentProcessId()); }

BOOL IsProcessRunning(DWORD pid, ULONGLONG startTime) {
    char state = 0;
    ULONGLONG start = 0;
    if (!pid || !readProcessStat(pid, &state, &start)) return FALSE;
    if (state == 'Z' || state == 'X' || state == 'x') return FALSE;  // ended, not yet reaped
    return start == startTime ? TRUE : FALSE;
}

namespace {

// The nice value a priority class gives its threads; false for an unknown class.
bool classNice(DWORD cls, int* nice) {
    switch (cls) {
    case IDLE_PRIORITY_CLASS:
        *nice = 19;
        return true;
    case BELOW_NORMAL_PRIORITY_CLASS:
        *nice = 5;
        return true;
    case NORMAL_PRIORITY_CLASS:
        *nice = 0;
        return true;
    case ABOVE_NORMAL_PRIORITY_CLASS:
        *nice = -5;
        return true;
    case HIGH_PRIORITY_CLASS:
        *nice = -10;
        return true;
    case REALTIME_PRIORITY_CLASS:
        *nice = -20;
        return true;
    default:
        return false;
    }
}

}  // namespace

BOOL SetPriorityClass(HANDLE hProcess, DWORD cls) {
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int nice = 0;
    if (!classNice(cls, &nice)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int before = 0;
    classNice(priorityClass.exchange(cls), &before);
    // Nice values belong to threads on Linux, so the class is given to each thread. A
    // thread still at the nice value of the class before follows the class, up or
    // down; one that set its own priority (real-time scheduling, or another nice
    // value) is only ever raised by it, never lowered.
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            const long tid = std::strtol(e->d_name, nullptr, 10);
            if (tid <= 0) continue;
            const int policy = ::sched_getscheduler(static_cast<pid_t>(tid));
            if (policy == SCHED_FIFO || policy == SCHED_RR) continue;
            errno = 0;
            const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
            if (errno != 0) continue;  // the thread has ended meanwhile
            if (current == before || nice < current) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
        }
        ::closedir(d);
    }
    return TRUE;
}

DWORD GetPriorityClass(HANDLE hProcess) {
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return priorityClass.load();
}

ULONGLONG GetTickCount64() {
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<ULONGLONG>(t.tv_sec) * 1000u + static_cast<ULONGLONG>(t.tv_nsec) / 1000000u;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD ms) {
    if (ms == INFINITE) {
        for (;;) ::pause();
    }
    timespec t {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
