// Feeds arbitrary chunk lists to the WAV chunk walk and rewrites what it accepts with
// new markers: the result must walk again and keep every other chunk as it was.
#include "tools/audiotool/src/wav_markers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The two scratch files, removed when the fuzzer ends.
std::string g_scratch[2];
void removeScratch() {
  for (const std::string& f : g_scratch) unlink(f.c_str());
}

std::string tempFile(int slot, const char* tag) {
  std::string t = std::string("/tmp/rig-wavmarkers-fuzz-") + tag + "-XXXXXX";
  int fd = mkstemp(t.data());
  if (fd >= 0) close(fd);
  g_scratch[slot] = t;
  if (slot == 0) std::atexit(removeScratch);
  return t;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
  return s;
}

// The bytes of each chunk the layout holds, other than marker chunks, pad byte left out.
std::vector<std::string> otherChunks(const std::string& file, const audiotool::WavLayout& layout) {
  std::vector<std::string> out;
  for (const auto& c : layout.chunks)
    if (!c.markerChunk) out.push_back(file.substr(std::size_t(c.offset), 8 + std::size_t(c.size)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string inPath = tempFile(0, "in"), outPath = tempFile(1, "out");
  static const char* kIds[] = {"cue ", "LIST", "data", "fmt ", "labl", "smpl", "junk", "\x01\x02\x03\x04"};
  // A byte picks the chunk name, four give its stated size (which may lie), one more
  // the length of the body that follows; "LIST" bodies may start with "adtl". The
  // RIFF size is the file's, or a lie from the first bytes.
  std::string body = "WAVE";
  std::size_t p = size >= 4 ? 4 : size;
  while (p + 6 <= size) {
    std::string id = kIds[data[p] & 7];
    body += id;
    body.append(reinterpret_cast<const char*>(data + p + 1), 4);
    std::size_t len = std::min<std::size_t>(data[p + 5], size - p - 6);
    if (id == "LIST" && (data[p] & 8)) body += "adtl";
    body.append(reinterpret_cast<const char*>(data + p + 6), len);
    p += 6 + len;
  }
  std::uint32_t riff = std::uint32_t(body.size());
  if (size >= 4 && (data[0] & 1)) std::memcpy(&riff, data, 4);
  std::string file = "RIFF";
  for (int i = 0; i < 4; ++i) file.push_back(char((riff >> (8 * i)) & 0xff));
  file += body;

  int in = open(inPath.c_str(), O_RDWR | O_TRUNC);
  if (in < 0) return 0;
  if (write(in, file.data(), file.size()) != ssize_t(file.size())) std::abort();
  audiotool::WavLayout layout;
  std::string error;
  if (audiotool::readWavLayout(in, &layout, &error)) {
    const std::vector<audiotool::Marker> markers = {{"one", 10}, {"_two", 20}, {"three", 4000000000u}};
    int out = open(outPath.c_str(), O_RDWR | O_TRUNC);
    if (out < 0) std::abort();
    if (!audiotool::writeWithMarkers(in, layout, markers, out, &error)) std::abort();
    const std::string written = readAll(out);
    audiotool::WavLayout again;
    if (!audiotool::readWavLayout(out, &again, &error)) std::abort();
    if (otherChunks(file, layout) != otherChunks(written, again)) std::abort();
    if (again.markerChunks() != 2) std::abort();
    // The bytes after the form come last, unchanged.
    const std::string trailing = file.substr(std::size_t(layout.formEnd));
    if (written.compare(written.size() - trailing.size(), trailing.size(), trailing) != 0) std::abort();
    close(out);
  }
  close(in);
  return 0;
}
