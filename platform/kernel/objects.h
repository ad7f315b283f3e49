// What every kernel object behind a handle can do.
#pragma once

#include "platform/win/types.h"

namespace rig::kernel {

struct Object {
    virtual ~Object() = default;
    // WaitForSingleObject on this object; objects that cannot be waited on fail.
    virtual DWORD wait(DWORD milliseconds);
    // In a child made by fork: let go of the parent's object without changing it.
    virtual void forgetInChild() {}
};

// Applies a thread priority level to the thread with that system ID, as far as the
// system lets an unprivileged user (real-time scheduling, else nice, else nothing).
void applyThreadPriority(int tid, int level);

}  // namespace rig::kernel
