// Feeds arbitrary bytes to the WAV marker reader (the 'cue ' and 'LIST'/'adtl'
// chunks), the part of the audio library that parses files itself.
#include "platform/audio/src/internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::string path = [] {
    char t[] = "/tmp/rigaudio-fuzz-XXXXXX";
    int fd = mkstemp(t);
    if (fd >= 0) close(fd);
    return std::string(t);
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  // An input that is a WAV file (the seeds are real ones, with the markers the demo
  // material carries) is written as it is. Any other input is read as a list of
  // chunks: one byte picks the chunk name, four give its stated size (which may lie),
  // one more the length of the body that follows. "LIST" bodies start with "adtl" and
  // hold "labl" entries often enough to matter.
  static const char* kIds[] = {"cue ", "LIST", "data", "fmt ", "labl", "adtl", "junk", "RIFF"};
  const bool wav = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
  std::string out = wav ? std::string(reinterpret_cast<const char*>(data), size) : std::string("RIFF\0\0\0\0WAVE", 12);
  std::size_t p = wav ? size : 0;
  while (p + 6 <= size) {
    std::string id = kIds[data[p] & 7];
    out += id;
    out.append(reinterpret_cast<const char*>(data + p + 1), 4);
    std::size_t len = std::min<std::size_t>(data[p + 5], size - p - 6);
    if (id == "LIST" && (data[p] & 8)) out += "adtl";
    out.append(reinterpret_cast<const char*>(data + p + 6), len);
    p += 6 + len;
  }
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  std::vector<rigaudio::SyncPoint> cues;
  rigaudio::readWavCues(path, cues);
  for (const auto& c : cues)
    if (c.name.size() > std::size_t(rigaudio::kMaxSyncNameLength)) std::abort();
  return 0;
}
