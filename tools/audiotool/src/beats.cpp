#include "tools/audiotool/src/beats.h"

#include <aubio/aubio.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace audiotool {
namespace {

// aubio's analysis blocks: onsets on a short hop for a close first guess, which
// attackFrame then puts on the exact frame; beats on aubio's usual window and hop.
constexpr unsigned kOnsetWindow = 1024, kOnsetHop = 256;
constexpr unsigned kBeatWindow = 1024, kBeatHop = 512;

// Tempi the grid may choose between a tracked tempo and its double or half.
constexpr double kMinBpm = 50, kMaxBpm = 200;

// A hit counts as strong (a beat, not a quieter off-beat or ghost note) at half the
// level of the loudest hits (the top tenth) or more.
constexpr double kStrongShare = 0.5;
// A beat position of the bar is accented when its hits are this much louder than
// those of every other position.
constexpr double kAccentRatio = 1.3;
// A tempo fits when its grid finds a strong hit on this share of its beats.
constexpr double kCoverage = 0.8;

struct FvecDeleter {
  void operator()(fvec_t* v) const { del_fvec(v); }
};
using Fvec = std::unique_ptr<fvec_t, FvecDeleter>;

// aubio drops whatever it finds in a block it takes for silence, and digital silence
// is always that, even below any threshold: a hit that has died away before aubio
// reports it (a click, a short drum between silences) would be lost. So a dither far
// below hearing keeps every block above aubio's silence threshold, and the hits are
// told from noise by their level afterwards (kFloor, kQuietShare).
constexpr float kDither = 1e-5f;       // about -100 dBFS
constexpr float kSilenceDb = -120.f;   // aubio's threshold, below the dither
// Hits quieter than this, or than this share of the loudest hits, are noise.
constexpr float kFloor = 0.002f;       // about -54 dBFS
constexpr double kQuietShare = 1.0 / 30;

// Feeds the samples (dithered) to `step` hop by hop: the last hop filled up with
// silence, and one more hop so that a hit at the very end is reported.
template <typename Step>
void runHops(const std::vector<float>& mono, unsigned hop, Step step) {
  Fvec in(new_fvec(hop));
  const std::size_t n = mono.size();
  std::uint32_t seed = 0x2545F491u;
  for (std::size_t pos = 0; pos < n + hop; pos += hop) {
    for (unsigned i = 0; i < hop; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float dither = kDither * (float(seed >> 8) / float(1u << 24) - 0.5f);
      in->data[i] = (pos + i < n ? mono[pos + i] : 0.f) + dither;
    }
    step(in.get());
  }
}

float peakLevel(const std::vector<float>& mono, std::int64_t from, std::int64_t to) {
  float peak = 0;
  for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min<std::int64_t>(to, std::int64_t(mono.size())); ++i)
    peak = std::max(peak, std::fabs(mono[std::size_t(i)]));
  return peak;
}

struct Fit {
  double period = 0, origin = 0;
  int hits = 0;            // strong onsets on the grid
  double coverage = 0;     // share of the grid's beats, first hit to last, that are hit
};

// Fits origin (and period, unless fixed) to the strong onsets near the grid, reaching
// out from the first hit in doubling spans so that a first period a little off does
// not lose count of the beats far away.
Fit fitGrid(const std::vector<Onset>& strong, double period, bool fixedPeriod) {
  Fit f;
  f.period = period;
  f.origin = double(strong.front().frame);
  const double last = double(strong.back().frame);
  for (double span = 8;; span *= 2) {
    for (int pass = 0; pass < 2; ++pass) {
      double n = 0, sk = 0, so = 0, skk = 0, sko = 0;
      for (const Onset& o : strong) {
        const double k = std::round((double(o.frame) - f.origin) / f.period);
        if (k < 0 || k > span) continue;
        if (std::fabs(double(o.frame) - (f.origin + k * f.period)) > f.period / 6) continue;
        n += 1;
        sk += k;
        so += double(o.frame);
        skk += k * k;
        sko += k * double(o.frame);
      }
      if (n < 1) return f;
      const double det = n * skk - sk * sk;
      if (!fixedPeriod && n >= 2 && det > 0) {
        f.period = (n * sko - sk * so) / det;
        f.origin = (so - f.period * sk) / n;
      } else {
        f.origin = (so - f.period * sk) / n;
      }
    }
    if (f.origin + span * f.period > last) break;
  }
  long long kMin = -1, kMax = -1;
  std::vector<long long> hit;
  for (const Onset& o : strong) {
    const double k = std::round((double(o.frame) - f.origin) / f.period);
    if (std::fabs(double(o.frame) - (f.origin + k * f.period)) > f.period / 6) continue;
    hit.push_back((long long)k);
  }
  std::sort(hit.begin(), hit.end());
  hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
  f.hits = int(hit.size());
  if (!hit.empty()) {
    kMin = hit.front();
    kMax = hit.back();
    f.coverage = double(hit.size()) / double(kMax - kMin + 1);
  }
  return f;
}

}  // namespace

