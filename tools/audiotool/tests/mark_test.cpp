// audiotool mark: markers placed at given times, on the bars of generated click
// tracks and at the onsets of synthetic hits, written into WAV files without harm to
// anything else they hold, and read back by the listing and by the looper's tracks.

#include "looper/engine/vttrack.h"
#include "looper/platform/audioservice.h"
#include "platform/audio/tests/fixtures.h"
#include "tools/audiotool/src/beats.h"
#include "tools/audiotool/tests/clicktrack.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using fixtures::TempDir;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

ToolRun runTool(const std::vector<std::string>& args, const TempDir& dir) {
  const std::string errFile = dir.file(".stderr");
  std::string cmd = AUDIOTOOL_PATH;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>'" + errFile + "'";
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errFile);
  std::stringstream s;
  s << e.rdbuf();
  r.err = s.str();
  std::filesystem::remove(errFile);
  return r;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> all;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) all.push_back(e.path().filename().string());
  std::sort(all.begin(), all.end());
  return all;
}

struct Listed {
  std::string name;
  long long frame;
};

// The markers as `audiotool markers` lists them.
std::vector<Listed> listed(const std::string& wav, const TempDir& dir) {
  ToolRun r = runTool({"markers", wav}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Listed> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string field;
    while (std::getline(ls, field, '\t')) f.push_back(field);
    if (f.size() == 4) out.push_back({f[1], std::stoll(f[3])});
  }
  return out;
}

// The markers a dry run or a write prints: index, name, frame, seconds.
std::vector<Listed> printed(const std::string& out) {
  std::vector<Listed> list;
  std::regex line(R"((\d+)\t([^\t]*)\t(\d+)\t(\d+\.\d{6}))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    list.push_back({(*it)[2].str(), std::stoll((*it)[3].str())});
  return list;
}

// RIFF chunks as a test sees them: id and body bytes, in file order.
struct RawChunk {
  std::string id, body;
};
std::vector<RawChunk> chunksOf(const std::string& file) {
  std::vector<RawChunk> out;
  std::size_t p = 12;
  while (p + 8 <= file.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(file.data() + p);
    const std::uint32_t size = h[4] | h[5] << 8 | h[6] << 16 | std::uint32_t(h[7]) << 24;
    out.push_back({file.substr(p, 4), file.substr(p + 8, size)});
    p += 8 + size + (size & 1);
  }
  return out;
}
bool isMarkerChunk(const RawChunk& c) { return c.id == "cue " || (c.id == "LIST" && c.body.rfind("adtl", 0) == 0); }

void writeClickTrack(const std::string& path, const clicktrack::Made& m) {
  fixtures::writeWav16(path, clicktrack::stereo16(m.mono), 2, clicktrack::kRate);
}

}  // namespace

