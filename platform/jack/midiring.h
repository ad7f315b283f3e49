// MIDI messages between a JACK process callback and the rest of a program, through a
// lock-free JACK ring of records (a 4-byte length, then the message's bytes). One
// thread writes a ring and one reads it; nothing here allocates or locks, so either
// side may be the real-time one.
#pragma once

#include <jack/ringbuffer.h>

#include <cstdint>

namespace rigjack {

// Adds one record, visible to the reader in one step (never a length without its
// bytes). False, and nothing written, when the ring has no room for it.
bool putRecord(jack_ringbuffer_t* ring, const unsigned char* bytes, std::uint32_t n);

// Takes the next whole record into `into` (room for `capacity` bytes). False when no
// whole record waits. A record longer than `capacity` is skipped and answers n = 0.
bool takeRecord(jack_ringbuffer_t* ring, unsigned char* into, std::uint32_t capacity, std::uint32_t& n);

// Writes the records of a ring into a JACK MIDI port buffer during one period. A
// message longer than a JACK event may carry goes out in parts, as many a period as
// fit; what does not fit waits for the next period.
class RecordsToPort {
 public:
  void drain(jack_ringbuffer_t* ring, void* portBuffer);

 private:
  std::uint32_t pendingLength_ = 0;  // the record being written
  std::uint32_t pendingDone_ = 0;    // its bytes already written
};

}  // namespace rigjack
