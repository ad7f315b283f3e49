// Memory shared by every process that opens the same name: the storage under the
// named events, mutexes and sections. One object is a header page and a payload;
// its creator fills the payload before anyone else can open it, and it is removed
// when its last holder lets go (or recreated on the next open when every holder died).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/win/types.h"

namespace rig::kernel {

enum class Kind : std::uint32_t { Event = 1, Mutex = 2, Section = 3 };

// Offset of the payload in the object's file, so that a payload is page aligned.
constexpr std::size_t kPayloadOffset = 4096;

class SharedObject {
public:
    // Opens the named object of this kind, creating it (with payloadSize bytes, zero
    // filled, then handed to init) when create is set and it does not exist. A null or
    // empty name gives a private object. On failure answers null with *error set
    // (ERROR_FILE_NOT_FOUND when it does not exist and create is not set).
    static std::shared_ptr<SharedObject> open(Kind kind, const char* name, std::size_t payloadSize, bool create,
                                              const std::function<void(void* payload)>& init, bool* created,
                                              LONG* error);
    ~SharedObject();
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    // The payload, mapped for reading and writing for this object's lifetime.
    void* payload() const { return payload_; }
    std::size_t payloadSize() const { return payloadSize_; }
    // The same number for every handle of one object in this process, and different
    // from every other object's while this one exists.
    std::pair<std::uint64_t, std::uint64_t> identity() const { return identity_; }
    // Maps length bytes of the payload from offset (page aligned) on their own.
    void* mapView(std::size_t offset, std::size_t length, bool writable) const;

    // Keeps the mapping for the rest of the process instead of removing it at
    // destruction (a mutex still held by a thread of this process must stay mapped).
    void keepMapped() { keep_ = true; }

    // In a child made by fork: lets go of the parent's object without touching it
    // (the parent's locks and file stay as they are); its memory stays mapped.
    void forgetInChild();

private:
    SharedObject() = default;
    int fd_ = -1;
    std::string path_;  // empty for a private object
    void* base_ = nullptr;
    std::size_t mappedSize_ = 0;
    void* payload_ = nullptr;
    std::size_t payloadSize_ = 0;
    bool keep_ = false;
    std::pair<std::uint64_t, std::uint64_t> identity_;
};

// The folder of the named objects: $RIG_RUNTIME_DIR, else $XDG_RUNTIME_DIR/liveloop-rig
// (when XDG_RUNTIME_DIR is an absolute path), else /dev/shm/liveloop-rig-<uid>; made
// 0700 when missing, and refused unless it is a folder of this user (not a link) that
// no one else can open. Empty with *error set on refusal.
std::string runtimeDirectory(LONG* error);
// Why the runtime folder cannot be used, naming it; empty when it can.
std::string runtimeDirectoryProblem();

}  // namespace rig::kernel
