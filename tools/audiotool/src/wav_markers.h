// Markers of a WAV file written in place of the ones it holds: the 'cue ' chunk and
// the 'LIST'/'adtl' chunk with a 'labl' name for each cue point. Every other chunk is
// copied byte for byte, in its place; bytes after the RIFF form stay after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audiotool {

struct Marker {
  std::string name;
  std::uint32_t frame = 0;  // sample frame from the start of the sound
};

// Where the chunks of a RIFF WAVE file lie.
struct WavLayout {
  struct Chunk {
    char id[4];
    std::uint64_t offset = 0;  // of the chunk header
    std::uint32_t size = 0;    // of the body, as the header says
    bool padded = false;       // the pad byte after an odd body is in the file
    bool markerChunk = false;  // a 'cue ' chunk or a 'LIST' of type 'adtl'
  };
  std::vector<Chunk> chunks;
  std::uint64_t formEnd = 0;   // where the RIFF form's chunks end in the file
  std::uint64_t fileSize = 0;
  int markerChunks() const;
};

// Reads the chunk layout of the open file `fd`. False with the reason when it is not
// a RIFF WAVE file or a chunk inside the form runs past the end of the file.
bool readWavLayout(int fd, WavLayout* layout, std::string* error);

// The 'cue ' and 'LIST'/'adtl' chunks (headers included) that hold `markers`: cue
// identifiers 1, 2, ... in the order given. Empty for no markers.
std::string markerChunks(const std::vector<Marker>& markers);

// Writes to `out` the file `in` (laid out as `layout`) with its marker chunks replaced
// by those of `markers`, placed where the first old marker chunk was, or at the end of
// the form when there was none. False with the reason (a read or write error, a result
// too large for a RIFF file).
bool writeWithMarkers(int in, const WavLayout& layout, const std::vector<Marker>& markers, int out,
                      std::string* error);

}  // namespace audiotool