bool readMono(const std::string& path, std::vector<float>* mono, int* rate, std::string* error) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = sf_strerror(nullptr);
    return false;
  }
  mono->clear();
  if (info.frames > 0) mono->reserve(std::size_t(info.frames));
  std::vector<float> block(std::size_t(4096) * std::size_t(info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_float(f, block.data(), 4096);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += block[std::size_t(i) * std::size_t(info.channels) + std::size_t(c)];
      mono->push_back(sum / float(info.channels));
    }
  }
  sf_close(f);
  *rate = info.samplerate;
  return true;
}

std::int64_t attackFrame(const std::vector<float>& mono, std::int64_t detected, std::int64_t from, int rate) {
  // aubio reports a hit within a few hops of its start. Near the report, the attack is
  // where the level of the next few milliseconds rises most above that of the few
  // before: the latest frame at which the rise is still (nearly) its largest, which is
  // the frame before the hit enters the window behind. Windows of 10 ms span a full
  // period of any bass note above 100 Hz, so that a sounding note does not pass for a
  // rise of its own.
  const std::int64_t n = std::int64_t(mono.size());
  const std::int64_t w = std::max<std::int64_t>(1, rate / 100);
  from = std::max<std::int64_t>(from, 0);
  const std::int64_t to = std::min<std::int64_t>(detected + std::int64_t(kOnsetHop) * 4, n);
  if (from >= to) return detected;
  // peak[j]: the highest level over [base + j, base + j + w), by a sliding maximum;
  // before the first frame (and after the last) the track is silent.
  const std::int64_t base = from - w;
  const std::int64_t end = to + w;
  auto level = [&](std::int64_t i) { return i < 0 || i >= n ? 0.f : std::fabs(mono[std::size_t(i)]); };
  std::vector<float> peak(std::size_t(end - base), 0.f);
  std::vector<std::int64_t> window;  // indices of falling levels: a monotonic queue
  std::size_t head = 0;
  for (std::int64_t i = end - 1; i >= base; --i) {
    const float v = level(i);
    while (window.size() > head && level(window.back()) <= v) window.pop_back();
    window.push_back(i);
    while (window[head] >= i + w) ++head;
    peak[std::size_t(i - base)] = level(window[head]);
  }
  auto rise = [&](std::int64_t i) { return peak[std::size_t(i - base)] - peak[std::size_t(i - w - base)]; };
  float best = 0;
  for (std::int64_t i = from; i < to; ++i) best = std::max(best, rise(i));
  if (best <= 0) return detected;
  std::int64_t onset = detected;
  for (std::int64_t i = from; i < to; ++i)
    if (rise(i) >= 0.9f * best) onset = i;
  return onset;
}

std::vector<Onset> detectOnsets(const std::vector<float>& mono, int rate, double minGapSeconds) {
  std::vector<Onset> onsets;
  aubio_onset_t* o = new_aubio_onset("hfc", kOnsetWindow, kOnsetHop, unsigned(rate));
  if (!o) return onsets;
  aubio_onset_set_minioi_s(o, float(minGapSeconds));
  aubio_onset_set_silence(o, kSilenceDb);
  Fvec out(new_fvec(1));
  std::vector<std::int64_t> detected;
  runHops(mono, kOnsetHop, [&](fvec_t* in) {
    aubio_onset_do(o, in, out.get());
    if (out->data[0] != 0) detected.push_back(std::int64_t(aubio_onset_get_last(o)));
  });
  del_aubio_onset(o);

  const std::int64_t gap = std::int64_t(std::llround(minGapSeconds * rate));
  const std::int64_t back = std::int64_t(kOnsetHop) * 8;
  std::int64_t previous = -gap - 1;
  for (std::int64_t d : detected) {
    // Search back from the report, but not into the previous hit.
    const std::int64_t from = std::max(d - back, previous + std::max<std::int64_t>(gap / 2, 1));
    const std::int64_t frame = attackFrame(mono, d, from, rate);
    if (frame < previous + gap || frame >= std::int64_t(mono.size())) continue;
    onsets.push_back({frame, peakLevel(mono, frame, frame + rate * 3 / 100)});
    previous = frame;
  }
  // Noise: below the floor, or far below the loudest hits (the top tenth).
  std::vector<float> levels;
  for (const Onset& h : onsets) levels.push_back(h.level);
  std::sort(levels.begin(), levels.end());
  const float loud = levels.empty() ? 0.f : levels[std::min(levels.size() - 1, levels.size() * 9 / 10)];
  const float gate = std::max(kFloor, float(kQuietShare * loud));
  onsets.erase(std::remove_if(onsets.begin(), onsets.end(), [&](const Onset& h) { return h.level < gate; }),
               onsets.end());
  return onsets;
}

