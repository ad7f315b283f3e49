// Writing 16-bit WAV files with named markers: a 'cue ' chunk and a 'LIST'/'adtl'
// chunk with one 'labl' name per cue point, in the order given. This is how the
// looper's tracks carry their markers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cuewav {

struct Marker {
  int frame;
  std::string name;
};

// Interleaved 16-bit samples; false when the file cannot be written.
bool write(const std::string& path, const std::vector<std::int16_t>& samples, int channels,
           int rate, const std::vector<Marker>& markers);

}  // namespace cuewav
