// vsthost: a small command-line host for VST 2 effect plug-ins (.so).
//
//   vsthost info PLUGIN
//   vsthost render PLUGIN IN.wav OUT.wav [--program N] [--param INDEX=VALUE ...]
//                  [--block FRAMES] [--tail SECONDS]
//
// It loads the plug-in as any host does (entry point, open, sample rate, block size,
// resume, process, suspend, close) and either describes it or runs a sound file
// through it.
#include <dlfcn.h>
#include <sndfile.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/vst/aeffect.h"
#include "tools/common/output_file.h"

namespace {

// The help text printed for -h, --help or the help command; the tests look for its synopsis lines,
// so keep "vsthost info PLUGIN" and "--param INDEX=VALUE" in it.
const char kUsage[] =
    "usage: vsthost info PLUGIN\n"
    "       vsthost render PLUGIN IN.wav OUT.wav [--program N] [--param INDEX=VALUE ...]\n"
    "                      [--block FRAMES] [--tail SECONDS]\n"
    "\n"
    "Loads a VST 2 effect plug-in (a shared library exporting VSTPluginMain or main).\n"
    "\n"
    "  info     prints the plug-in's identity, its parameters (index, name, label,\n"
    "           display, normalised value) and its programs.\n"
    "  render   runs IN.wav through the plug-in at the file's sample rate and writes\n"
    "           OUT.wav with one channel per plug-in output, in the input's sample\n"
    "           format (32-bit float for a compressed input such as MP3). A mono file\n"
    "           feeds every input; extra input channels beyond the plug-in's inputs are\n"
    "           not used. OUT.wav is replaced only once the render is complete; a\n"
    "           device or pipe named as OUT.wav is written into directly.\n"
    "\n"
    "  --program N          choose program N before the parameters are set\n"
    "  --param INDEX=VALUE  set parameter INDEX to the normalised VALUE, 0 to 1\n"
    "                       (repeatable)\n"
    "  --block FRAMES       frames per process call (default 512)\n"
    "  --tail SECONDS       render this much silence after the input (default 0),\n"
    "                       so echoes and reverb tails are heard out\n"
    "  -h, --help           this text\n";

// Exit status 2 marks a command-line mistake, apart from the status 1 that a failed load, read or
// render returns.
int usageError(const std::string& message) {
  std::fprintf(stderr, "vsthost: %s\n(see vsthost --help)\n", message.c_str());
  return 2;
}

// The host side of the plug-in interface: only the version query gets an answer, and every other
// request from the plug-in gets 0.
VstIntPtr hostCallback(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
  switch (opcode) {
    case audioMasterVersion:
      return kVstVersion;
    default:
      return 0;  // automation, idle, current id: nothing to do for a file renderer
  }
}

// One loaded plug-in instance; closes the effect and unloads the library at the end.
class Plugin {
 public:
  // Runs effClose only for an effect that passed the checks in load, since a rejected record is
  // cleared there; the library is unloaded last because the effect's code lives in it.
  ~Plugin() {
    if (effect) call(effClose);
    if (library) dlclose(library);
  }

  // Load order: open the library, find the entry point, get the effect record, check it, then send
  // effOpen. On any failure it returns false with a message in error, and the destructor unloads
  // whatever was opened.
  bool load(const std::string& path, std::string& error) {
    // A bare file name means the file here, not a search of the library path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a render;
    // RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
    library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      error = "cannot load " + path + ": " + (why ? why : "unknown error");
      return false;
    }
    auto entry = reinterpret_cast<VstPluginMainProc>(dlsym(library, "VSTPluginMain"));
    // Some plug-ins export only the older entry point name main, so it is tried second.
    if (!entry) entry = reinterpret_cast<VstPluginMainProc>(dlsym(library, "main"));
    if (!entry) {
      error = path + " is not a VST 2 plug-in (no VSTPluginMain or main)";
      return false;
    }
    effect = entry(hostCallback);
    if (!effect) {
      error = path + " made no effect";
      return false;
    }
    // The magic number must match and the dispatcher must exist before any call goes through the
    // record, because call dereferences the dispatcher without a check.
    if (effect->magic != kEffectMagic || !effect->dispatcher) {
      error = path + " returned something that is not a VST 2 effect" +
              (effect->magic == kEffectMagic ? " (it has no dispatcher)" : "");
      // Clearing the pointer also keeps the destructor from sending effClose to this record.
      effect = nullptr;  // not a record we may call into
      return false;
    }
    call(effOpen);
    return true;
  }

