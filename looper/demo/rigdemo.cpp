// vantor_rigdemo: makes the sound material of a demonstration rig folder, the same
// bytes on every run: deck folders with loops whose WAV markers (cue points with label
// names, some hidden with a leading "_") divide them into loop points, an MP3 track,
// FX samples, and a first "vantor.ini" pointing the decks at their folders.
//
//   vantor_rigdemo RIGDIR
//
// Everything is synthesised here from a fixed seed; no outside sound is used.
#include <sndfile.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "looper/demo/cuewav.h"

namespace {

constexpr int kRate = 44100;
constexpr double kBpm = 120.0;
constexpr int kBeat = static_cast<int>(kRate * 60.0 / kBpm);  // frames per beat
constexpr int kBar = 4 * kBeat;
// Every file is written at this fraction of the level it is drawn at. Two decks, an FX
// sample, the filter's resonance and the delay's feedback all add up in the looper's
// output, which must stay below full scale with all of them at once.
constexpr float kLevel = 0.2f;

// Interleaved stereo floats.
using Buffer = std::vector<float>;

// A fixed pseudo-random sequence (so that noise is the same on every run).
struct Noise {
  std::uint32_t state = 0x1234567u;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>((state >> 8) & 0xffff) / 32768.0f - 1.0f;
  }
};

void add(Buffer& b, int frame, float left, float right) {
  if (frame < 0 || 2 * static_cast<size_t>(frame) + 1 >= b.size()) return;
  b[2 * frame] += left;
  b[2 * frame + 1] += right;
}

void kick(Buffer& b, int at) {
  double phase = 0;
  for (int i = 0; i < kBeat / 2; ++i) {
    const double t = double(i) / kRate;
    phase += 2 * M_PI * (45.0 + 110.0 * std::exp(-t * 30.0)) / kRate;
    const float v = static_cast<float>(0.8 * std::sin(phase) * std::exp(-t * 9.0));
    add(b, at + i, v, v);
  }
}

void hat(Buffer& b, int at, Noise& n, float pan) {
  float last = 0;
  for (int i = 0; i < kBeat / 6; ++i) {
    const float x = n.next();
    const float hp = x - last;  // a crude high-pass keeps the hiss bright
    last = x;
    const float v = 0.12f * hp * static_cast<float>(std::exp(-double(i) / kRate * 60.0));
    add(b, at + i, v * (1 - pan), v * (1 + pan));
  }
}

void snare(Buffer& b, int at, Noise& n) {
  for (int i = 0; i < kBeat / 3; ++i) {
    const double t = double(i) / kRate;
    const float v = static_cast<float>((0.25 * n.next() + 0.2 * std::sin(2 * M_PI * 190 * t)) *
                                       std::exp(-t * 22.0));
    add(b, at + i, v, v);
  }
}

double noteHz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A note with a soft attack and release: saw (shape 0), square (1) or sine (2).
void note(Buffer& b, int at, int length, int midi, float level, int shape, float pan) {
  const double hz = noteHz(midi);
  double phase = 0, low = 0;
  for (int i = 0; i < length; ++i) {
    phase += hz / kRate;
    phase -= std::floor(phase);
    double x = shape == 0 ? 2 * phase - 1 : shape == 1 ? (phase < 0.5 ? 1 : -1) : std::sin(2 * M_PI * phase);
    low += 0.18 * (x - low);  // one-pole low-pass takes the edge off
    const double env = std::min(1.0, i / 200.0) * std::min(1.0, (length - i) / 800.0);
    const float v = static_cast<float>(level * low * env);
    add(b, at + i, v * (1 - pan), v * (1 + pan));
  }
}

using cuewav::Marker;

// The mix as 16-bit stereo with the markers given.
bool writeWav(const std::string& path, const Buffer& b, const std::vector<Marker>& markers) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(b.size());
  for (float x : b) {
    const float c = std::max(-1.0f, std::min(1.0f, x * kLevel));
    pcm.push_back(static_cast<std::int16_t>(std::lrint(c * 32767.0f)));
  }
  return cuewav::write(path, pcm, 2, kRate, markers);
}

bool writeMp3(const std::string& path, const Buffer& b) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  Buffer scaled(b);
  for (float& x : scaled) x *= kLevel;
  sf_writef_float(f, scaled.data(), static_cast<sf_count_t>(scaled.size() / 2));
  return sf_close(f) == 0;
}

Buffer bars(int n) { return Buffer(2 * static_cast<size_t>(n) * kBar, 0.0f); }

// Four bars of drums that build up: kick only, then hats, snare, and a busy last bar.
Buffer groove() {
  Buffer b = bars(4);
  Noise n;
  for (int bar = 0; bar < 4; ++bar)
    for (int beat = 0; beat < 4; ++beat) {
      const int at = bar * kBar + beat * kBeat;
      kick(b, at);
      if (bar >= 1) hat(b, at + kBeat / 2, n, 0.3f);
      if (bar >= 2 && beat % 2 == 1) snare(b, at, n);
      if (bar == 3) hat(b, at + kBeat / 4, n, -0.3f), hat(b, at + 3 * kBeat / 4, n, -0.3f);
    }
  return b;
}

// A bass line over four bars, each bar a different root.
Buffer bassline() {
  Buffer b = bars(4);
  const int roots[] = {45, 45, 41, 43};
  const int steps[] = {0, 0, 12, 0, 7, 0, 10, 12};
  for (int bar = 0; bar < 4; ++bar)
    for (int s = 0; s < 8; ++s)
      note(b, bar * kBar + s * kBeat / 2, kBeat / 2 - 300, roots[bar] + steps[s], 0.45f, 0, 0.0f);
  return b;
}

