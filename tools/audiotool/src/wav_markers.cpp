/*
 * Reads the chunk layout of a RIFF WAVE file and rewrites the file with new marker chunks.
 * readWavLayout walks the chunk headers through pread at absolute offsets. It records each chunk's
 * offset, size and pad byte, and flags the 'cue ' and 'LIST'/'adtl' chunks. writeWithMarkers takes
 * that layout together with markerChunks' bytes. It streams the form to `out` with plain write
 * calls, so `out` must be positioned where the new file starts and `in` must be unchanged since
 * the layout was read.
 */
#include "tools/audiotool/src/wav_markers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace audiotool {
namespace {

// Little-endian decode: bytes 10 00 00 00 give 16.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A zero-byte result (end of file) fails like an error, so a short file is never read as zeros.
// errno is not set in that case.
bool readAt(int fd, void* buf, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
    at += std::uint64_t(got);
  }
  return true;
}

// Writes at the descriptor's current position, which advances, so successive calls append.
bool writeAll(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= std::size_t(put);
  }
  return true;
}

// Used past the declared form end to tell a plausible chunk header from trailing bytes.
bool printableId(const unsigned char* id) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7e) return false;
  return true;
}

std::string idText(const char* id) { return std::string(id, 4); }

}  // namespace

// Each flag adds 0 or 1.
int WavLayout::markerChunks() const {
  int n = 0;
  for (const Chunk& c : chunks) n += c.markerChunk;
  return n;
}

bool readWavLayout(int fd, WavLayout* layout, std::string* error) {
  *layout = WavLayout{};
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    *error = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  layout->fileSize = std::uint64_t(end);
  unsigned char head[12];
  if (layout->fileSize < 12 || !readAt(fd, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    *error = "it is not a WAV file (no RIFF WAVE header)";
    return false;
  }
  // The form's declared end; a writer that never filled in the size (0 or all ones)
  // leaves it unknown, and then the chunks run to the end of the file.
  const std::uint32_t riffSize = le32(head + 4);
  const std::uint64_t declaredEnd =
      (riffSize == 0 || riffSize == 0xFFFFFFFFu) ? layout->fileSize : 8 + std::uint64_t(riffSize);
  std::uint64_t at = 12;
  // One to seven bytes left at the end cannot hold a header and remain after formEnd.
  while (at + 8 <= layout->fileSize) {
    unsigned char h[8];
    if (!readAt(fd, h, 8, at)) {
      *error = std::string("cannot read it: ") + std::strerror(errno);
      return false;
    }
    const std::uint32_t size = le32(h + 4);
    const std::uint64_t body = at + 8;
    const bool inForm = at < declaredEnd;
    // Past the form's declared end only well-formed chunks count as part of it (some
    // writers get the size wrong); anything else there is trailing data, kept as is.
    if (!inForm && (!printableId(h) || body + size > layout->fileSize)) break;
    // Inside the declared form, an overrun is damage rather than trailing data.
    if (body + size > layout->fileSize) {
      *error = "it is damaged: its '" + idText(reinterpret_cast<char*>(h)) + "' chunk at byte " +
               std::to_string(at) + " runs past the end of the file";
      return false;
    }
    WavLayout::Chunk c;
    std::memcpy(c.id, h, 4);
    c.offset = at;
    c.size = size;
    // Odd bodies are followed by a pad byte. For size 5, next is body + 6, and padded is set only
    // if that byte lies inside the file.
    const std::uint64_t next = body + size + (size & 1);
    c.padded = (size & 1) && next <= layout->fileSize;
    if (std::memcmp(h, "cue ", 4) == 0) {
      c.markerChunk = true;
    } else if (std::memcmp(h, "LIST", 4) == 0 && size >= 4) {
      unsigned char type[4];
      if (!readAt(fd, type, 4, body)) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
      }
      c.markerChunk = std::memcmp(type, "adtl", 4) == 0;
    }
    layout->chunks.push_back(c);
    // Clamped so that formEnd never passes fileSize when the last odd chunk lacks its pad.
    at = next <= layout->fileSize ? next : layout->fileSize;
  }
  // Bytes from here to fileSize are trailing data and are copied unchanged after the form.
  layout->formEnd = at;
  return true;
}