  // Every opcode goes through the plug-in's dispatcher, and most callers here pass only the opcode
  // and index, leaving the value, pointer and float at zero.
  VstIntPtr call(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0) {
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
  }

  // Text answers; plug-ins often write more than the interface's letter allows, so
  // the buffer is generous and always ended here.
  std::string text(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, VstIntPtr* result = nullptr) {
    // Zeroed first, so an opcode the plug-in ignores yields an empty string.
    char buf[512] = {};
    VstIntPtr r = call(opcode, index, value, buf);
    if (result) *result = r;
    // Forcing the last byte to zero bounds the string even when the plug-in writes 512 bytes
    // without a terminator.
    buf[sizeof buf - 1] = '\0';
    return buf;
  }

  // Null until load succeeds, and set back to null when the record fails the checks.
  AEffect* effect = nullptr;

 private:
  void* library = nullptr;
};

// Turns the 32-bit unique ID into four characters, most significant byte first. For example
// 0x41424344 gives "ABCD", and a byte outside printable ASCII (32 to 126) shows as '?'.
std::string fourCC(VstInt32 id) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((static_cast<std::uint32_t>(id) >> shift) & 0xff);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// Joins the names of the set flags with ", " in table order, and gives "none" when no listed flag
// is set; other bits are shown only in the hex value that info prints next to this.
std::string flagNames(VstInt32 flags) {
  static const std::pair<VstInt32, const char*> kNames[] = {
      {effFlagsHasEditor, "editor"},         {effFlagsCanReplacing, "replacing"},
      {effFlagsProgramChunks, "chunks"},     {effFlagsIsSynth, "synth"},
      {effFlagsNoSoundInStop, "no-tail"},    {effFlagsCanDoubleReplacing, "double"},
  };
  std::string s;
  for (auto [flag, name] : kNames)
    if (flags & flag) s += (s.empty() ? "" : ", ") + std::string(name);
  return s.empty() ? "none" : s;
}

int info(const std::string& path) {
  Plugin plugin;
  std::string error;
  if (!plugin.load(path, error)) {
    std::fprintf(stderr, "vsthost: %s\n", error.c_str());
    return 1;
  }
  AEffect* e = plugin.effect;
  std::printf("Plug-in:        %s\n", path.c_str());
  std::printf("Effect name:    %s\n", plugin.text(effGetEffectName).c_str());
  std::printf("Vendor:         %s\n", plugin.text(effGetVendorString).c_str());
  std::printf("Product:        %s\n", plugin.text(effGetProductString).c_str());
  std::printf("Vendor version: %ld\n", static_cast<long>(plugin.call(effGetVendorVersion)));
  std::printf("Unique ID:      %s (0x%08x)\n", fourCC(e->uniqueID).c_str(), static_cast<unsigned>(e->uniqueID));
  std::printf("Version:        %d\n", e->version);
  std::printf("VST version:    %ld\n", static_cast<long>(plugin.call(effGetVstVersion)));
  std::printf("Category:       %ld\n", static_cast<long>(plugin.call(effGetPlugCategory)));
  std::printf("Inputs:         %d\n", e->numInputs);
  std::printf("Outputs:        %d\n", e->numOutputs);
  std::printf("Flags:          0x%x (%s)\n", static_cast<unsigned>(e->flags), flagNames(e->flags).c_str());
  std::printf("Initial delay:  %d\n", e->initialDelay);

  std::printf("Parameters:     %d\n", e->numParams);
  std::printf("  %5s  %-24s  %-10s  %-24s  %s\n", "index", "name", "label", "display", "value");
  // One row per parameter, asking the plug-in for name, label and display text. Columns are padded
  // but not cut, so a long name shifts the rest of its row.
  for (VstInt32 i = 0; i < e->numParams; ++i) {
    std::string name = plugin.text(effGetParamName, i);
    std::string label = plugin.text(effGetParamLabel, i);
    std::string display = plugin.text(effGetParamDisplay, i);
    char value[32] = "-";  // a plug-in without getParameter has no value to show
    // Six decimals of the normalised value; with the "-" above, a missing getParameter leaves a
    // visible placeholder.
    if (e->getParameter) std::snprintf(value, sizeof value, "%.6f", e->getParameter(e, i));
    std::printf("  %5d  %-24s  %-10s  %-24s  %s\n", i, name.c_str(), label.c_str(), display.c_str(), value);
  }

  std::printf("Programs:       %d (current %ld)\n", e->numPrograms, static_cast<long>(plugin.call(effGetProgram)));
  for (VstInt32 p = 0; p < e->numPrograms; ++p) {
    VstIntPtr known = 0;
    std::string name = plugin.text(effGetProgramNameIndexed, p, 0, &known);
    // A zero return means the indexed query is unsupported. The fallback switches to program p,
    // reads the current program's name and then switches back, so the plug-in ends on the program
    // it started with.
    if (!known) {
      // Older plug-ins name only their current program.
      VstIntPtr current = plugin.call(effGetProgram);
      plugin.call(effSetProgram, 0, p);
      name = plugin.text(effGetProgramName);
      plugin.call(effSetProgram, 0, current);
    }
    std::printf("  %5d  %s\n", p, name.c_str());
  }
  return 0;
}

