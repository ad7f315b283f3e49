// What a host port's input does with system exclusive: it fills the buffers the
// client queued with midiInAddBuffer, in order, and hands each one back (MIM_LONGDATA)
// when it is full or the message ends. A message longer than one buffer continues in
// the next; with no buffer waiting, the rest of the message is lost, as on any port.
// Shared by the host's ALSA and JACK ports; used from one delivering thread at a time.
// Also the rest of an input's state those ports share (HostInputState).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/midi/driver.h"

namespace midi::detail {

inline void callBack(const MIDIOPENDESC& desc, DWORD flags, UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
  DriverCallback(desc.dwCallback, flags >> 16, desc.hMidi, msg, desc.dwInstance, p1, p2);
}

class InputBuffers {
 public:
  void add(MIDIHDR* hdr) {
    hdr->dwFlags = (hdr->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    hdr->dwBytesRecorded = 0;
    std::lock_guard g(lock_);
    queued_.push_back(hdr);
  }
  bool empty() {
    std::lock_guard g(lock_);
    return queued_.empty();
  }

  // Delivers `n` bytes of system exclusive (the whole message, or a part of it that
  // ends with `ends`), stamped `stamp`.
  void deliver(const unsigned char* bytes, size_t n, bool ends, DWORD_PTR stamp, const MIDIOPENDESC& desc,
               DWORD flags) {
    while (n > 0) {
      MIDIHDR* hdr = front();
      if (!hdr) return;
      size_t room = hdr->dwBufferLength - hdr->dwBytesRecorded;
      size_t take = std::min(room, n);
      std::memcpy(hdr->lpData + hdr->dwBytesRecorded, bytes, take);
      hdr->dwBytesRecorded += static_cast<DWORD>(take);
      bytes += take;
      n -= take;
      if (hdr->dwBytesRecorded == hdr->dwBufferLength || (n == 0 && ends)) hand(hdr, stamp, desc, flags);
    }
  }

  // MIDIM_RESET: every queued buffer goes back, the partly filled one with what it holds.
  void returnAll(const MIDIOPENDESC& desc, DWORD flags) {
    std::deque<MIDIHDR*> back;
    {
      std::lock_guard g(lock_);
      back.swap(queued_);
    }
    for (MIDIHDR* hdr : back) {
      hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
      callBack(desc, flags, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), 0);
    }
  }

 private:
  MIDIHDR* front() {
    std::lock_guard g(lock_);
    return queued_.empty() ? nullptr : queued_.front();
  }
  void hand(MIDIHDR* hdr, DWORD_PTR stamp, const MIDIOPENDESC& desc, DWORD flags) {
    {
      std::lock_guard g(lock_);
      if (queued_.empty() || queued_.front() != hdr) return;
      queued_.pop_front();
    }
    hdr->dwFlags = (hdr->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    callBack(desc, flags, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(hdr), stamp);
  }

  std::mutex lock_;
  std::deque<MIDIHDR*> queued_;
};

// What every host input keeps: its client, whether it is started and since when (the
// time stamp of each message counts from there), and its long-message buffers. The
// client messages that only touch this state are answered here for every kind of port.
struct HostInputState {
  MIDIOPENDESC desc{};
  DWORD flags = 0;
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> startMs{0};
  InputBuffers buffers;

  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  DWORD_PTR stamp() const { return static_cast<DWORD_PTR>(nowMs() - startMs.load()); }

  // MIDM_ADDBUFFER, MIDM_START, MIDM_STOP and MIDM_RESET; false for any other message.
  bool answer(UINT msg, DWORD_PTR p1, DWORD& result) {
    result = MMSYSERR_NOERROR;
    switch (msg) {
      case MIDM_ADDBUFFER:
        buffers.add(reinterpret_cast<MIDIHDR*>(p1));
        return true;
      case MIDM_START:
        startMs = nowMs();
        started = true;
        return true;
      case MIDM_STOP:
        started = false;
        return true;
      case MIDM_RESET:
        started = false;
        buffers.returnAll(desc, flags);
        return true;
      default:
        return false;
    }
  }
};

}  // namespace midi::detail
