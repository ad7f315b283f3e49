// audiotool: the rig's audio library from the command line.
//   audiotool devices                  output devices, "index<TAB>name" a line
//   audiotool markers FILE             sync points of a sound file, a line each:
//                                      index, name, offset in PCM bytes, offset in frames
//   audiotool render FILE OUT.wav ...  plays FILE through a plan on the non-real-time
//                                      output and writes what was mixed to OUT.wav

#include "platform/audio/audio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace rigaudio;

namespace {

const char* kUsage =
    "usage: audiotool devices\n"
    "       audiotool markers FILE\n"
    "       audiotool render FILE OUT.wav [options]\n"
    "\n"
    "devices   lists the output devices, one a line: index, a tab, the name.\n"
    "markers   lists the sync points (WAV cue points with their labels) of FILE, one a\n"
    "          line: index, name, offset in PCM bytes, offset in frames, tab-separated.\n"
    "render    plays FILE on the non-real-time output and writes the mix to OUT.wav\n"
    "          (44100 Hz, 16-bit stereo). Options (positions are PCM bytes of FILE's\n"
    "          format, or frames when they end in 'f'):\n"
    "  --position POS         start position (default 0)\n"
    "  --loop START:END       loop points (default: the whole sound)\n"
    "  --once                 play once instead of looping\n"
    "  --stream               open FILE as a stream (decoded while playing)\n"
    "  --pitch X              master pitch, 1 = normal (default 1)\n"
    "  --plugin PATH          add an effect unit of the plug-in PATH to the output\n"
    "  --param INDEX=VALUE    set a parameter (0..1) of the last --plugin\n"
    "  --duration D           seconds to render, or frames with 'f' (default: the\n"
    "                         sound's length)\n"
    "  --float                write 32-bit float samples instead of 16-bit\n";

// Longest render: what a WAV file's 32-bit sizes can hold of 16-bit stereo, rounded
// down (about 6.7 hours at 44100 Hz).
constexpr unsigned long long kMaxRenderFrames = 1024ull * 1024 * 1024 - 1;

int fail(const std::string& msg) {
  std::fprintf(stderr, "audiotool: %s\n", msg.c_str());
  return 1;
}

bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  return false;
}

// A position: PCM bytes, or frames with an 'f' suffix.
bool parsePosition(const std::string& s, unsigned bytesPerFrame, unsigned* bytes) {
  if (s.empty()) return false;
  bool frames = s.back() == 'f';
  std::string num = frames ? s.substr(0, s.size() - 1) : s;
  char* end = nullptr;
  unsigned long long v = std::strtoull(num.c_str(), &end, 10);
  if (num.empty() || *end || num[0] == '-') return false;
  if (frames) v *= bytesPerFrame;
  if (v > 0xFFFFFFFFull) return false;
  *bytes = unsigned(v);
  return true;
}

bool parseFloat(const std::string& s, double* out) {
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  return !s.empty() && !*end;
}

int devices() {
  System* sys = nullptr;
  if (!ok(System::create(&sys))) return fail("cannot create a playback system");
  int n = 0;
  sys->getNumDrivers(&n);
  for (int i = 0; i < n; ++i) {
    char name[256] = {};
    sys->getDriverName(i, name, sizeof name);
    std::printf("%d\t%s\n", i, name);
  }
  sys->release();
  return 0;
}

struct Nrt {
  System* sys = nullptr;
  ~Nrt() {
    if (sys) sys->release();
  }
};

int markers(const char* file) {
  Nrt n;
  System::create(&n.sys);
  n.sys->setOutput(Output::NonRealtime);
  if (!ok(n.sys->init(2))) return fail("cannot start the audio library");
  Sound* snd = nullptr;
  Result r = n.sys->createSound(file, kModeLoopOff, &snd);
  if (!ok(r)) return fail(std::string("cannot open '") + file + "': " + resultText(r));
  int count = 0;
  snd->getNumSyncPoints(&count);
  int channels = 0, bps = 0;
  snd->getFormat(nullptr, &channels, &bps, nullptr);
  unsigned bpf = unsigned(channels * bps);
  for (int i = 0; i < count; ++i) {
    char name[256] = {};
    unsigned offset = 0;
    snd->getSyncPointInfo(i, name, sizeof name, &offset);
    std::printf("%d\t%s\t%u\t%u\n", i, name, offset, offset / bpf);
  }
  return 0;
}

