/*
 * Writes loop markers into a WAV file, or prints them on a dry run. markCommand parses the
 * arguments into a MarkPlan, rejects MP3 input, reads the WAV chunk layout and opens the file as
 * the looper would to learn its rate, length and bytes per frame. It then builds marker frames
 * from the chosen placement (given times, a bar grid from the beat analysis, or note onsets),
 * names and time-sorts them, and checks them against the looper's limits. Unless it is a dry run,
 * it writes a new file, reopens it with the looper's library to compare every marker, and only
 * then commits it over the original.
 */
#include "tools/audiotool/src/mark.h"

#include "platform/audio/audio.h"
#include "tools/audiotool/src/beats.h"
#include "tools/audiotool/src/wav_markers.h"
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace audiotool {

// The limits quoted here (11 loop points, 10 markers after the start, the 0.1 s default gap) are
// also set in code by kMaxLoopPoints and the Onsets case of markCommand, so a change to one must
// be made in the other.
const char* const kMarkUsage =
    "mark      writes loop markers into the WAV file FILE, in place of those it holds:\n"
    "  audiotool mark FILE --at T...          markers at the times T (seconds, or\n"
    "                                         frames with 'f'; several after one --at,\n"
    "                                         or separated by commas)\n"
    "  audiotool mark FILE --every N [--bpm X|auto] [--first T]\n"
    "                                         a marker every N bars of four beats, from\n"
    "                                         the first downbeat (T, or found) to the end;\n"
    "                                         the tempo X, or found in the audio (auto)\n"
    "  audiotool mark FILE --onsets [--min-gap T]\n"
    "                                         markers at the note onsets, at least T\n"
    "                                         apart (default 0.1 s)\n"
    "  audiotool mark FILE --clear            removes every marker\n"
    "  --names a,b,...   the markers' names in time order (default 1, 2, ...); a name\n"
    "                    starting with '_' makes a hidden marker, which splits a loop\n"
    "                    point only in loop mode 2\n"
    "  --dry-run         prints the markers (index, name, frame, seconds) and writes\n"
    "                    nothing\n"
    "          The looper uses at most 11 loop points: 10 markers after the start of\n"
    "          the track (hidden ones not counted). Markers past the end of the track\n"
    "          are left out with a warning. The file is replaced only once the new one\n"
    "          is complete and reads back as written; every other chunk stays as it was.\n";

namespace {

// The looper makes one loop point more than the markers after the start of the track.
constexpr int kMaxLoopPoints = 11;
// The shortest distance between two hits the beat analysis tells apart.
constexpr double kAnalysisGap = 0.05;

// Exit status 1 means the command ran but could not finish; usageError's 2 means the arguments
// were wrong.
int fail(const std::string& msg) {
  std::fprintf(stderr, "audiotool: %s\n", msg.c_str());
  return 1;
}

int usageError(const std::string& msg) {
  std::fprintf(stderr, "audiotool: %s\n(see audiotool --help)\n", msg.c_str());
  return 2;
}

// Notes and warnings go to stderr, so stdout carries only the marker table.
void note(const std::string& msg) { std::fprintf(stderr, "audiotool: %s\n", msg.c_str()); }

enum class Placement { None, At, Every, Onsets, Clear };

// Filled by readPlan before the file is opened; times stay as text because turning seconds into
// frames needs the rate, known only once the looper has opened the file.
struct MarkPlan {
  std::string file;
  Placement placement = Placement::None;
  std::vector<std::string> at;  // times as given
  long bars = 0;
  double bpm = 0;               // 0: auto
  std::string first, minGap;
  std::vector<std::string> names;
  bool namesGiven = false;
  bool dryRun = false;
};

// Always returns at least one piece: "" gives {""}, "a,,b" gives "a", "", "b", and a trailing
// comma gives an empty last piece. Empty names are rejected by readPlan and empty times by
// parseTime; when find returns npos, substr takes the rest of the string.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// A time: seconds (a decimal number), or frames with an 'f' suffix. False when it is
// neither, or negative.
bool parseTime(const std::string& s, int rate, std::int64_t* frame) {
  // Examples: "1200f" gives frame 1200, and "1.5" at 48000 Hz gives 72000. The digit-and-dot
  // character set rules out signs and exponents, so negatives fail here. At most 12 digits keeps
  // strtoll inside int64.
  if (s.empty()) return false;
  if (s.back() == 'f') {
    std::string num = s.substr(0, s.size() - 1);
    if (num.empty() || num.size() > 12 || num.find_first_not_of("0123456789") != std::string::npos) return false;
    *frame = std::int64_t(std::strtoll(num.c_str(), nullptr, 10));
    return true;
  }
  if (s.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double secs = std::strtod(s.c_str(), &end);
  // *end catches text strtod stops short of, such as "1.2.3" or a lone ".".
  if (*end || !(secs >= 0) || secs > 1e7) return false;
  *frame = std::int64_t(std::llround(secs * rate));
  return true;
}

// Returns "" on success, else the message for usageError; options start at argv[3], after the
// FILE.
std::string readPlan(int argc, char** argv, MarkPlan& plan) {
  if (argc < 3) return "mark needs a FILE";
  plan.file = argv[2];
  // Repeating the same placement is allowed, so two --at options add their times together.
  auto setPlacement = [&](Placement p, const std::string& option) -> std::string {
    if (plan.placement != Placement::None && plan.placement != p)
      return option + " cannot go with another of --at, --every, --onsets and --clear";
    plan.placement = p;
    return "";
  };
  std::string bpm;
  bool bpmGiven = false, firstGiven = false, gapGiven = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the value even when it begins with "--".
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    std::string v, e;
    if (a == "--at") {
      if (!(e = setPlacement(Placement::At, a)).empty()) return e;
      const std::size_t before = plan.at.size();
      // Every following argument up to the next one starting with "--" is taken as times, each
      // split on commas.
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
        for (const std::string& t : splitCommas(argv[++i])) plan.at.push_back(t);
      if (plan.at.size() == before) return "--at needs one or more times";
    } else if (a == "--every") {
      if (!(e = setPlacement(Placement::Every, a)).empty()) return e;
      if (!value(&v)) return "--every needs a number of bars";
      char* end = nullptr;
      plan.bars = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || plan.bars < 1 || plan.bars > 10000)
        return "--every needs a whole number of bars (1 or more), got '" + v + "'";
    } else if (a == "--bpm") {
      if (!value(&bpm)) return "--bpm needs a tempo or 'auto'";
      bpmGiven = true;
    } else if (a == "--first") {
      if (!value(&plan.first)) return "--first needs a time";
      firstGiven = true;
    } else if (a == "--onsets") {
      if (!(e = setPlacement(Placement::Onsets, a)).empty()) return e;
    } else if (a == "--min-gap") {
      if (!value(&plan.minGap)) return "--min-gap needs a time";
      gapGiven = true;
    } else if (a == "--clear") {
      if (!(e = setPlacement(Placement::Clear, a)).empty()) return e;
    } else if (a == "--names") {
      if (!value(&v)) return "--names needs a,b,...";
      plan.names = splitCommas(v);
      plan.namesGiven = true;
    } else if (a == "--dry-run") {
      plan.dryRun = true;
    } else {
      return "unknown option '" + a + "'";
    }
  }
  // The cross-option checks run after the loop, so the order of the options does not matter.
  if (plan.placement == Placement::None) return "mark needs one of --at, --every, --onsets and --clear";
  if ((bpmGiven || firstGiven) && plan.placement != Placement::Every) return "--bpm and --first go with --every";
  if (gapGiven && plan.placement != Placement::Onsets) return "--min-gap goes with --onsets";
  if (plan.namesGiven && plan.placement == Placement::Clear) return "--clear writes no markers to name";
  // "auto", like no --bpm at all, leaves plan.bpm at 0, which the Every case reads as "find the
  // tempo".
  if (bpmGiven && bpm != "auto") {
    char* end = nullptr;
    plan.bpm = std::strtod(bpm.c_str(), &end);
    if (bpm.empty() || *end || !(plan.bpm >= 20 && plan.bpm <= 400))
      return "--bpm needs a tempo from 20 to 400 or 'auto', got '" + bpm + "'";
  }
  for (std::size_t k = 0; k < plan.names.size(); ++k) {
    if (plan.names[k].empty()) return "--names: name " + std::to_string(k + 1) + " is empty";
    // LooperView::markers reads names into a buffer of this length plus one, so a longer name
    // would read back cut short and fail the read-back check.
    if (plan.names[k].size() > std::size_t(rigaudio::kMaxSyncNameLength))
      return "--names: name " + std::to_string(k + 1) + " is longer than " +
             std::to_string(rigaudio::kMaxSyncNameLength) + " bytes, which the looper reads";
  }
  return "";
}

std::string seconds(std::int64_t frame, int rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", double(frame) / rate);
  return buf;
}

// What the audio library (as the looper uses it) makes of a WAV file.
struct LooperView {
  rigaudio::System* sys = nullptr;
  rigaudio::Sound* sound = nullptr;
  unsigned frames = 0;
  int rate = 0, bytesPerFrame = 0;
  LooperView() = default;
  LooperView(const LooperView&) = delete;
  LooperView& operator=(const LooperView&) = delete;
  ~LooperView() {
    if (sound) sound->release();
    if (sys) sys->release();
  }
  // On a failed step the pointers already set stay for the destructor to release.
  rigaudio::Result open(const std::string& path) {
    rigaudio::System::create(&sys);
    sys->setOutput(rigaudio::Output::NonRealtime);
    rigaudio::Result r = sys->init(2);
    if (!rigaudio::ok(r)) return r;
    r = sys->createSound(path.c_str(), rigaudio::kModeLoopOff, &sound);
    if (!rigaudio::ok(r)) return r;
    int channels = 0, bps = 0;
    sound->getFormat(&frames, &channels, &bps, &rate);
    // Sync points are reported as byte offsets, so markers() divides by this to get frames.
    bytesPerFrame = channels * bps;
    return r;
  }
  std::vector<Marker> markers() const {
    std::vector<Marker> out;
    int count = 0;
    sound->getNumSyncPoints(&count);
    for (int i = 0; i < count; ++i) {
      char name[rigaudio::kMaxSyncNameLength + 1] = {};
      unsigned offset = 0;
      sound->getSyncPointInfo(i, name, sizeof name, &offset);
      out.push_back({name, offset / unsigned(bytesPerFrame)});
    }
    return out;
  }
};

// Judges by content, not by name; a file libsndfile cannot open counts as not MP3.
bool isMp3(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  sf_close(f);
  return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
}

// Bar markers: every `bars` bars of four beats from the grid's downbeat to the end.
std::vector<std::int64_t> barFrames(const BeatGrid& grid, long bars, std::int64_t frames) {
  std::vector<std::int64_t> out;
  const double step = double(bars) * 4 * grid.period;
  for (long j = 0;; ++j) {
    const std::int64_t f = std::max<std::int64_t>(0, std::llround(grid.origin + double(j) * step));
    if (f >= frames) break;
    out.push_back(f);
  }
  return out;
}

std::string describeMarkers(int count) { return std::to_string(count) + (count == 1 ? " marker" : " markers"); }

}  // namespace