// An arpeggio, sixteenth notes, panned left and right.
Buffer arp() {
  Buffer b = bars(4);
  const int chords[4][4] = {{57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}, {52, 56, 59, 64}};
  for (int bar = 0; bar < 4; ++bar)
    for (int s = 0; s < 16; ++s)
      note(b, bar * kBar + s * kBeat / 4, kBeat / 4 - 200, chords[bar][s % 4] + (s / 8) * 12, 0.22f,
           1, (s % 2) ? 0.5f : -0.5f);
  return b;
}

// Sustained chords, one per bar.
Buffer chords(int barsLong) {
  Buffer b = bars(barsLong);
  const int chord[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 59, 62}, {52, 56, 59}};
  for (int bar = 0; bar < barsLong; ++bar)
    for (int k = 0; k < 3; ++k) note(b, bar * kBar, kBar, chord[bar % 4][k], 0.15f, 2, (k - 1) * 0.4f);
  return b;
}

Buffer fx(int kind) {
  Buffer b(2 * static_cast<size_t>(kRate / 2), 0.0f);
  Noise n;
  n.state += static_cast<std::uint32_t>(kind);
  double phase = 0;
  for (int i = 0; i < kRate / 2; ++i) {
    const double t = double(i) / kRate;
    double v = 0;
    switch (kind) {
      case 0:  // zap: a falling sine
        phase += 2 * M_PI * (1800.0 * std::exp(-t * 12.0) + 80.0) / kRate;
        v = 0.6 * std::sin(phase) * std::exp(-t * 6.0);
        break;
      case 1:  // noise burst
        v = 0.5 * n.next() * std::exp(-t * 14.0);
        break;
      case 2:  // rising sweep
        phase += 2 * M_PI * (200.0 + 2400.0 * t) / kRate;
        v = 0.35 * std::sin(phase) * std::min(1.0, (0.5 - t) * 20.0);
        break;
      default:  // horn: a stack of fifths
        v = 0.2 * (std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 330 * t) + std::sin(2 * M_PI * 440 * t)) *
            std::min(1.0, t * 40.0) * std::min(1.0, (0.5 - t) * 10.0);
        break;
    }
    add(b, i, static_cast<float>(v), static_cast<float>(v));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::printf(
        "usage: vantor_rigdemo RIGDIR\n"
        "Makes the sound material of a demonstration rig in RIGDIR: decks/A and decks/B\n"
        "(loops with named and hidden markers, one MP3), FX (four samples) and, when it\n"
        "does not exist yet, vantor.ini pointing the decks at their folders. The same bytes\n"
        "on every run. The background picture and the VST folder are added by\n"
        "setup/run-rig.sh.\n");
    return argc == 2 ? 0 : 2;
  }
  namespace fs = std::filesystem;
  const fs::path rig = argv[1];
  std::error_code ec;
  for (const char* sub : {"decks/A", "decks/B", "FX", "VST"}) fs::create_directories(rig / sub, ec);
  if (ec) {
    std::fprintf(stderr, "vantor_rigdemo: cannot make folders in %s: %s\n", rig.c_str(), ec.message().c_str());
    return 1;
  }
  bool ok = true;
  auto wav = [&](const fs::path& p, const Buffer& b, const std::vector<Marker>& m) {
    if (!writeWav(p.string(), b, m)) {
      std::fprintf(stderr, "vantor_rigdemo: cannot write %s\n", p.c_str());
      ok = false;
    }
  };
  // Bar markers make the loop points; hidden ones ("_...") split a loop in loop mode 2.
  wav(rig / "decks/A/groove.wav", groove(),
      {{0, "intro"}, {kBar, "hats"}, {2 * kBar, "snare"}, {3 * kBar, "busy"}, {2 * kBar + 2 * kBeat, "_half"},
       {3 * kBar + 2 * kBeat, "_half2"}});
  wav(rig / "decks/A/bassline.wav", bassline(), {{kBar, "two"}, {2 * kBar, "three"}, {3 * kBar, "four"}});
  wav(rig / "decks/B/arp.wav", arp(),
      {{kBar, "F"}, {2 * kBar, "G"}, {3 * kBar, "E"}, {kBeat * 2, "_mid"}, {kBar + kBeat * 2, "_mid2"}});
  wav(rig / "decks/B/chords.wav", chords(4), {{0, "Am"}, {kBar, "F"}, {2 * kBar, "G"}, {3 * kBar, "E"}});
  if (!writeMp3((rig / "decks/B/pad.mp3").string(), chords(2))) {
    std::fprintf(stderr, "vantor_rigdemo: cannot write %s\n", (rig / "decks/B/pad.mp3").c_str());
    ok = false;
  }
  const char* fxNames[] = {"1_zap.wav", "2_noise.wav", "3_sweep.wav", "4_horn.wav"};
  for (int k = 0; k < 4; ++k) wav(rig / "FX" / fxNames[k], fx(k), {});

  const fs::path ini = rig / "vantor.ini";
  if (!fs::exists(ini)) {
    std::ofstream out(ini);
    out << "[settings]\nmidiInDevice=0\naudioDevice1=0\naudioDevice2=0\nusefx=1\nshowhelp=0\n"
           "bufferlength=1024\nnumbuffers=4\nuseheadphones=0\ndir1=decks/A\ndir2=decks/B\n";
    ok = ok && static_cast<bool>(out);
  }
  return ok ? 0 : 1;
}
