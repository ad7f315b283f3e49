// Raw hand-over latency between two processes: a writer process stamps the time into
// a shared mailbox and sets a named event; a reader process, asleep in its wait on
// that event, reads the clock as soon as the wait returns and frees the mailbox
// through a second event (the same two-event mailbox a MIDI cable uses). Prints the
// median and tail of the time from the set to the wait's return.
//
//   bench_kernel_handover [messages] [pause-microseconds]
// Without arguments it runs two scenarios: back to back, and with 1 ms between
// messages (the reader is fully asleep every time, as between MIDI events).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace {

std::uint64_t nowNs() {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

struct Mailbox {
    std::atomic<std::uint64_t> sentNs;
    std::uint32_t count;
    std::uint32_t received;
    std::uint64_t latencyNs[1];  // count entries follow
};

int runReader(const std::string& tag, std::uint32_t count) {
    HANDLE data = OpenEventA(SYNCHRONIZE, FALSE, ("bench data " + tag).c_str());
    HANDLE notify = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("bench notify " + tag).c_str());
    HANDLE section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("bench mailbox " + tag).c_str());
    auto* box = static_cast<Mailbox*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!data || !notify || !box) return 1;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (WaitForSingleObject(data, 10000) != WAIT_OBJECT_0) return 2;
        const std::uint64_t now = nowNs();
        box->latencyNs[i] = now - box->sentNs.load();
        box->received = i + 1;
        SetEvent(notify);
    }
    return 0;
}

void scenario(std::uint32_t count, unsigned pauseUs) {
    const std::string tag = std::to_string(getpid()) + "." + std::to_string(pauseUs);
    const DWORD size = static_cast<DWORD>(sizeof(Mailbox) + count * sizeof(std::uint64_t));
    HANDLE data = CreateEventA(nullptr, FALSE, FALSE, ("bench data " + tag).c_str());
    HANDLE notify = CreateEventA(nullptr, FALSE, TRUE, ("bench notify " + tag).c_str());
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                       ("bench mailbox " + tag).c_str());
    auto* box = static_cast<Mailbox*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!data || !notify || !box) {
        std::fprintf(stderr, "cannot create the objects (error %u)\n", GetLastError());
        std::exit(1);
    }
    box->count = count;

    const pid_t reader = fork();
    if (reader == 0) _exit(runReader(tag, count));
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    usleep(20000);  // let the reader reach its first wait

    std::uint32_t missed = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (WaitForSingleObject(notify, 3000) != WAIT_OBJECT_0) ++missed;
        if (pauseUs) usleep(pauseUs);
        box->sentNs.store(nowNs());
        SetEvent(data);
    }
    int status = 0;
    waitpid(reader, &status, 0);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && box->received == count;

    std::vector<double> us(count);
    for (std::uint32_t i = 0; i < count; ++i) us[i] = static_cast<double>(box->latencyNs[i]) / 1000.0;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    auto pct = [&](double p) { return us[std::min<std::size_t>(count - 1, static_cast<std::size_t>(p * count))]; };
    std::printf("event hand-over between processes, %s: %u messages%s\n",
                pauseUs ? ("paced " + std::to_string(pauseUs) + " us apart").c_str() : "back to back", count,
                ok ? "" : " (READER FAILED)");
    std::printf("  median %.1f us   p99 %.1f us   p99.9 %.1f us   max %.1f us   mean %.1f us   missed %u\n",
                pct(0.5), pct(0.99), pct(0.999), us.back(), sum / count, missed);

    UnmapViewOfFile(box);
    CloseHandle(section);
    CloseHandle(data);
    CloseHandle(notify);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: %s [messages] [pause-microseconds]\n"
                    "Measures the time from setting a named event in one process to the return\n"
                    "of the wait on it in another; prints median and tail latencies.\n",
                    argv[0]);
        return 0;
    }
    if (argc > 1) {
        const long n = std::strtol(argv[1], nullptr, 10);
        const long pause = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
        if (n < 1 || n > 10000000 || pause < 0) {
            std::fprintf(stderr, "messages must be 1 to 10000000 and the pause not negative\n");
            return 2;
        }
        scenario(static_cast<std::uint32_t>(n), static_cast<unsigned>(pause));
        return 0;
    }
    scenario(20000, 0);
    scenario(3000, 1000);
    return 0;
}
