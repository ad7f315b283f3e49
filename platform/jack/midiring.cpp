/*
 * Moves length-prefixed MIDI records through a JACK ring between two threads: putRecord writes
 * one, takeRecord reads one back, and RecordsToPort::drain empties a ring into a JACK MIDI port
 * buffer each period. Both readers rely on putRecord publishing a length and its bytes together.
 */
#include "platform/jack/midiring.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cstring>

namespace rigjack {

bool putRecord(jack_ringbuffer_t* ring, const unsigned char* bytes, std::uint32_t n) {
  jack_ringbuffer_data_t parts[2];
  jack_ringbuffer_get_write_vector(ring, parts);
  // Both parts of the write vector count together, since a record may wrap around the ring's end.
  if (parts[0].len + parts[1].len < sizeof n + n) return false;
  std::size_t at = 0;
  auto copy = [&](const void* from, std::size_t count) {
    const char* src = static_cast<const char*>(from);
    while (count > 0) {
      bool first = at < parts[0].len;
      jack_ringbuffer_data_t& part = first ? parts[0] : parts[1];
      std::size_t offset = first ? at : at - parts[0].len;
      std::size_t take = std::min(count, part.len - offset);
      std::memcpy(part.buf + offset, src, take);
      src += take;
      count -= take;
      at += take;
    }
  };
  copy(&n, sizeof n);
  copy(bytes, n);
  // A single advance after both copies means the reader never sees a length whose bytes are not
  // yet there.
  jack_ringbuffer_write_advance(ring, at);
  return true;
}

bool takeRecord(jack_ringbuffer_t* ring, unsigned char* into, std::uint32_t capacity, std::uint32_t& n) {
  if (jack_ringbuffer_read_space(ring) < sizeof n) return false;
  jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&n), sizeof n);
  jack_ringbuffer_read_advance(ring, sizeof n);
  if (n > capacity) {
    // The oversized record's bytes are already present, because putRecord published them with its
    // length, so skipping them keeps the next length aligned.
    jack_ringbuffer_read_advance(ring, n);
    n = 0;
    return true;
  }
  jack_ringbuffer_read(ring, reinterpret_cast<char*>(into), n);
  return true;
}

void RecordsToPort::drain(jack_ringbuffer_t* ring, void* portBuffer) {
  jack_midi_clear_buffer(portBuffer);
  const std::size_t most = jack_midi_max_event_size(portBuffer);
  while (true) {
    if (pendingLength_ == 0) {
      if (jack_ringbuffer_read_space(ring) < sizeof pendingLength_) return;
      jack_ringbuffer_read(ring, reinterpret_cast<char*>(&pendingLength_), sizeof pendingLength_);
      pendingDone_ = 0;
      if (pendingLength_ == 0) continue;
    }
    // A record longer than one event goes out in parts, and pendingLength_ and pendingDone_ keep
    // the place between periods; for example, 5000 bytes with most = 4000 go out as 4000 and then
    // 1000.
    auto part = static_cast<std::uint32_t>(std::min<std::size_t>(pendingLength_ - pendingDone_, most));
    if (part == 0) return;
    jack_midi_data_t* at = jack_midi_event_reserve(portBuffer, 0, part);
    if (!at) return;  // the period's buffer is full
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(at), part);
    pendingDone_ += part;
    if (pendingDone_ == pendingLength_) pendingLength_ = 0;
  }
}

}  // namespace rigjack