// 'cue ' holds a count, then 24 bytes per point, so two markers give a body of 4 + 48 = 52. That
// is always even, so the chunk needs no pad.
std::string markerChunks(const std::vector<Marker>& markers) {
  if (markers.empty()) return {};
  std::string cue;
  put32(cue, std::uint32_t(markers.size()));
  std::uint32_t id = 1;
  for (const Marker& m : markers) {
    put32(cue, id++);
    put32(cue, m.frame);  // position in the play order
    cue += "data";        // the chunk the sample offset counts in
    put32(cue, 0);        // chunk start
    put32(cue, 0);        // block start
    put32(cue, m.frame);  // sample offset
  }
  std::string list = "adtl";
  id = 1;
  for (const Marker& m : markers) {
    // The labl body is the cue id, the name and a NUL. "intro" gives 10 bytes, while "ab" gives 7
    // plus a pad byte that the size field leaves out.
    std::string labl;
    put32(labl, id++);
    labl += m.name;
    labl.push_back('\0');
    list += "labl";
    put32(list, std::uint32_t(labl.size()));
    list += labl;
    if (labl.size() & 1) list.push_back('\0');
  }
  std::string out = "cue ";
  put32(out, std::uint32_t(cue.size()));
  out += cue;
  out += "LIST";
  put32(out, std::uint32_t(list.size()));
  out += list;
  return out;
}

bool writeWithMarkers(int in, const WavLayout& layout, const std::vector<Marker>& markers, int out,
                      std::string* error) {
  const std::string fresh = markerChunks(markers);
  // Missing pad bytes are counted because the copy loop writes them.
  std::uint64_t formBytes = 4 + fresh.size();  // "WAVE", the new marker chunks
  for (const WavLayout::Chunk& c : layout.chunks)
    if (!c.markerChunk) formBytes += 8 + std::uint64_t(c.size) + (c.size & 1);
  // The RIFF size field has 32 bits.
  if (formBytes > 0xFFFFFFFFull) {
    *error = "the result would be too large for a WAV file";
    return false;
  }
  std::string head = "RIFF";
  put32(head, std::uint32_t(formBytes));
  head += "WAVE";
  if (!writeAll(out, head.data(), head.size())) {
    *error = std::string("writing failed: ") + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> buf(1 << 20);
  auto copy = [&](std::uint64_t from, std::uint64_t bytes) {
    while (bytes > 0) {
      std::size_t n = std::size_t(bytes < buf.size() ? bytes : buf.size());
      if (!readAt(in, buf.data(), n, from)) {
        *error = std::string("reading failed: ") + (errno ? std::strerror(errno) : "the file got shorter");
        return false;
      }
      if (!writeAll(out, buf.data(), n)) {
        *error = std::string("writing failed: ") + std::strerror(errno);
        return false;
      }
      from += n;
      bytes -= n;
    }
    return true;
  };
  bool placed = false;
  // Writes the new chunks once. Any later old marker chunks are simply dropped.
  auto place = [&] {
    placed = true;
    if (fresh.empty() || writeAll(out, fresh.data(), fresh.size())) return true;
    *error = std::string("writing failed: ") + std::strerror(errno);
    return false;
  };
  for (const WavLayout::Chunk& c : layout.chunks) {
    if (c.markerChunk) {
      if (!placed && !place()) return false;
      continue;
    }
    // Header, body and the pad byte when the file has it.
    if (!copy(c.offset, 8 + std::uint64_t(c.size) + (c.padded ? 1 : 0))) return false;
    // An odd chunk that ended the file without its pad byte gets one: chunks follow it.
    if ((c.size & 1) && !c.padded && !writeAll(out, "", 1)) {
      *error = std::string("writing failed: ") + std::strerror(errno);
      return false;
    }
  }
  // Without old marker chunks, the new ones go after the last chunk of the form.
  if (!placed && !place()) return false;
  return copy(layout.formEnd, layout.fileSize - layout.formEnd);
}

}  // namespace audiotool