// Click tracks at several tempi, their first downbeat after a short silence, with and
// without an accented downbeat (then two beats lead in before it) and a quieter
// off-beat: the tempo within 0.5 BPM, a marker within 5 ms of every bar start.
TEST(AudiotoolMark, EveryBarOfClickTracksFoundWithinFiveMilliseconds) {
  struct Row {
    double bpm;
    bool accent, offBeats;
  };
  const Row rows[] = {
      {90, false, false},  {90, true, true},   {120, false, true}, {120, true, false},
      {128, false, false}, {128, true, true},  {174, false, true}, {174, true, false},
      {174, false, false}, {90, false, true},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.bpm << " BPM, accent " << row.accent << ", off-beats " << row.offBeats);
    clicktrack::Track t;
    t.bpm = row.bpm;
    t.accent = row.accent;
    t.offBeats = row.offBeats;
    clicktrack::Made m = clicktrack::make(t);
    if (row.accent) {
      // Two lead-in beats before the first bar, so that only the accent tells the bar.
      const double beat = 60.0 / row.bpm * clicktrack::kRate;
      const std::int64_t shift = std::llround(2 * beat);
      m.mono.insert(m.mono.begin(), std::size_t(shift), 0.f);
      for (auto& b : m.barStarts) b += shift;
      clicktrack::addHit(m.mono, m.barStarts[0] - std::llround(2 * beat), 0.5f);
      clicktrack::addHit(m.mono, m.barStarts[0] - std::llround(beat), 0.5f);
    }
    const std::string wav = dir.file("click.wav");
    writeClickTrack(wav, m);
    ToolRun r = runTool({"mark", wav, "--every", "1", "--dry-run"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch tempo;
    ASSERT_TRUE(std::regex_search(r.err, tempo, std::regex(R"(tempo ([0-9.]+) BPM)"))) << r.err;
    EXPECT_NEAR(std::stod(tempo[1].str()), row.bpm, 0.5);
    EXPECT_NE(r.err.find(row.accent ? "the accented beat" : "the first hit"), std::string::npos) << r.err;
    const std::vector<Listed> marks = printed(r.out);
    ASSERT_EQ(marks.size(), m.barStarts.size()) << r.out;
    for (std::size_t k = 0; k < marks.size(); ++k) {
      EXPECT_NEAR(double(marks[k].frame), double(m.barStarts[k]), 0.005 * clicktrack::kRate) << "bar " << k;
      EXPECT_EQ(marks[k].name, std::to_string(k + 1));
    }
  }
}

// A given tempo or a given downbeat: the other is found; both given, nothing is
// analysed. Every second bar with --every 2.
TEST(AudiotoolMark, EveryWithAGivenTempoOrDownbeat) {
  TempDir dir;
  clicktrack::Track t;
  t.bpm = 126;
  t.leadSeconds = 0.81;
  const clicktrack::Made m = clicktrack::make(t);
  const std::string wav = dir.file("given.wav");
  writeClickTrack(wav, m);
  const double bar = 4 * 60.0 / 126 * clicktrack::kRate;
  struct Row {
    std::vector<std::string> options;
    double first;  // the expected first marker (frames)
    double step;   // frames between markers
  };
  const Row rows[] = {
      {{"--bpm", "126"}, double(m.barStarts[0]), bar},
      {{"--first", "1.5"}, 1.5 * clicktrack::kRate, bar},
      {{"--bpm", "auto", "--first", "66150f"}, 66150, bar},
      {{"--bpm", "100", "--first", "0.25"}, 0.25 * clicktrack::kRate, 4 * 60.0 / 100 * clicktrack::kRate},
      {{}, double(m.barStarts[0]), 2 * bar},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"mark", wav, "--every", row.step > 1.5 * bar ? "2" : "1", "--dry-run"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    ToolRun r = runTool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Listed> marks = printed(r.out);
    // A marker on every bar start up to the end of the track, none past it.
    std::size_t count = 0;
    while (std::llround(row.first + double(count) * row.step) < std::int64_t(m.mono.size())) ++count;
    ASSERT_EQ(marks.size(), count) << r.out << r.err;
    for (std::size_t k = 0; k < marks.size(); ++k)
      EXPECT_NEAR(double(marks[k].frame), row.first + double(k) * row.step, 0.005 * clicktrack::kRate) << k;
  }
}

// Hits over a bass note that sounds throughout (as in most music, unlike a click
// track): each is found where it begins (within 0.2 ms), not where the note alone is
// already loud, and the bars of such a track stay within 5 ms.
TEST(AudiotoolMark, HitsOverASoundingNoteAreFoundWhereTheyBegin) {
  TempDir dir;
  clicktrack::Track t;
  t.bpm = 124;
  t.leadSeconds = 0.5;
  clicktrack::Made m = clicktrack::make(t);
  for (std::size_t i = 0; i < m.mono.size(); ++i)
    m.mono[i] += 0.3f * float(std::sin(2 * M_PI * 110.0 * double(i) / clicktrack::kRate));
  const std::string wav = dir.file("bass.wav");
  writeClickTrack(wav, m);
  ToolRun r = runTool({"mark", wav, "--every", "1", "--dry-run"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Listed> bars = printed(r.out);
  ASSERT_EQ(bars.size(), m.barStarts.size()) << r.out;
  for (std::size_t k = 0; k < bars.size(); ++k)
    EXPECT_NEAR(double(bars[k].frame), double(m.barStarts[k]), 0.005 * clicktrack::kRate) << "bar " << k;

  std::vector<float> mono(120000, 0.f);
  const std::vector<std::int64_t> hits = {20000, 51234, 90001};
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.3f * float(std::sin(2 * M_PI * 110.0 * double(i) / 44100));
  for (std::int64_t h : hits) clicktrack::addHit(mono, h, 0.5f);
  writeClickTrack(wav, {mono, {}});
  r = runTool({"mark", wav, "--onsets", "--dry-run"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // The note's own start is an onset too; each hit follows it, within a few frames:
  // how soon a hit stands out of the note depends on the note's phase under it.
  std::vector<Listed> found = printed(r.out);
  ASSERT_EQ(found.size(), hits.size() + 1) << r.out;
  EXPECT_LT(found[0].frame, 50);
  for (std::size_t k = 0; k < hits.size(); ++k)
    EXPECT_NEAR(double(found[k + 1].frame), double(hits[k]), 8) << k;
}

// The grid chooses between the tracker's tempo, its double and its half by which one
// the strong hits fill: a tracker locked on half the tempo of even hits, or on twice
// the tempo of beats with quiet off-beats, still gives the beat.
TEST(AudiotoolMark, BeatGridCorrectsATrackerOffByAnOctave) {
  using audiotool::Onset;
  const int rate = 44100;
  const double period = 60.0 / 120 * rate;
  struct Row {
    bool offBeats;
    double trackerPeriod;
    double expectBpm;
  };
  const Row rows[] = {{false, 2 * period, 120}, {true, period / 2, 120}, {false, period, 120}, {true, period, 120}};
  for (const Row& row : rows) {
    std::vector<Onset> onsets;
    for (int b = 0; b < 32; ++b) {
      onsets.push_back({std::int64_t(std::llround(1000 + b * period)), 0.5f});
      if (row.offBeats) onsets.push_back({std::int64_t(std::llround(1000 + (b + 0.5) * period)), 0.1f});
    }
    std::vector<double> beats;
    for (double t = 1000; t < 1000 + 32 * period; t += row.trackerPeriod) beats.push_back(t);
    audiotool::BeatGrid grid;
    std::string error;
    ASSERT_TRUE(audiotool::fitBeatGrid(onsets, beats, rate, 0, -1, &grid, &error)) << error;
    EXPECT_NEAR(grid.bpm, row.expectBpm, 0.01) << row.offBeats << " " << row.trackerPeriod;
    EXPECT_EQ(grid.downbeat, 1000);
  }
}

// A track whose first hit is on its first frame: the grid fitted through hits whose
// attacks are found a little early or late may put that beat just before the start.
// The downbeat is then the track's first frame, and the bars keep the fitted grid.
TEST(AudiotoolMark, AFirstHitOnTheFirstFrameGivesADownbeatThere) {
  const int rate = 44100;
  const double period = 22050;
  std::vector<audiotool::Onset> onsets;
  for (int b = 0; b < 16; ++b) onsets.push_back({b == 0 ? 0 : std::int64_t(b * period) - 300, 0.5f});
  std::vector<double> beats;
  for (int b = 0; b < 16; ++b) beats.push_back(b * period);
  audiotool::BeatGrid grid;
  std::string error;
  ASSERT_TRUE(audiotool::fitBeatGrid(onsets, beats, rate, 0, -1, &grid, &error)) << error;
  EXPECT_LT(grid.origin, 0);
  EXPECT_EQ(grid.downbeat, 0);
  EXPECT_NEAR(grid.bpm, 120, 0.5);
}

// --at: exact frames, seconds rounded to the nearest frame, several after one option
// and separated by commas; names go with the times as given, then the markers are
// put in time order; the file reads back the same in the listing.
TEST(AudiotoolMark, AtPlacesMarkersOnTheExactFrames) {
  TempDir dir;
  const std::string wav = dir.file("at.wav");
  fixtures::writeWav16(wav, std::vector<std::int16_t>(2 * 48000, 100), 2, 48000);
  struct Row {
    std::vector<std::string> options;
    std::vector<Listed> expect;
  };
  const Row rows[] = {
      {{"--at", "0.5", "12345f,0.25"}, {{"1", 12000}, {"2", 12345}, {"3", 24000}}},
      {{"--at", "0.5", "--at", "100f", "--names", "verse,intro"}, {{"intro", 100}, {"verse", 24000}}},
      {{"--at", "0", "47999f", "--names", "start,_tail"}, {{"start", 0}, {"_tail", 47999}}},
      {{"--at", "0.00001"}, {{"1", 0}}},
      {{"--at", "1f", "2f", "3f", "--names", "a"}, {{"a", 1}, {"2", 2}, {"3", 3}}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"mark", wav};
    args.insert(args.end(), row.options.begin(), row.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    ToolRun r = runTool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Listed> back = listed(wav, dir);
    ASSERT_EQ(back.size(), row.expect.size());
    for (std::size_t k = 0; k < back.size(); ++k) {
      EXPECT_EQ(back[k].name, row.expect[k].name) << k;
      EXPECT_EQ(back[k].frame, row.expect[k].frame) << k;
    }
    const std::vector<Listed> shown = printed(r.out);
    ASSERT_EQ(shown.size(), back.size()) << r.out;
    for (std::size_t k = 0; k < shown.size(); ++k) EXPECT_EQ(shown[k].frame, back[k].frame);
  }
  EXPECT_EQ(names(dir), std::vector<std::string>{"at.wav"});
}

// --onsets: synthetic hits of different levels, some after silence and some on the
// tail of the one before, give markers on exactly their first frames; --min-gap drops
// a hit that follows another too closely.
TEST(AudiotoolMark, OnsetsAreExactToTheFrame) {
  TempDir dir;
  const std::vector<std::int64_t> hits = {12345, 30001, 52777, 61000, 88888, 130001};
  const float levels[] = {0.8f, 0.3f, 0.6f, 0.9f, 0.2f, 0.5f};
  std::vector<float> mono(150000, 0.f);
  for (std::size_t k = 0; k < hits.size(); ++k) clicktrack::addHit(mono, hits[k], levels[k]);
  // A soft bed of noise under it all.
  std::uint32_t seed = 1;
  for (float& v : mono) {
    seed = seed * 1664525u + 1013904223u;
    v += 0.002f * (float(seed >> 8) / float(1 << 24) - 0.5f);
  }
  const std::string wav = dir.file("hits.wav");
  writeClickTrack(wav, {mono, {}});
  ToolRun r = runTool({"mark", wav, "--onsets"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Listed> back = listed(wav, dir);
  ASSERT_EQ(back.size(), hits.size()) << r.out;
  for (std::size_t k = 0; k < hits.size(); ++k) {
    EXPECT_EQ(back[k].frame, hits[k]) << k;
    EXPECT_EQ(back[k].name, std::to_string(k + 1));
  }
  // 52777 and 61000 lie 0.19 s apart: a minimum gap of 0.25 s keeps the first only.
  r = runTool({"mark", wav, "--onsets", "--min-gap", "0.25", "--dry-run"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Listed> sparse = printed(r.out);
  std::vector<long long> frames;
  for (const Listed& l : sparse) frames.push_back(l.frame);
  EXPECT_EQ(frames, (std::vector<long long>{12345, 30001, 52777, 88888, 130001}));
}

namespace {

// A WAV file as other programs write them: a broadcast-style chunk of odd size before
// the format, an INFO list, the data, old markers with a note, a sampler chunk after
// them and a chunk this tool knows nothing of.
std::string richWav(int frames) {
  using fixtures::put16;
  using fixtures::put32;
  auto chunk = [](const std::string& id, const std::string& body) {
    std::string c = id;
    put32(c, std::uint32_t(body.size()));
    c += body;
    if (body.size() & 1) c.push_back('\x7f');  // a pad byte that is not zero, kept as it is
    return c;
  };
  std::string fmt;
  put16(fmt, 1);
  put16(fmt, 2);
  put32(fmt, 44100);
  put32(fmt, 44100 * 4);
  put16(fmt, 4);
  put16(fmt, 16);
  std::string data;
  for (int i = 0; i < frames; ++i) {
    put16(data, std::uint16_t(i * 7));
    put16(data, std::uint16_t(-i * 3));
  }
  std::string oldCue;
  put32(oldCue, 2);
  for (std::uint32_t id : {7u, 9u}) {
    put32(oldCue, id);
    put32(oldCue, id * 100);
    oldCue += "data";
    put32(oldCue, 0);
    put32(oldCue, 0);
    put32(oldCue, id * 100);
  }
  std::string adtl = "adtl";
  std::string labl;
  put32(labl, 7);
  labl += "old";
  labl.push_back('\0');
  adtl += chunk("labl", labl);
  std::string noteBody;
  put32(noteBody, 9);
  noteBody += "a note";
  noteBody.push_back('\0');
  adtl += chunk("note", noteBody);
  std::string body = "WAVE";
  body += chunk("bext", "made by hand, odd");
  body += chunk("fmt ", fmt);
  body += chunk("LIST", "INFOINAM" + std::string("\x06\0\0\0", 4) + "Title" + std::string(1, '\0'));
  body += chunk("data", data);
  body += chunk("cue ", oldCue);
  body += chunk("LIST", adtl);
  body += chunk("smpl", std::string(36, '\x11'));
  body += chunk("zzzz", "x");
  std::string file = "RIFF";
  put32(file, std::uint32_t(body.size()));
  return file + body;
}

}  // namespace

// A round trip keeps every other chunk's bytes, in its order, with the new markers
// where the old ones were; marking again, and clearing, do the same.
TEST(AudiotoolMark, RoundTripKeepsEveryOtherChunkByteForByte) {
  TempDir dir;
  const std::string wav = dir.file("rich.wav");
  const std::string original = richWav(5000);
  spit(wav, original);
  ASSERT_EQ(listed(wav, dir).size(), 2u);
  const std::vector<RawChunk> before = chunksOf(original);

  auto others = [](const std::vector<RawChunk>& cs) {
    std::vector<std::string> out;
    for (const RawChunk& c : cs)
      out.push_back(isMarkerChunk(c) ? std::string("<markers>") : c.id + ":" + c.body);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  for (const std::vector<std::string>& placement :
       {std::vector<std::string>{"--at", "1000f", "2500f", "--names", "A,_h"}, {"--at", "4999f"}, {"--clear"}}) {
    SCOPED_TRACE(testing::PrintToString(placement));
    std::vector<std::string> args = {"mark", wav};
    args.insert(args.end(), placement.begin(), placement.end());
    ToolRun r = runTool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string now = slurp(wav);
    const std::vector<RawChunk> after = chunksOf(now);
    std::vector<std::string> expect = others(before);
    if (placement[0] == "--clear") expect.erase(std::find(expect.begin(), expect.end(), "<markers>"));
    EXPECT_EQ(others(after), expect);
    // The RIFF size is the form's, and the pad bytes of odd chunks are the old ones.
    const auto* h = reinterpret_cast<const unsigned char*>(now.data());
    EXPECT_EQ(std::size_t(h[4] | h[5] << 8 | h[6] << 16 | std::uint32_t(h[7]) << 24), now.size() - 8);
    EXPECT_EQ(now.substr(12, 8 + 18), original.substr(12, 8 + 18));
  }
  EXPECT_TRUE(listed(wav, dir).empty());
  EXPECT_EQ(names(dir), std::vector<std::string>{"rich.wav"});

  // Marking the file of the first round again gives that file byte for byte.
  spit(wav, original);
  ASSERT_EQ(runTool({"mark", wav, "--at", "1000f", "2500f", "--names", "A,_h"}, dir).status, 0);
  const std::string once = slurp(wav);
  ASSERT_EQ(runTool({"mark", wav, "--at", "1000f", "2500f", "--names", "A,_h"}, dir).status, 0);
  EXPECT_EQ(slurp(wav), once);
  const std::vector<Listed> back = listed(wav, dir);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "A");
  EXPECT_EQ(back[0].frame, 1000);
  EXPECT_EQ(back[1].name, "_h");
  EXPECT_EQ(back[1].frame, 2500);
}

// The looper's own track code builds its loop points from the markers written: in time
// order, a named marker at the start taking the place of "begin", a hidden marker
// splitting nothing, offsets in PCM bytes, up to the eleven loop points it uses.
TEST(AudiotoolMark, TheLooperBuildsLoopPointsFromTheMarkers) {
  TempDir dir;
  vtaudio::System* system = vtaudio::openSystem(0, 1024, 4);
  ASSERT_NE(system, nullptr);
  const int frames = 44100;
  const int bytesPerFrame = 4;
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> markerNames;  // begin ... end
    std::vector<int> offsets;              // frames
    std::size_t hidden;
  };
  std::vector<std::string> ten, tenNames = {"begin"};
  std::vector<int> tenOffsets = {0};
  for (int k = 1; k <= 10; ++k) {
    ten.push_back(std::to_string(k * 4000) + "f");
    tenNames.push_back(std::to_string(k));
    tenOffsets.push_back(k * 4000);
  }
  std::vector<std::string> tenAndHidden = ten;
  tenAndHidden.insert(tenAndHidden.end(), {"100f", "200f"});
  tenNames.push_back("end");
  const Row rows[] = {
      {{"--at", "0.5", "0.25", "--names", "B,A"}, {"begin", "A", "B", "end"}, {0, 11025, 22050}, 0},
      {{"--at", "0f", "30000f", "10000f", "--names", "intro,_x,verse"}, {"intro", "verse", "end"}, {0, 10000}, 1},
      {[&] {
         std::vector<std::string> o = {"--at"};
         o.insert(o.end(), ten.begin(), ten.end());
         return o;
       }(),
       tenNames, tenOffsets, 0},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"mark", dir.file("t.wav")};
    args.insert(args.end(), row.options.begin(), row.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    fixtures::writeWav16(dir.file("t.wav"), fixtures::ramp(frames), 2, 44100);
    ToolRun r = runTool(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    vttrack t("t.wav");
    t.path = dir.file("t.wav");
    t.load(system);
    t.buildLoopPoints();
    std::vector<std::string> got;
    for (const vtmarker& m : t.markers) got.push_back(m.name);
    EXPECT_EQ(got, row.markerNames);
    ASSERT_EQ(t.loopPoint.size(), row.markerNames.size() - 1);
    for (std::size_t k = 0; k < row.offsets.size(); ++k) {
      EXPECT_EQ(t.loopPoint[k].start.offset, row.offsets[k] * bytesPerFrame) << k;
      if (k > 0) {
        EXPECT_EQ(t.loopPoint[k - 1].end.offset, row.offsets[k] * bytesPerFrame) << k;
      }
    }
    EXPECT_EQ(t.loopPoint.back().end.offset, frames * bytesPerFrame - 2);
    EXPECT_EQ(t.hiddenMarkers.size(), row.hidden);
    t.unload();
  }
  vtaudio::closeSystem(system);
}

// Bad input gets a clear message and leaves the file exactly as it was, with nothing
// left beside it; a marker past the end is a warning and is left out.
TEST(AudiotoolMark, BadInputLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string wav = dir.file("t.wav");
  std::vector<std::string> eleven = {"--at"};
  for (int k = 1; k <= 11; ++k) eleven.push_back(std::to_string(k * 1000) + "f");
  std::vector<std::string> tenAndHidden = eleven;
  tenAndHidden.pop_back();
  tenAndHidden.insert(tenAndHidden.end(), {"10500f", "10700f", "--names", "1,2,3,4,5,6,7,8,9,10,_a,_b"});
  clicktrack::Track t;
  t.bars = 16;
  const clicktrack::Made sixteen = clicktrack::make(t);

  struct Row {
    std::string what;
    std::function<void()> make;   // writes the file to mark
    std::vector<std::string> options;
    int status;
    std::string message;
    bool written;                 // the file changes (a warning only)
  };
  auto plain = [&] { fixtures::writeWav16(wav, fixtures::ramp(20000), 2, 44100, {{500, "old", 1}}); };
  const Row rows[] = {
      {"an MP3 by its name", [&] { plain(); std::filesystem::rename(wav, dir.file("t.mp3")); std::filesystem::copy_file(dir.file("t.mp3"), wav); }, {}, 1, "", false},
      {"an MP3 by its content", [&] {
         ASSERT_TRUE(fixtures::writeWithSndfile(wav, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100,
                                                fixtures::sine(44100, 2, 440, 44100)));
       }, {"--at", "1f"}, 1, "is an MP3", false},
      {"not a WAV", [&] { spit(wav, "hello, this is text and no sound at all\n"); }, {"--at", "1f"}, 1, "not a WAV file", false},
      {"cut short", [&] { plain(); std::string b = slurp(wav); spit(wav, b.substr(0, 60)); }, {"--at", "1f"}, 1, "runs past the end", false},
      {"unreadable format", [&] {
         plain();
         std::string b = slurp(wav);
         b[20] = '\x55';  // a format code nobody reads
         b[21] = '\x55';
         spit(wav, b);
       }, {"--at", "1f"}, 1, "the looper cannot read", false},
      {"eleven markers", plain, eleven, 1, "12 loop points, but the looper uses at most 11", false},
      {"every bar of sixteen", [&] { writeClickTrack(wav, sixteen); }, {"--every", "1"}, 1, "use --every 2 or more", false},
      {"two markers on one frame", plain, {"--at", "100f", "100f"}, 2, "both at frame 100", false},
      {"no placement", plain, {"--names", "a"}, 2, "needs one of --at", false},
      {"two placements", plain, {"--at", "1f", "--onsets"}, 2, "cannot go with", false},
      {"a bad time", plain, {"--at", "-1"}, 2, "'-1' is no time", false},
      {"--bpm without --every", plain, {"--at", "1f", "--bpm", "120"}, 2, "go with --every", false},
      {"an empty name", plain, {"--at", "1f", "2f", "--names", "a,"}, 2, "name 2 is empty", false},
      {"past the end", plain, {"--at", "100f", "20000f", "1"}, 0, "lies past the end", true},
      {"ten and two hidden", plain, tenAndHidden, 0, "wrote 12 markers", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directory(dir.path);
    row.make();
    const std::string before = slurp(wav);
    std::vector<std::string> args = {"mark", row.what == "an MP3 by its name" ? dir.file("t.mp3") : wav};
    args.insert(args.end(), row.options.begin(), row.options.end());
    if (row.what == "an MP3 by its name") args.insert(args.end(), {"--at", "1f"});
    ToolRun r = runTool(args, dir);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.what == "an MP3 by its name" ? "is an MP3" : row.message), std::string::npos) << r.err;
    EXPECT_EQ(slurp(wav) != before, row.written);
    for (const std::string& n : names(dir)) EXPECT_EQ(n.find(".wav."), std::string::npos) << n;
  }
  // What the warning left out is not in the file.
  ToolRun r = runTool({"mark", wav, "--at", "100f", "20000f"}, dir);
  EXPECT_EQ(r.status, 0);
  const std::vector<Listed> back = listed(wav, dir);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].frame, 100);
}

// The file is replaced as a whole: its permissions stay, a symbolic link stays a link
// to the marked file, a file with other hard links is refused, a dry run writes
// nothing.
TEST(AudiotoolMark, ReplacesTheFileSafely) {
  TempDir dir;
  const std::string wav = dir.file("t.wav");
  fixtures::writeWav16(wav, fixtures::ramp(20000), 2, 44100);
  ASSERT_EQ(::chmod(wav.c_str(), 0640), 0);
  ASSERT_EQ(runTool({"mark", wav, "--at", "100f"}, dir).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string link = dir.file("link.wav");
  std::filesystem::create_symlink(wav, link);
  ASSERT_EQ(runTool({"mark", link, "--at", "200f"}, dir).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  ASSERT_EQ(listed(wav, dir).size(), 1u);
  EXPECT_EQ(listed(wav, dir)[0].frame, 200);

  const std::string before = slurp(wav);
  ToolRun r = runTool({"mark", wav, "--at", "300f", "--dry-run"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0\t1\t300\t0.006803\n");
  EXPECT_EQ(slurp(wav), before);

  std::filesystem::create_hard_link(wav, dir.file("hard.wav"));
  r = runTool({"mark", wav, "--at", "300f"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hard links"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(wav), before);
}
