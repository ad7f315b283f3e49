// audiotool: the rig's audio library from the command line.
//   audiotool devices                  output devices, "index<TAB>name" a line
//   audiotool markers FILE             sync points of a sound file, a line each:
//                                      index, name, offset in PCM bytes, offset in frames
//   audiotool render FILE OUT.wav ...  plays FILE through a plan on the non-real-time
//                                      output and writes what was mixed to OUT.wav
//   audiotool mark FILE ...            writes loop markers into a WAV file

#include "platform/audio/audio.h"
#include "tools/audiotool/src/mark.h"
#include "tools/common/output_file.h"

#include <sndfile.h>

#include <algorithm>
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
    "       audiotool mark FILE (--at T... | --every N | --onsets | --clear) [options]\n"
    "\n"
    "devices   lists the output devices, one a line: index, a tab, the name.\n"
    "markers   lists the sync points (WAV cue points with their labels) of FILE, one a\n"
    "          line: index, name, offset in PCM bytes, offset in frames, tab-separated;\n"
    "          a backslash, tab, newline or carriage return in a name is written as\n"
    "          \\\\, \\t, \\n or \\r.\n"
    "render    plays FILE on the non-real-time output and writes the mix to OUT.wav\n"
    "          (44100 Hz, 16-bit stereo). OUT.wav is replaced only once the render is\n"
    "          complete, and may not be FILE itself. Options (positions are PCM bytes\n"
    "          of FILE's format, or frames when they end in 'f'):\n"
    "  --position POS         start position (default 0)\n"
    "  --loop START:END       loop from START to just before END, START < END <= the\n"
    "                         sound's length (default: the whole sound)\n"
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

// Frames mixed and written at a time (the library keeps the last 65536 mixed).
constexpr unsigned kStepFrames = 4410;

int fail(const std::string& msg) {
  std::fprintf(stderr, "audiotool: %s\n", msg.c_str());
  return 1;
}

// A usage mistake: exit status 2, as for every tool of the rig.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "audiotool: %s\n(see audiotool --help)\n", msg.c_str());
  return 2;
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

// A label as one field of a tab-separated line: backslash, tab, newline and carriage
// return are written as \\, \t, \n and \r.
std::string escapeField(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += *p;
    }
  }
  return out;
}

int markers(const char* file) {
  std::string error;
  if (!rigtools::checkInputFile(file, &error)) return fail(error);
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
    std::printf("%d\t%s\t%u\t%u\n", i, escapeField(name).c_str(), offset, offset / bpf);
  }
  return 0;
}

struct RenderPlan {
  const char* file = nullptr;
  const char* out = nullptr;
  std::string position, loop, duration;
  double pitch = 1.0;
  bool once = false, stream = false, asFloat = false;
  struct Plugin {
    std::string path;
    std::vector<std::pair<int, float>> params;
  };
  std::vector<Plugin> plugins;
};

// Reads the options; an empty text when they make sense, otherwise what is wrong.
std::string readRenderOptions(int argc, char** argv, RenderPlan& plan) {
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--position") {
      if (!value(&plan.position)) return "--position needs a value";
    } else if (a == "--loop") {
      if (!value(&plan.loop)) return "--loop needs START:END";
    } else if (a == "--duration") {
      if (!value(&plan.duration)) return "--duration needs a value";
    } else if (a == "--pitch") {
      if (!value(&v) || !parseFloat(v, &plan.pitch)) return "--pitch needs a number";
    } else if (a == "--once") {
      plan.once = true;
    } else if (a == "--stream") {
      plan.stream = true;
    } else if (a == "--float") {
      plan.asFloat = true;
    } else if (a == "--plugin") {
      if (!value(&v)) return "--plugin needs a path";
      plan.plugins.push_back({v, {}});
    } else if (a == "--param") {
      if (!value(&v)) return "--param needs INDEX=VALUE";
      if (plan.plugins.empty()) return "--param comes after the --plugin it sets";
      std::size_t eq = v.find('=');
      double idx = 0, val = 0;
      if (eq == std::string::npos || !parseFloat(v.substr(0, eq), &idx) || !parseFloat(v.substr(eq + 1), &val) ||
          !(idx >= 0 && idx <= 65535 && idx == std::floor(idx)))
        return "--param needs INDEX=VALUE, got '" + v + "'";
      if (!(val >= 0.0 && val <= 1.0)) return "--param values run from 0 to 1, got '" + v + "'";
      plan.plugins.back().params.emplace_back(int(idx), float(val));
    } else {
      return "unknown option '" + a + "'";
    }
  }
  return "";
}