// Base-10 only. errno catches overflow (ERANGE), and the end pointer must reach the terminator, so
// "3x" and "" are rejected; strtol still skips leading white space.
bool parseInt(const std::string& s, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

bool parseFloat(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  // Rejects what strtod can parse but is not a usable number: "inf" and "nan" pass strtod and fail
  // isfinite.
  return errno == 0 && end && *end == '\0' && std::isfinite(out);
}

// The WAV encoding of the output: the input's own when it is plain PCM or floating
// point; 32-bit float for a compressed input (an MP3, for one), whose decoded samples
// have no such encoding.
int outputEncoding(int inputFormat) {
  // Only the sample-encoding bits count; the container bits of the input (WAV, AIFF, MPEG) are
  // dropped because the output is always WAV.
  switch (inputFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return inputFormat & SF_FORMAT_SUBMASK;
    default:
      return SF_FORMAT_FLOAT;
  }
}

// Filled by main from the command line; render checks program and parameter indices against the
// loaded plug-in, since main cannot know their counts.
struct RenderOptions {
  std::string plugin, input, output;
  // -1 means no --program was given, so the plug-in keeps its own current program.
  long program = -1;
  // Applied in command-line order, so a later setting of the same index wins.
  std::vector<std::pair<long, float>> params;
  // Frames per process call; main limits it to 1 through 65536.
  long block = 512;
  double tail = 0;
};

// Steps: check and open the input, load the plug-in, check the options against it, configure it
// and resume it, open the output, process block by block with silence added for the tail, then
// suspend, close and commit. It returns 0 on success and 1 on any failure.
int render(const RenderOptions& opt) {
  std::string error;
  if (!rigtools::checkInputFile(opt.input, &error)) {
    std::fprintf(stderr, "vsthost: %s\n", error.c_str());
    return 1;
  }
  SF_INFO inInfo{};
  SNDFILE* in = sf_open(opt.input.c_str(), SFM_READ, &inInfo);
  if (!in) {
    std::fprintf(stderr, "vsthost: cannot read %s: %s\n", opt.input.c_str(), sf_strerror(nullptr));
    return 1;
  }
  Plugin plugin;
  if (!plugin.load(opt.plugin, error)) {
    std::fprintf(stderr, "vsthost: %s\n", error.c_str());
    sf_close(in);
    return 1;
  }
  AEffect* e = plugin.effect;
  // Error exit for every failure after the plug-in is loaded; it closes the input here, and the
  // Plugin destructor closes the effect and unloads the library.
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "vsthost: %s\n", message.c_str());
    sf_close(in);
    return 1;
  };
  if (e->numOutputs <= 0) return fail(opt.plugin + " has no outputs");
  // processReplacing is used only when the plug-in both sets the flag and supplies the function;
  // otherwise the accumulating process is the fallback.
  const bool replacing = (e->flags & effFlagsCanReplacing) && e->processReplacing;
  if (!replacing && !e->process) return fail(opt.plugin + " has no process function");
  if (!opt.params.empty() && !e->setParameter) return fail(opt.plugin + " takes no parameters (no setParameter)");
  // Only the upper bound is checked here; main has already rejected negative program numbers, and
  // -1 means none.
  if (opt.program >= e->numPrograms)
    return fail("program " + std::to_string(opt.program) + " does not exist (the plug-in has " +
                std::to_string(e->numPrograms) + ")");
  for (auto [index, value] : opt.params)
    if (index >= e->numParams)
      return fail("parameter " + std::to_string(index) + " does not exist (the plug-in has " +
                  std::to_string(e->numParams) + ")");

  // Sample rate and block size are set before the effMainsChanged resume below, and the program
  // before the parameters, so that a program change cannot overwrite parameter values given on the
  // command line.
  plugin.call(effSetSampleRate, 0, 0, nullptr, static_cast<float>(inInfo.samplerate));
  plugin.call(effSetBlockSize, 0, opt.block);
  if (opt.program >= 0) plugin.call(effSetProgram, 0, opt.program);
  for (auto [index, value] : opt.params) e->setParameter(e, static_cast<VstInt32>(index), value);
  // Value 1 resumes the effect, matched by value 0 after the loop; processing is only done between
  // the two.
  plugin.call(effMainsChanged, 0, 1);

  // The output goes to a temporary file beside OUT and replaces it only when complete,
  // so a failed render never leaves half a file (and OUT may be IN). A device or pipe
  // named as OUT is written directly.
  rigtools::OutputFile target;
  if (!target.open(opt.output, &error)) return fail(error);
  SF_INFO outInfo{};
  outInfo.samplerate = inInfo.samplerate;
  outInfo.channels = e->numOutputs;
  outInfo.format = SF_FORMAT_WAV | outputEncoding(inInfo.format);
  // If libsndfile rejects WAV with the chosen encoding, 32-bit float is used instead.
  if (!sf_format_check(&outInfo)) outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // SF_FALSE leaves the descriptor open when the handle closes, so target keeps ownership of it
  // for the commit.
  SNDFILE* out = sf_open_fd(target.fd(), SFM_WRITE, &outInfo, SF_FALSE);
  if (!out) return fail("cannot write " + opt.output + ": " + sf_strerror(nullptr));
  // With clipping on, float samples beyond -1 to 1 are clamped when written as integer PCM instead
  // of wrapping around.
  sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);

  const int inChannels = inInfo.channels;
  // A negative input count is treated as zero, so the loops and pointer arrays never use a
  // negative size.
  const int numIns = std::max(e->numInputs, 0), numOuts = e->numOutputs;
  const long block = opt.block;
  // The interleaved buffers hold one full block of frames; the per-channel buffers below hold one
  // block for each plug-in input or output.
  std::vector<float> fileIn(static_cast<std::size_t>(block * inChannels));
  std::vector<float> fileOut(static_cast<std::size_t>(block * numOuts));
  std::vector<std::vector<float>> inBufs(static_cast<std::size_t>(numIns), std::vector<float>(block));
  std::vector<std::vector<float>> outBufs(static_cast<std::size_t>(numOuts), std::vector<float>(block));
  // Built once, because the per-channel vectors keep their storage for the whole render and so the
  // pointers stay valid.
  std::vector<float*> inPtrs, outPtrs;
  for (auto& b : inBufs) inPtrs.push_back(b.data());
  for (auto& b : outBufs) outPtrs.push_back(b.data());

  // Tail length in frames, rounded. For example 0.25 s at 44100 Hz gives 11025 frames: 21 blocks
  // of 512 and a last one of 273.
  sf_count_t tailLeft = static_cast<sf_count_t>(std::llround(opt.tail * inInfo.samplerate));
  sf_count_t written = 0;
  bool ok = true;
  for (;;) {
    sf_count_t got = sf_readf_float(in, fileIn.data(), block);
    // End of file, or a read error, switches to the tail. Each tail block is zero input of at most
    // block frames, and the loop ends when the tail is used up (at once when it is zero).
    if (got <= 0) {
      if (tailLeft <= 0) break;
      got = std::min<sf_count_t>(block, tailLeft);
      tailLeft -= got;
      std::fill(fileIn.begin(), fileIn.end(), 0.0f);
    }
    for (int ch = 0; ch < numIns; ++ch) {
      // A plug-in input past the file's last channel reads that last channel. With a mono file
      // every input gets channel 0; a 2-channel file feeding 4 inputs sends channel 1 to inputs 1,
      // 2 and 3.
      int src = std::min(ch, inChannels - 1);
      for (sf_count_t i = 0; i < got; ++i) inBufs[ch][i] = fileIn[static_cast<std::size_t>(i * inChannels + src)];
    }
    if (replacing) {
      e->processReplacing(e, inPtrs.data(), outPtrs.data(), static_cast<VstInt32>(got));
    } else {
      // In the VST 2 interface, process adds into its output buffers rather than overwriting them,
      // so they are zeroed before each call.
      for (auto& b : outBufs) std::fill(b.begin(), b.end(), 0.0f);
      e->process(e, inPtrs.data(), outPtrs.data(), static_cast<VstInt32>(got));
    }
    for (int ch = 0; ch < numOuts; ++ch)
      for (sf_count_t i = 0; i < got; ++i) fileOut[static_cast<std::size_t>(i * numOuts + ch)] = outBufs[ch][i];
    // A short write ends the loop at once, and the render is reported as failed below.
    if (sf_writef_float(out, fileOut.data(), got) != got) {
      ok = false;
      break;
    }
    // Counts input and tail frames alike; it feeds the summary line printed at the end.
    written += got;
  }
  // Suspend before the input is closed and the output finished.
  plugin.call(effMainsChanged, 0, 0);
  sf_close(in);
  // Taken before sf_close, which frees the handle and so leaves no error to query afterwards.
  std::string writeError = sf_strerror(out);
  if (sf_close(out) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "vsthost: writing %s failed: %s\n", opt.output.c_str(), writeError.c_str());
    return 1;
  }
  // Only a complete render reaches the commit; the early returns above never call it.
  if (!target.commit(&error)) {
    std::fprintf(stderr, "vsthost: %s\n", error.c_str());
    return 1;
  }
  // The duration is frames divided by the input's sample rate, e.g. 11125 frames at 44100 Hz
  // prints 0.252 s.
  std::printf("rendered %lld frames (%.3f s) at %d Hz, %d channel(s), to %s\n", static_cast<long long>(written),
              static_cast<double>(written) / inInfo.samplerate, inInfo.samplerate, numOuts, opt.output.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is checked before anything else, so -h or --help anywhere on the line prints the usage
  // and exits 0, even after other arguments.
  for (const std::string& a : args)
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (args.empty()) return usageError("a command is needed: info or render");
  const std::string command = args[0];

  if (command == "info") {
    if (args.size() != 2) return usageError("info takes exactly one PLUGIN");
    return info(args[1]);
  }
  if (command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Everything below parses render's arguments; options and the three positional names may come in
  // any order.
  if (command != "render") return usageError("unknown command '" + command + "'");

  RenderOptions opt;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after an option and moves the loop index past it; it returns false when
    // the option is last.
    auto next = [&](std::string& value) {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    std::string value;
    if (a == "--program") {
      if (!next(value) || !parseInt(value, opt.program) || opt.program < 0)
        return usageError("--program needs a program number of 0 or more");
    } else if (a == "--param") {
      long index;
      double normalised;
      std::size_t eq;
      // The index is the text before the first '=', the value the rest. An argument such as
      // "-1=0.5" is taken as the option's value, not as an unknown option, and fails the index
      // check.
      if (!next(value) || (eq = value.find('=')) == std::string::npos || !parseInt(value.substr(0, eq), index) ||
          index < 0 || !parseFloat(value.substr(eq + 1), normalised))
        return usageError("--param needs INDEX=VALUE, e.g. --param 0=0.25");
      // Kept as a separate check so the message can quote the argument as it was given.
      if (normalised < 0.0 || normalised > 1.0)
        return usageError("--param values are normalised, from 0 to 1; got '" + value + "'");
      opt.params.emplace_back(index, static_cast<float>(normalised));
    } else if (a == "--block") {
      if (!next(value) || !parseInt(value, opt.block) || opt.block < 1 || opt.block > 65536)
        return usageError("--block needs a frame count from 1 to 65536");
    } else if (a == "--tail") {
      if (!next(value) || !parseFloat(value, opt.tail) || opt.tail < 0 || opt.tail > 3600)
        return usageError("--tail needs seconds from 0 to 3600");
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("unknown option '" + a + "'");
    } else {
      positional.push_back(a);
    }
  }
  // Exactly PLUGIN, IN and OUT must remain once the options are taken out.
  if (positional.size() != 3) return usageError("render takes PLUGIN IN.wav OUT.wav");
  opt.plugin = positional[0];
  opt.input = positional[1];
  opt.output = positional[2];
  return render(opt);
}
