// sound_offset RECORDING.f32 SOUND.f32 RATE FROM TO [LENGTH]
// Finds where SOUND begins in RECORDING: the offset between FROM and TO seconds at
// which the first LENGTH seconds (default 0.25) of SOUND match the recording best
// (normalised cross-correlation). Both files are raw mono 32-bit floats, as
// `sox FILE -t raw -e float -b 32 -c 1 OUT` writes them. Prints the offset in seconds
// and the correlation (1 for a perfect match).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<float> readFloats(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: sound_offset RECORDING.f32 SOUND.f32 RATE FROM TO [LENGTH]\n");
    return 2;
  }
  const std::vector<float> rec = readFloats(argv[1]);
  const std::vector<float> snd = readFloats(argv[2]);
  const double rate = std::atof(argv[3]);
  const long from = std::max(0L, std::lround(std::atof(argv[4]) * rate));
  const long to = std::lround(std::atof(argv[5]) * rate);
  const long len = std::lround((argc == 7 ? std::atof(argv[6]) : 0.25) * rate);
  if (rate <= 0 || len <= 0 || static_cast<long>(snd.size()) < len) {
    std::fprintf(stderr, "sound_offset: the sound is shorter than the length to match\n");
    return 2;
  }
  double sndEnergy = 0;
  for (long i = 0; i < len; ++i) sndEnergy += double(snd[i]) * snd[i];
  long best = -1;
  double bestScore = -2;
  for (long at = from; at <= to && at + len <= static_cast<long>(rec.size()); ++at) {
    double dot = 0, recEnergy = 0;
    for (long i = 0; i < len; ++i) {
      dot += double(rec[at + i]) * snd[i];
      recEnergy += double(rec[at + i]) * rec[at + i];
    }
    const double score = recEnergy > 0 ? dot / std::sqrt(recEnergy * sndEnergy) : 0;
    if (score > bestScore) bestScore = score, best = at;
  }
  if (best < 0) {
    std::fprintf(stderr, "sound_offset: the recording does not reach the range searched\n");
    return 1;
  }
  std::printf("%.4f %.3f\n", best / rate, bestScore);
  return 0;
}