int render(int argc, char** argv) {
  if (argc < 4) return fail("render needs FILE and OUT.wav (see --help)");
  const char* file = argv[2];
  const char* outPath = argv[3];
  std::string position, loop, duration;
  double pitch = 1.0;
  bool once = false, stream = false, asFloat = false;
  struct Plugin {
    std::string path;
    std::vector<std::pair<int, float>> params;
  };
  std::vector<Plugin> plugins;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--position") {
      if (!value(&position)) return fail("--position needs a value");
    } else if (a == "--loop") {
      if (!value(&loop)) return fail("--loop needs START:END");
    } else if (a == "--duration") {
      if (!value(&duration)) return fail("--duration needs a value");
    } else if (a == "--pitch") {
      if (!value(&v) || !parseFloat(v, &pitch)) return fail("--pitch needs a number");
    } else if (a == "--once") {
      once = true;
    } else if (a == "--stream") {
      stream = true;
    } else if (a == "--float") {
      asFloat = true;
    } else if (a == "--plugin") {
      if (!value(&v)) return fail("--plugin needs a path");
      plugins.push_back({v, {}});
    } else if (a == "--param") {
      if (!value(&v)) return fail("--param needs INDEX=VALUE");
      if (plugins.empty()) return fail("--param comes after the --plugin it sets");
      std::size_t eq = v.find('=');
      double idx = 0, val = 0;
      if (eq == std::string::npos || !parseFloat(v.substr(0, eq), &idx) || !parseFloat(v.substr(eq + 1), &val) ||
          !(idx >= 0 && idx <= 65535 && idx == std::floor(idx)))
        return fail("--param needs INDEX=VALUE, got '" + v + "'");
      plugins.back().params.emplace_back(int(idx), float(val));
    } else {
      return fail("unknown option '" + a + "' (see --help)");
    }
  }

  Nrt n;
  System::create(&n.sys);
  n.sys->setOutput(Output::NonRealtime);
  n.sys->setSoftwareFormat(44100, asFloat ? SampleFormat::Float32 : SampleFormat::Pcm16, 2, 0, Resampler::Linear);
  if (!ok(n.sys->setRecordFile(outPath))) return fail(std::string("cannot write '") + outPath + "'");
  if (!ok(n.sys->init(2))) return fail(std::string("cannot write '") + outPath + "'");
  Sound* snd = nullptr;
  unsigned mode = (once ? kModeLoopOff : kModeLoopNormal) | (stream ? kModeStream : 0u);
  Result r = n.sys->createSound(file, mode, &snd);
  if (!ok(r)) return fail(std::string("cannot open '") + file + "': " + resultText(r));
  unsigned frames = 0;
  int channels = 0, bps = 0, rate = 0;
  snd->getFormat(&frames, &channels, &bps, &rate);
  unsigned bpf = unsigned(channels * bps);

  for (const Plugin& p : plugins) {
    unsigned handle = 0;
    EffectUnit* unit = nullptr;
    if (!ok(n.sys->loadPlugin(p.path.c_str(), &handle)) || !ok(n.sys->createEffect(handle, &unit)))
      return fail("cannot load the plug-in '" + p.path + "'");
    n.sys->addEffect(unit);
    unit->setActive(true);
    for (auto [index, value] : p.params)
      if (!ok(unit->setParameter(index, value)))
        return fail("plug-in '" + p.path + "' refuses parameter " + std::to_string(index) + " = " +
                    std::to_string(value));
  }
  ChannelGroup* master = nullptr;
  n.sys->getMasterChannelGroup(&master);
  if (!ok(master->setPitch(float(pitch)))) return fail("pitch out of range (1/64 .. 64)");

  Channel ch;
  if (!ok(n.sys->playSound(snd, true, &ch))) return fail("cannot play the sound");
  if (!loop.empty()) {
    std::size_t colon = loop.find(':');
    unsigned a = 0, b = 0;
    if (colon == std::string::npos || !parsePosition(loop.substr(0, colon), bpf, &a) ||
        !parsePosition(loop.substr(colon + 1), bpf, &b))
      return fail("--loop needs START:END, got '" + loop + "'");
    ch.setLoopPoints(a, b);
  }
  if (!position.empty()) {
    unsigned p = 0;
    if (!parsePosition(position, bpf, &p)) return fail("bad --position '" + position + "'");
    if (!ok(ch.setPosition(p))) return fail("--position lies beyond the sound");
  }
  ch.setPaused(false);

  unsigned long long total = 0;
  if (duration.empty()) {
    total = (unsigned long long)(double(frames) * 44100.0 / double(rate) / pitch + 0.5);
  } else if (duration.back() == 'f') {
    // Frames: plain digits only (a sign or other text would wrap to a huge count).
    std::string num = duration.substr(0, duration.size() - 1);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 10)
      return fail("bad --duration '" + duration + "'");
    total = std::strtoull(num.c_str(), nullptr, 10);
  } else {
    double secs = 0;
    if (!parseFloat(duration, &secs) || !(secs >= 0)) return fail("bad --duration '" + duration + "'");
    if (secs * 44100.0 > double(kMaxRenderFrames)) return fail("--duration '" + duration + "' is too long");
    total = (unsigned long long)(secs * 44100.0 + 0.5);
  }
  if (total > kMaxRenderFrames) return fail("--duration '" + duration + "' is too long");
  while (total > 0) {
    unsigned step = unsigned(std::min<unsigned long long>(total, 4410));
    n.sys->mixFrames(step);
    total -= step;
  }
  n.sys->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || wantsHelp(argc, argv)) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  if (cmd == "devices") return devices();
  if (cmd == "markers") {
    if (argc != 3) return fail("markers needs one FILE");
    return markers(argv[2]);
  }
  if (cmd == "render") return render(argc, argv);
  return fail("unknown command '" + cmd + "' (see --help)");
}
