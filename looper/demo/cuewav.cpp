// WAV files with named markers.
#include "looper/demo/cuewav.h"

#include <fstream>

namespace cuewav {

namespace {

// RIFF stores integers low byte first.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

bool write(const std::string& path, const std::vector<std::int16_t>& samples, int channels,
           int rate, const std::vector<Marker>& markers) {
  std::string fmt;
  // PCM format 1, channels, rate, byte rate, block align, 16 bits. Example: stereo at 44100 gives
  // a byte rate of 176400 and a block align of 4.
  put16(fmt, 1);
  put16(fmt, static_cast<std::uint16_t>(channels));
  put32(fmt, static_cast<std::uint32_t>(rate));
  put32(fmt, static_cast<std::uint32_t>(rate * channels * 2));
  put16(fmt, static_cast<std::uint16_t>(channels * 2));
  put16(fmt, 16);
  std::string data;
  data.reserve(samples.size() * 2);
  for (std::int16_t v : samples) put16(data, static_cast<std::uint16_t>(v));
  std::string body = "WAVEfmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt + "data";
  put32(body, static_cast<std::uint32_t>(data.size()));
  body += data;
  // RIFF chunks are padded to an even length, and the pad byte is not counted in the chunk size.
  if (data.size() & 1) body.push_back('\0');
  if (!markers.empty()) {
    std::string cue, list = "adtl";
    put32(cue, static_cast<std::uint32_t>(markers.size()));
    for (size_t i = 0; i < markers.size(); ++i) {
      // Cue ids start at 1, and each labl entry names its cue by the same id.
      const auto id = static_cast<std::uint32_t>(i + 1);
      put32(cue, id);
      put32(cue, static_cast<std::uint32_t>(markers[i].frame));  // play order position
      cue += "data";
      // Chunk start and block start are zero because the samples sit in the single data chunk.
      put32(cue, 0);
      put32(cue, 0);
      put32(cue, static_cast<std::uint32_t>(markers[i].frame));  // sample offset
      std::string labl;
      put32(labl, id);
      labl += markers[i].name;
      // Names end with a null byte. An odd label size gets a pad byte outside its counted size.
      labl.push_back('\0');
      list += "labl";
      put32(list, static_cast<std::uint32_t>(labl.size()));
      list += labl;
      if (labl.size() & 1) list.push_back('\0');
    }
    body += "cue ";
    put32(body, static_cast<std::uint32_t>(cue.size()));
    body += cue + "LIST";
    put32(body, static_cast<std::uint32_t>(list.size()));
    body += list;
  }
  std::string file = "RIFF";
  // The RIFF size counts everything after the size field, starting with "WAVE".
  put32(file, static_cast<std::uint32_t>(body.size()));
  file += body;
  std::ofstream out(path, std::ios::binary);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // Success reflects the stream state after the single write.
  return static_cast<bool>(out);
}

}  // namespace cuewav