int markCommand(int argc, char** argv) {
  MarkPlan plan;
  if (std::string e = readPlan(argc, argv, plan); !e.empty()) return usageError(e);
  const std::string& file = plan.file;
  std::string error;
  if (!rigtools::checkInputFile(file, &error)) return fail(error);
  // The looper opens a file whose name holds ".mp3" as a stream and reads no markers.
  if (file.find(".mp3") != std::string::npos || isMp3(file))
    return fail(file + " is an MP3: the looper reads no markers from MP3 files (nor from any file whose name "
                "holds \".mp3\"); convert it to a WAV file and mark that");

  // The one descriptor serves readWavLayout, the hard-link check and the copy in writeWithMarkers;
  // Closer closes it on every return.
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot read " + file + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeIn{in};
  WavLayout layout;
  if (!readWavLayout(in, &layout, &error)) return fail("cannot mark " + file + ": " + error);
  LooperView looper;
  if (rigaudio::Result r = looper.open(file); !rigaudio::ok(r))
    return fail("the looper cannot read " + file + " (" + rigaudio::resultText(r) + "); it is left as it was");
  // Rate and length come from the looper's view, so the markers are checked against what the
  // looper plays.
  const int rate = looper.rate;
  const std::int64_t frames = looper.frames;
  const int before = int(looper.markers().size());

  // The marker frames, in the order they were given or found.
  std::vector<std::int64_t> found;
  switch (plan.placement) {
    case Placement::At:
      for (const std::string& t : plan.at) {
        std::int64_t f = 0;
        if (!parseTime(t, rate, &f)) return usageError("--at: '" + t + "' is no time (seconds, or frames with 'f')");
        found.push_back(f);
      }
      break;
    case Placement::Every: {
      std::int64_t first = -1;
      if (!plan.first.empty() && !parseTime(plan.first, rate, &first))
        return usageError("--first: '" + plan.first + "' is no time (seconds, or frames with 'f')");
      // With no --first, first stays -1 and this test passes.
      if (first >= frames) return fail("--first " + plan.first + " lies past the end of " + file);
      std::vector<Onset> onsets;
      std::vector<double> beats;
      // With both tempo and downbeat given, fitBeatGrid uses them alone and no audio is analysed;
      // beats are tracked only when the tempo is to be found.
      if (plan.bpm == 0 || first < 0) {
        std::vector<float> mono;
        int monoRate = 0;
        if (!readMono(file, &mono, &monoRate, &error)) return fail("cannot read " + file + ": " + error);
        onsets = detectOnsets(mono, monoRate, kAnalysisGap);
        double trackerBpm = 0;
        if (plan.bpm == 0) beats = trackBeats(mono, monoRate, &trackerBpm);
      }
      BeatGrid grid;
      if (!fitBeatGrid(onsets, beats, rate, plan.bpm, first, &grid, &error)) return fail(file + ": " + error);
      char text[256];
      std::snprintf(text, sizeof text, "tempo %.2f BPM%s, first downbeat at %s s (frame %lld, %s), a marker every %ld %s",
                    grid.bpm, plan.bpm > 0 ? " (as given)" : "", seconds(grid.downbeat, rate).c_str(),
                    (long long)grid.downbeat,
                    first >= 0 ? "as given" : grid.accented ? "the accented beat" : "the first hit",
                    plan.bars, plan.bars == 1 ? "bar" : "bars");
      note(text);
      found = barFrames(grid, plan.bars, frames);
      // Too many bars for the looper's loop points: say which --every would fit.
      int after = 0;
      for (std::int64_t f : found) after += f > 0;
      // Example: 60 s at 48000 Hz (2880000 frames), 120 BPM, origin 0. --every 1 gives 29 markers
      // after the start, and the search below tries 2 (14) and then 3 (9), so it suggests 3. It
      // ends because the count can only fall as the bars grow.
      if (after > kMaxLoopPoints - 1) {
        long fits = plan.bars;
        for (;;) {
          ++fits;
          int n = 0;
          for (std::int64_t f : barFrames(grid, fits, frames)) n += f > 0;
          if (n <= kMaxLoopPoints - 1) break;
        }
        return fail("a marker every " + std::to_string(plan.bars) + " bars makes " + describeMarkers(after) +
                    " after the start, but the looper uses at most " + std::to_string(kMaxLoopPoints) +
                    " loop points (10 markers after the start); use --every " + std::to_string(fits) +
                    " or more; " + file + " is left as it was");
      }
      break;
    }
    case Placement::Onsets: {
      // Default gap 0.1 s; a given gap of "0" or "0f" parses but is refused by gap < 1.
      std::int64_t gap = std::llround(0.1 * rate);
      if (!plan.minGap.empty() && (!parseTime(plan.minGap, rate, &gap) || gap < 1))
        return usageError("--min-gap: '" + plan.minGap + "' is no time above 0 (seconds, or frames with 'f')");
      std::vector<float> mono;
      int monoRate = 0;
      if (!readMono(file, &mono, &monoRate, &error)) return fail("cannot read " + file + ": " + error);
      for (const Onset& o : detectOnsets(mono, monoRate, double(gap) / rate)) found.push_back(o.frame);
      note("found " + std::to_string(found.size()) + (found.size() == 1 ? " onset" : " onsets"));
      break;
    }
    case Placement::Clear:
    // --clear leaves found empty, so the file is written with no markers.
    case Placement::None:
      break;
  }

  // Names given go with the markers in the order given (for --at) or found; then the
  // markers are put in time order, the order the looper's loop points follow, and the
  // ones left without a name are numbered by their place in it.
  struct Named {
    std::int64_t frame;
    std::string name;
  };
  std::vector<Named> named;
  // Names pair with markers before sorting, so for --at the first name goes with the first time
  // given.
  for (std::size_t k = 0; k < found.size(); ++k)
    named.push_back({found[k], k < plan.names.size() ? plan.names[k] : std::string()});
  if (plan.names.size() > named.size())
    note("warning: " + std::to_string(plan.names.size() - named.size()) + " of the names given are left unused");
  // The stable sort keeps the given order among equal frames, so the duplicate message below names
  // them in that order.
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.frame < b.frame; });
  for (std::size_t k = 0; k < named.size(); ++k)
    if (named[k].name.empty()) named[k].name = std::to_string(k + 1);
  // After sorting, any two markers on the same frame are neighbours, so one pass finds every
  // duplicate.
  for (std::size_t k = 1; k < named.size(); ++k)
    if (named[k].frame == named[k - 1].frame)
      return usageError("markers \"" + named[k - 1].name + "\" and \"" + named[k].name + "\" are both at frame " +
                        std::to_string(named[k].frame));
  std::vector<Marker> markers;
  for (const Named& m : named) {
    // No frame is negative here: parseTime refuses negatives and barFrames clamps to 0.
    if (m.frame >= frames) {
      note("warning: marker \"" + m.name + "\" at " + seconds(m.frame, rate) + " s (frame " +
           std::to_string(m.frame) + ") lies past the end of " + file + " (" + seconds(frames, rate) + " s, " +
           std::to_string(frames) + " frames); it is left out");
      continue;
    }
    markers.push_back({m.name, std::uint32_t(m.frame)});
  }
  int delimiting = 0;
  // Names are never empty here (readPlan rejects empty ones and unnamed markers get numbers), so
  // name[0] exists. Markers at frame 0 and hidden "_" ones do not count: markers at 0, 5000 and
  // "_x" at 9000 make 1, so 2 loop points.
  for (const Marker& m : markers) delimiting += m.frame > 0 && m.name[0] != '_';
  if (delimiting + 1 > kMaxLoopPoints)
    return fail(describeMarkers(delimiting) + " after the start of the track would make " +
                std::to_string(delimiting + 1) + " loop points, but the looper uses at most " +
                std::to_string(kMaxLoopPoints) + " (hidden markers, named \"_...\", do not count); " + file +
                " is left as it was");
  // The looper counts positions in PCM bytes in a signed 32-bit number.
  for (const Marker& m : markers)
    if (std::int64_t(m.frame) * looper.bytesPerFrame > 0x7FFFFFFF)
      return fail("marker \"" + m.name + "\" lies beyond the positions the looper can count");

  // Tab-separated index, name, frame and seconds, in time order; the flush keeps this table ahead
  // of the notes that follow on stderr.
  for (std::size_t k = 0; k < markers.size(); ++k)
    std::printf("%zu\t%s\t%u\t%s\n", k, markers[k].name.c_str(), markers[k].frame, seconds(markers[k].frame, rate).c_str());
  std::fflush(stdout);
  if (plan.dryRun) {
    note("dry run: " + file + " is left as it was (it holds " + describeMarkers(before) + ")");
    return 0;
  }

  // The new file takes the old one's place by a rename, which would part it from
  // other hard links to the same file: they would keep the old markers.
  struct stat st {};
  // st is filled here and later gives the owner and group for fchown.
  if (::fstat(in, &st) == 0 && st.st_nlink > 1)
    return fail(file + " has " + std::to_string(st.st_nlink) + " hard links; writing a new file would leave the "
                "others with the old markers; mark a copy instead");
  rigtools::OutputFile target;
  if (!target.open(file, &error)) return fail(error);
  // Kept as the file's owner had it, where this user may (root marking a user's file).
  if (::fchown(target.fd(), st.st_uid, st.st_gid) != 0 && ::fchown(target.fd(), uid_t(-1), st.st_gid) != 0) {
    // Files of another group stay this user's: nothing more to do.
  }
  // Copies the old file's chunks through `in` by the layout read earlier, with the new markers in
  // place of the old.
  if (!writeWithMarkers(in, layout, markers, target.fd(), &error))
    return fail("cannot write " + file + ": " + error + "; it is left as it was");
  // The new file must read back as written before it replaces the old one.
  {
    // The block scope releases the check's handles before commit replaces the file.
    LooperView check;
    if (rigaudio::Result r = check.open(target.writtenPath()); !rigaudio::ok(r))
      return fail(std::string("the new ") + file + " does not read back (" + rigaudio::resultText(r) +
                  "); it is left as it was");
    const std::vector<Marker> back = check.markers();
    // The new file must have the same frame count as the old, and every marker's name and frame in
    // the same order.
    bool same = back.size() == markers.size() && check.frames == looper.frames;
    for (std::size_t k = 0; same && k < back.size(); ++k)
      same = back[k].name == markers[k].name && back[k].frame == markers[k].frame;
    if (!same) return fail(std::string("the new ") + file + " does not read back as written; it is left as it was");
  }
  // Only here does the new file take the old one's place; any earlier return leaves the original
  // untouched.
  if (!target.commit(&error)) return fail(error + "; " + file + " is left as it was");
  note("wrote " + describeMarkers(int(markers.size())) + " to " + file + " (it held " + describeMarkers(before) +
       ")");
  return 0;
}

}  // namespace audiotool