// Frames to render: the sound's length at the pitch, or --duration. 0 with `*error`
// set when the duration makes no sense.
unsigned long long renderFrames(const RenderPlan& plan, unsigned frames, int rate, std::string* error) {
  const std::string& d = plan.duration;
  unsigned long long total = 0;
  if (d.empty()) {
    total = (unsigned long long)(double(frames) * 44100.0 / double(rate) / plan.pitch + 0.5);
  } else if (d.back() == 'f') {
    // Frames: plain digits only (a sign or other text would wrap to a huge count).
    std::string num = d.substr(0, d.size() - 1);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 10) {
      *error = "bad --duration '" + d + "'";
      return 0;
    }
    total = std::strtoull(num.c_str(), nullptr, 10);
  } else {
    double secs = 0;
    if (!parseFloat(d, &secs) || !(secs >= 0)) {
      *error = "bad --duration '" + d + "'";
      return 0;
    }
    if (secs * 44100.0 > double(kMaxRenderFrames)) {
      *error = "--duration '" + d + "' is too long";
      return 0;
    }
    total = (unsigned long long)(secs * 44100.0 + 0.5);
  }
  if (total > kMaxRenderFrames) *error = "--duration '" + d + "' is too long";
  return total;
}

// The mix as the WAV file holds it: 16-bit samples rounded and held to their range
// (as the library's own recorder writes them), or the floats themselves.
bool writeMix(SNDFILE* out, bool asFloat, const float* mix, unsigned frames) {
  if (asFloat) return sf_writef_float(out, mix, frames) == sf_count_t(frames);
  std::vector<short> pcm(std::size_t(frames) * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = short(std::clamp(std::nearbyint(mix[i] * 32768.f), -32768.f, 32767.f));
  return sf_writef_short(out, pcm.data(), frames) == sf_count_t(frames);
}

// Everything is checked before OUT is touched: the options, the input, the sound's
// loop and position, the plug-ins. The mix goes to a temporary file that replaces OUT
// only when it is complete.
int render(int argc, char** argv) {
  if (argc < 4) return usageError("render needs FILE and OUT.wav");
  RenderPlan plan;
  plan.file = argv[2];
  plan.out = argv[3];
  if (std::string e = readRenderOptions(argc, argv, plan); !e.empty()) return usageError(e);
  std::string error;
  if (!rigtools::checkInputFile(plan.file, &error)) return fail(error);
  if (rigtools::sameFile(plan.file, plan.out))
    return usageError("OUT.wav is the input file itself; render to another file");

  Nrt n;
  System::create(&n.sys);
  n.sys->setOutput(Output::NonRealtime);
  n.sys->setSoftwareFormat(44100, plan.asFloat ? SampleFormat::Float32 : SampleFormat::Pcm16, 2, 0,
                           Resampler::Linear);
  if (!ok(n.sys->init(2))) return fail("cannot start the audio library");
  Sound* snd = nullptr;
  unsigned mode = (plan.once ? kModeLoopOff : kModeLoopNormal) | (plan.stream ? kModeStream : 0u);
  Result r = n.sys->createSound(plan.file, mode, &snd);
  if (!ok(r)) return fail(std::string("cannot open '") + plan.file + "': " + resultText(r));
  unsigned frames = 0, length = 0;
  int channels = 0, bps = 0, rate = 0;
  snd->getFormat(&frames, &channels, &bps, &rate);
  snd->getLength(&length);
  unsigned bpf = unsigned(channels * bps);
  unsigned long long total = renderFrames(plan, frames, rate, &error);
  if (!error.empty()) return usageError(error);

  for (const RenderPlan::Plugin& p : plan.plugins) {
    unsigned handle = 0;
    EffectUnit* unit = nullptr;
    if (!ok(n.sys->loadPlugin(p.path.c_str(), &handle)) || !ok(n.sys->createEffect(handle, &unit)))
      return fail("cannot load the plug-in '" + p.path + "'");
    n.sys->addEffect(unit);
    unit->setActive(true);
    for (auto [index, value] : p.params)
      if (!ok(unit->setParameter(index, value)))
        return fail("plug-in '" + p.path + "' has no parameter " + std::to_string(index));
  }
  ChannelGroup* master = nullptr;
  n.sys->getMasterChannelGroup(&master);
  if (!ok(master->setPitch(float(plan.pitch)))) return usageError("--pitch runs from 1/64 to 64");

  Channel ch;
  if (!ok(n.sys->playSound(snd, true, &ch))) return fail("cannot play the sound");
  if (!plan.loop.empty()) {
    std::size_t colon = plan.loop.find(':');
    unsigned a = 0, b = 0;
    if (colon == std::string::npos || !parsePosition(plan.loop.substr(0, colon), bpf, &a) ||
        !parsePosition(plan.loop.substr(colon + 1), bpf, &b))
      return usageError("--loop needs START:END, got '" + plan.loop + "'");
    // The loop ends just before END, which may be the sound's end.
    if (a >= b || b > length)
      return usageError("--loop " + plan.loop + " is no loop of this sound: START must come before END, and END "
                        "may be at most its length (" + std::to_string(length) + " bytes, " +
                        std::to_string(frames) + " frames)");
    if (!ok(ch.setLoopPoints(a, b))) return usageError("--loop " + plan.loop + " is refused by the audio library");
  }
  if (!plan.position.empty()) {
    unsigned p = 0;
    if (!parsePosition(plan.position, bpf, &p)) return usageError("bad --position '" + plan.position + "'");
    if (!ok(ch.setPosition(p))) return usageError("--position lies beyond the sound");
  }

  rigtools::OutputFile target;
  if (!target.open(plan.out, &error)) return fail(error);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (plan.asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SNDFILE* out = sf_open_fd(target.fd(), SFM_WRITE, &info, SF_FALSE);
  if (!out) return fail(std::string("cannot write '") + plan.out + "': " + sf_strerror(nullptr));
  ch.setPaused(false);
  const unsigned long long rendered = total;
  std::vector<float> mix(kStepFrames * 2);
  bool written = true;
  while (total > 0 && written) {
    unsigned step = unsigned(std::min<unsigned long long>(total, kStepFrames));
    n.sys->mixFrames(step);
    n.sys->getMixedTail(mix.data(), int(step));
    written = writeMix(out, plan.asFloat, mix.data(), step);
    total -= step;
  }
  std::string writeError = sf_strerror(out);
  if (sf_close(out) != 0 || !written) return fail(std::string("writing '") + plan.out + "' failed: " + writeError);
  if (!target.commit(&error)) return fail(error);
  std::printf("rendered %llu frames (%.3f s) to %s\n", rendered, double(rendered) / 44100.0, plan.out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || wantsHelp(argc, argv)) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    std::fputs(audiotool::kMarkUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  if (cmd == "devices") return devices();
  if (cmd == "markers") {
    if (argc != 3) return usageError("markers needs one FILE");
    return markers(argv[2]);
  }
  if (cmd == "render") return render(argc, argv);
  if (cmd == "mark") return audiotool::markCommand(argc, argv);
  return usageError("unknown command '" + cmd + "'");
}