std::vector<double> trackBeats(const std::vector<float>& mono, int rate, double* bpm) {
  std::vector<double> beats;
  *bpm = 0;
  aubio_tempo_t* t = new_aubio_tempo("default", kBeatWindow, kBeatHop, unsigned(rate));
  if (!t) return beats;
  aubio_tempo_set_silence(t, kSilenceDb);
  Fvec out(new_fvec(2));
  runHops(mono, kBeatHop, [&](fvec_t* in) {
    aubio_tempo_do(t, in, out.get());
    if (out->data[0] != 0) beats.push_back(double(aubio_tempo_get_last(t)));
  });
  *bpm = aubio_tempo_get_bpm(t);
  del_aubio_tempo(t);
  return beats;
}

bool fitBeatGrid(const std::vector<Onset>& onsets, const std::vector<double>& beats, int rate, double bpm,
                 std::int64_t firstFrame, BeatGrid* grid, std::string* error) {
  *grid = BeatGrid{};
  if (bpm > 0 && firstFrame >= 0) {
    grid->period = 60.0 * rate / bpm;
    grid->origin = double(firstFrame);
    grid->bpm = bpm;
    grid->downbeat = firstFrame;
    return true;
  }
  if (onsets.size() < 4) {
    *error = "too few hits in the audio to find its beat; give the tempo with --bpm and the first downbeat with --first";
    return false;
  }
  std::vector<float> levels;
  for (const Onset& o : onsets) levels.push_back(o.level);
  std::sort(levels.begin(), levels.end());
  const double loud = levels[std::min(levels.size() - 1, levels.size() * 9 / 10)];
  std::vector<Onset> strong;
  for (const Onset& o : onsets)
    if (o.level >= kStrongShare * loud) strong.push_back(o);
  if (strong.size() < 4) {
    *error = "too few strong hits in the audio to find its beat; give the tempo with --bpm and the first downbeat with --first";
    return false;
  }

  Fit fit;
  if (bpm > 0) {
    fit = fitGrid(strong, 60.0 * rate / bpm, true);
  } else {
    // The tracker's first guess: the median of its beat intervals.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < beats.size(); ++i) gaps.push_back(beats[i] - beats[i - 1]);
    double period = 0;
    if (gaps.size() >= 3) {
      std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
      period = gaps[gaps.size() / 2];
    }
    if (!(period > 0)) {
      *error = "no steady beat found in the audio; give the tempo with --bpm";
      return false;
    }
    // A tracker may lock on to twice or half the tempo: the fastest of the three whose
    // every beat is hit hard is the one.
    bool chosen = false;
    Fit best;
    for (double p : {period / 2, period, period * 2}) {
      const double b = 60.0 * rate / p;
      if (b < kMinBpm || b > kMaxBpm) continue;
      Fit f = fitGrid(strong, p, false);
      if (f.hits >= 4 && f.coverage >= kCoverage) {
        fit = f;
        chosen = true;
        break;
      }
      if (f.coverage > best.coverage) best = f;
    }
    if (!chosen) fit = best;
    if (fit.hits < 4) {
      *error = "no steady beat found in the audio; give the tempo with --bpm";
      return false;
    }
  }
  grid->period = fit.period;
  grid->origin = fit.origin;
  grid->bpm = 60.0 * rate / fit.period;
  if (firstFrame >= 0) {
    grid->downbeat = firstFrame;
    grid->origin = double(firstFrame);
    return true;
  }

  // The bar's first beat: an accented position of the four, else the first hit.
  auto beatOf = [&](const Onset& o, long long* k) {
    const double kk = std::round((double(o.frame) - fit.origin) / fit.period);
    *k = (long long)kk;
    return std::fabs(double(o.frame) - (fit.origin + kk * fit.period)) <= fit.period / 6;
  };
  long long firstBeat = 0;
  bool any = false;
  for (const Onset& o : strong) {
    if (beatOf(o, &firstBeat)) {
      any = true;
      break;
    }
  }
  if (!any) firstBeat = 0;
  double sum[4] = {}, count[4] = {};
  for (const Onset& o : onsets) {
    long long k = 0;
    if (!beatOf(o, &k)) continue;
    const int phase = int(((k % 4) + 4) % 4);
    sum[phase] += o.level;
    count[phase] += 1;
  }
  int phase = int(((firstBeat % 4) + 4) % 4);
  int loudest = -1;
  double loudestMean = 0, otherMax = 0;
  for (int p = 0; p < 4; ++p) {
    if (count[p] == 0) continue;
    const double mean = sum[p] / count[p];
    if (mean > loudestMean) {
      if (loudest >= 0) otherMax = std::max(otherMax, loudestMean);
      loudest = p;
      loudestMean = mean;
    } else {
      otherMax = std::max(otherMax, mean);
    }
  }
  if (loudest >= 0 && otherMax > 0 && loudestMean >= kAccentRatio * otherMax) {
    phase = loudest;
    grid->accented = true;
  }
  long long k0 = firstBeat;
  while (((k0 % 4) + 4) % 4 != phase) ++k0;
  // A first hit on the track's first frame may fit the grid a little before it: that
  // downbeat is the start of the track.
  grid->downbeat = std::max<std::int64_t>(0, std::llround(fit.origin + double(k0) * fit.period));
  grid->origin = fit.origin + double(k0) * fit.period;
  return true;
}

}  // namespace audiotool
