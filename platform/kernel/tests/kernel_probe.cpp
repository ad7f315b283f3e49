// A separate program that tests start with exec, so objects are met by a process that
// shares nothing with the test but the names:
//   kernel_probe hold-mutex MUTEX READY_EVENT   take the mutex, set the event, sleep
//   kernel_probe wait-event EVENT MS            exit 0 when the event comes within MS
//   kernel_probe set-event EVENT                set it (opening, not creating)
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kernel/kernel.h"

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string command = argv[1];
    if (command == "hold-mutex" && argc == 4) {
        HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, argv[2]);
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (!m || !ready) return 2;
        const DWORD r = WaitForSingleObject(m, 5000);
        if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return 3;
        SetEvent(ready);
        for (;;) ::pause();
    }
    if (command == "wait-event" && argc == 4) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
        if (!e) return 2;
        return WaitForSingleObject(e, static_cast<DWORD>(std::atoi(argv[3]))) == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (command == "set-event" && argc == 3) {
        HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        return e && SetEvent(e) ? 0 : 2;
    }
    return 64;
}
