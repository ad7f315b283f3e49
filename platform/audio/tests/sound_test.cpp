// Sounds from files: formats and their lengths in PCM bytes, cue points with their
// label names, added sync points, bad files, and MP3 streams.

#include "platform/audio/tests/fixtures.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace rigaudio;
using fixtures::NrtSystem;
using fixtures::TempDir;

namespace {

std::string syncName(Sound* s, int i, unsigned* offset) {
  char name[256] = {};
  EXPECT_EQ(s->getSyncPointInfo(i, name, sizeof name, offset), Result::Ok);
  return name;
}

}  // namespace

// Lengths count bytes of the file's own format: frames x channels x bytes per sample.
TEST(AudioSound, LengthInPcmBytesOfEachFormat) {
  TempDir dir;
  struct Case {
    const char* file;
    int format;
    int channels;
    int bytesPerSample;
  } cases[] = {
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 2},
      {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 3},
      {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, 4},
      {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 4},
      {"f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 8},
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 1},
      {"many.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, 2},
  };
  const int frames = 1234;
  NrtSystem s;
  for (const Case& c : cases) {
    std::vector<float> data = fixtures::sine(frames, c.channels, 441.0, 44100);
    ASSERT_TRUE(fixtures::writeWithSndfile(dir.file(c.file), c.format, c.channels, 44100, data)) << c.file;
    Sound* snd = nullptr;
    ASSERT_EQ(s.sys->createSound(dir.file(c.file).c_str(), kModeLoopOff, &snd), Result::Ok) << c.file;
    unsigned len = 0;
    ASSERT_EQ(snd->getLength(&len), Result::Ok);
    EXPECT_EQ(len, unsigned(frames * c.channels * c.bytesPerSample)) << c.file;
    // The first two channels play; the sine shows up in the mix.
    Channel ch;
    ASSERT_EQ(s.sys->playSound(snd, false, &ch), Result::Ok);
    std::vector<float> out = s.mixLeft(100);
    EXPECT_NEAR(out[25], 0.5, 0.01) << c.file;   // a quarter period of 441 Hz
    ch.stop();
    s.sys->mixFrames(kFadeFrames + 1);
    EXPECT_EQ(snd->release(), Result::Ok);
  }
}

// Cue points come with their label names, in the order of the cue chunk (not sorted
// by offset); a cue without a label has an empty name; offsets are PCM bytes.
TEST(AudioSound, CuePointsWithLabelsInFileOrder) {
  TempDir dir;
  std::string path = dir.file("markers.wav");
  fixtures::writeWav16(path, std::vector<std::int16_t>(2 * 10000, 0), 2, 44100,
                       {{5000, "B", 7}, {1000, "A", 3}, {0, "intro", 9}, {8000, "", 4}, {9000, "_hidden", 5}});
  NrtSystem s;
  Sound* snd = nullptr;
  ASSERT_EQ(s.sys->createSound(path.c_str(), kModeLoopNormal, &snd), Result::Ok);
  int n = 0;
  ASSERT_EQ(snd->getNumSyncPoints(&n), Result::Ok);
  ASSERT_EQ(n, 5);
  struct Want {
    const char* name;
    unsigned offset;
  } want[] = {{"B", 20000}, {"A", 4000}, {"intro", 0}, {"", 32000}, {"_hidden", 36000}};
  for (int i = 0; i < n; ++i) {
    unsigned off = 1;
    EXPECT_EQ(syncName(snd, i, &off), want[i].name) << i;
    EXPECT_EQ(off, want[i].offset) << i;
  }
  // Adding one gives the next index; names are cut to the buffer given.
  int idx = -1;
  ASSERT_EQ(snd->addSyncPoint(40000 - 2000, "end", &idx), Result::Ok);
  EXPECT_EQ(idx, 5);
  unsigned off = 0;
  EXPECT_EQ(syncName(snd, 5, &off), "end");
  EXPECT_EQ(off, 38000u);
  char small[3];
  ASSERT_EQ(snd->getSyncPointInfo(2, small, sizeof small, nullptr), Result::Ok);
  EXPECT_STREQ(small, "in");
  EXPECT_EQ(snd->getSyncPointInfo(6, small, sizeof small, nullptr), Result::InvalidParam);
  EXPECT_EQ(snd->getSyncPointInfo(-1, small, sizeof small, nullptr), Result::InvalidParam);
}

TEST(AudioSound, LongLabelsAreCutTo255Characters) {
  TempDir dir;
  std::string path = dir.file("long.wav");
  std::string label(400, 'x');
  fixtures::writeWav16(path, std::vector<std::int16_t>(2 * 100, 0), 2, 44100, {{10, label, 1}});
  NrtSystem s;
  Sound* snd = nullptr;
  ASSERT_EQ(s.sys->createSound(path.c_str(), 0, &snd), Result::Ok);
  char name[1024];
  ASSERT_EQ(snd->getSyncPointInfo(0, name, sizeof name, nullptr), Result::Ok);
  EXPECT_EQ(std::string(name), std::string(255, 'x'));
}

// Chunks that lie about their sizes give what can be read, never a crash.
TEST(AudioSound, DamagedMarkerChunksAreReadSafely) {
  TempDir dir;
  std::string good = dir.file("good.wav");
  fixtures::writeWav16(good, std::vector<std::int16_t>(2 * 100, 0), 2, 44100, {{10, "a", 1}, {20, "b", 2}});
  std::string bytes;
  {
    std::FILE* f = std::fopen(good.c_str(), "rb");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  std::size_t cue = bytes.find("cue ");
  std::size_t labl = bytes.find("labl");
  ASSERT_NE(cue, std::string::npos);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    int wantCount;
  } cases[] = {
      {"cue count far beyond the chunk", cue + 8, 0x7fffffff, 2},
      {"label size beyond its list", labl + 4, 0x00ffffff, 2},
      {"cue chunk size beyond the file", cue + 4, 0xfffffff0u, 0},
  };
  for (const Case& c : cases) {
    std::string broken = bytes;
    for (int i = 0; i < 4; ++i) broken[c.at + std::size_t(i)] = char((c.value >> (8 * i)) & 0xff);
    std::string path = dir.file("broken.wav");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(broken.data(), 1, broken.size(), f);
    std::fclose(f);
    NrtSystem s;
    Sound* snd = nullptr;
    ASSERT_EQ(s.sys->createSound(path.c_str(), 0, &snd), Result::Ok) << c.what;
    int n = -1;
    ASSERT_EQ(snd->getNumSyncPoints(&n), Result::Ok);
    EXPECT_EQ(n, c.wantCount) << c.what;
  }
}

TEST(AudioSound, MissingAndBadFilesAreRefused) {
  TempDir dir;
  std::string junk = dir.file("junk.wav");
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("this is no sound at all, just text that pretends", f);
  std::fclose(f);
  NrtSystem s;
  Sound* snd = nullptr;
  EXPECT_EQ(s.sys->createSound(dir.file("nothing.wav").c_str(), 0, &snd), Result::FileNotFound);
  EXPECT_EQ(s.sys->createSound(junk.c_str(), 0, &snd), Result::FileBad);
  EXPECT_EQ(s.sys->createSound(nullptr, 0, &snd), Result::InvalidParam);
  EXPECT_EQ(s.sys->createSound(junk.c_str(), kModeStream, &snd), Result::FileBad);
}

namespace {

// An MP3 file made with libsndfile's own encoder: a 441 Hz sine, the given length.
std::string makeMp3(const TempDir& dir, int frames, int rate = 44100) {
  std::string path = dir.file("tone.mp3");
  EXPECT_TRUE(fixtures::writeWithSndfile(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, rate,
                                         fixtures::sine(frames, 2, 441.0, rate)));
  return path;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
  return std::sqrt(e / double(to - from));
}

}  // namespace

// An MP3 opened as a stream plays, and loops over the whole file for ever.
TEST(AudioStream, Mp3PlaysAndLoops) {
  TempDir dir;
  std::string path = makeMp3(dir, 22050);
  NrtSystem s;
  Sound* snd = nullptr;
  ASSERT_EQ(s.sys->createSound(path.c_str(), kModeStream | kModeLoopNormal, &snd), Result::Ok);
  unsigned len = 0;
  ASSERT_EQ(snd->getLength(&len), Result::Ok);
  unsigned frames = len / 4;
  EXPECT_GE(frames, 22050u);   // the encoder may pad
  EXPECT_LT(frames, 22050u + 4096u);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(snd, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setPosition(1), Result::Ok);   // as a deck starts a stream
  std::vector<float> out;
  unsigned lastPos = 0;
  int wraps = 0;
  for (int u = 0; u < 200; ++u) {   // 2 seconds: more than three passes
    ASSERT_EQ(s.sys->update(), Result::Ok);
    for (float x : s.lastLeft(441)) out.push_back(x);
    unsigned pos = 0;
    ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
    if (pos < lastPos) ++wraps;
    lastPos = pos;
  }
  EXPECT_GE(wraps, 3);
  // Sound all the way: every 50 ms stretch carries the tone (about 0.35 rms), apart
  // from the encoder's short silence at the file's two ends.
  int quiet = 0;
  for (std::size_t at = 0; at + 2205 <= out.size(); at += 2205)
    if (rms(out, at, at + 2205) < 0.2) ++quiet;
  EXPECT_LE(quiet, 4);
  Stats st;
  ASSERT_EQ(s.sys->getStats(&st), Result::Ok);
  EXPECT_EQ(st.streamStarved, 0u);
}

// A stream that does not loop ends, and its channel with it; a memory MP3 plays too.
TEST(AudioStream, Mp3WithoutLoopEndsAndMp3LoadsWhole) {
  TempDir dir;
  std::string path = makeMp3(dir, 4410);
  NrtSystem s;
  Sound* stream = nullptr;
  ASSERT_EQ(s.sys->createStream(path.c_str(), kModeLoopOff, &stream), Result::Ok);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(stream, false, &ch), Result::Ok);
  s.sys->mixFrames(4410 + 4096);
  bool playing = true;
  EXPECT_EQ(ch.isPlaying(&playing), Result::InvalidHandle);
  Sound* whole = nullptr;
  ASSERT_EQ(s.sys->createSound(path.c_str(), kModeLoopOff, &whole), Result::Ok);
  ASSERT_EQ(s.sys->playSound(whole, false, &ch), Result::Ok);
  std::vector<float> out = s.mixLeft(4410);
  EXPECT_GT(rms(out, 0, out.size()), 0.2);
  EXPECT_EQ(stream->release(), Result::Ok);
  EXPECT_EQ(whole->release(), Result::Ok);
}

namespace {

// Damages the frame count of an MP3's Xing (or Info) header, as a broken encoder or
// a cut download leaves it. False when the file has no such header with a count.
bool setXingFrameCount(const std::string& path, std::uint32_t count) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  unsigned char head[512] = {};
  std::size_t n = std::fread(head, 1, sizeof head, f);
  bool done = false;
  for (std::size_t i = 0; i + 12 <= n && !done; ++i) {
    if (std::memcmp(head + i, "Xing", 4) != 0 && std::memcmp(head + i, "Info", 4) != 0) continue;
    if (!(head[i + 7] & 1)) break;   // no frame count in this header
    unsigned char be[4] = {std::uint8_t(count >> 24), std::uint8_t(count >> 16), std::uint8_t(count >> 8),
                           std::uint8_t(count)};
    done = std::fseek(f, long(i + 8), SEEK_SET) == 0 && std::fwrite(be, 1, 4, f) == 4;
  }
  std::fclose(f);
  return done;
}

}  // namespace

// An MP3 whose header claims far more frames than it holds loads whole as what it
// holds, just as its stream plays it (and not a buffer sized for the claim).
TEST(AudioSound, Mp3ClaimingTooManyFramesLoadsWhatItHolds) {
  TempDir dir;
  std::string path = makeMp3(dir, 44100);
  ASSERT_TRUE(setXingFrameCount(path, 0xFFFFFFFFu));
  NrtSystem s;
  Sound* whole = nullptr;
  ASSERT_EQ(s.sys->createSound(path.c_str(), kModeLoopOff, &whole), Result::Ok);
  unsigned frames = 0;
  ASSERT_EQ(whole->getFormat(&frames, nullptr, nullptr, nullptr), Result::Ok);
  EXPECT_GE(frames, 44100u);
  EXPECT_LT(frames, 44100u + 4096u);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(whole, false, &ch), Result::Ok);
  std::vector<float> out = s.mixLeft(44100);
  EXPECT_GT(rms(out, 4410, 39690), 0.3) << "the tone all through the middle";
}

// An MP3 that decodes to nothing at all is refused, whole or as a stream, instead of
// loading as silence (or a stream looping over nothing for ever).
TEST(AudioSound, Mp3ThatDecodesToNothingIsRefused) {
  TempDir dir;
  std::string path = makeMp3(dir, 22050);
  ASSERT_TRUE(setXingFrameCount(path, 1));   // a count the decoder cannot play
  NrtSystem s;
  Sound* snd = nullptr;
  EXPECT_EQ(s.sys->createSound(path.c_str(), kModeLoopNormal, &snd), Result::FileBad);
  EXPECT_EQ(s.sys->createSound(path.c_str(), kModeLoopNormal | kModeStream, &snd), Result::FileBad);
}

// A stream plays from where it is set, and at another sample rate it is converted.
TEST(AudioStream, SeekAndRateConversion) {
  TempDir dir;
  std::string path = dir.file("ramp.wav");
  fixtures::writeWav16(path, fixtures::ramp(30000), 2, 22050);
  NrtSystem s;
  Sound* snd = nullptr;
  ASSERT_EQ(s.sys->createStream(path.c_str(), kModeLoopNormal, &snd), Result::Ok);
  Channel ch;
  ASSERT_EQ(s.sys->playSound(snd, true, &ch), Result::Ok);
  ASSERT_EQ(ch.setPosition(10000 * 4), Result::Ok);
  ASSERT_EQ(ch.setPaused(false), Result::Ok);
  std::vector<float> out = s.mixLeft(2000);
  for (int i = kFadeFrames; i < 2000; ++i)
    ASSERT_NEAR(out[std::size_t(i)], (10000 + i * 0.5 - 32768) / 32768.0, 1e-5) << i;
  unsigned pos = 0;
  ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
  EXPECT_EQ(pos, 11000u * 4u);
}

// On a real-time output the mixer never waits for the decoder: the stream is decoded
// ahead on its own thread, and once it runs it loops with no frame missing and no
// gap in what is mixed, while an updating thread calls update every 10 ms.
TEST(AudioStream, LoopsOnTheRealtimeOutputWithoutStarving) {
  TempDir dir;
  std::string path = makeMp3(dir, 22050);
  System* sys = nullptr;
  ASSERT_EQ(System::create(&sys), Result::Ok);
  ASSERT_EQ(sys->setOutput(Output::Null), Result::Ok);
  ASSERT_EQ(sys->setDSPBufferSize(4096, 4), Result::Ok);  // a long buffer: robust on a busy machine
  ASSERT_EQ(sys->init(2), Result::Ok);
  Sound* snd = nullptr;
  ASSERT_EQ(sys->createSound(path.c_str(), kModeStream | kModeLoopNormal, &snd), Result::Ok);
  Channel ch;
  ASSERT_EQ(sys->playSound(snd, false, &ch), Result::Ok);
  ASSERT_EQ(ch.setPosition(1), Result::Ok);
  auto runFor = [&](int ms, int* wraps) {
    unsigned last = 0;
    for (int t = 0; t < ms; t += 10) {
      ASSERT_EQ(sys->update(), Result::Ok);
      unsigned pos = 0;
      ASSERT_EQ(ch.getPosition(&pos), Result::Ok);
      if (pos < last) ++*wraps;
      last = pos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  int wraps = 0;
  runFor(300, &wraps);   // the start: the decoder's first chunk may come a little late
  Stats started;
  ASSERT_EQ(sys->getStats(&started), Result::Ok);
  runFor(1500, &wraps);
  Stats st;
  ASSERT_EQ(sys->getStats(&st), Result::Ok);
  EXPECT_GE(wraps, 2);
  EXPECT_GT(st.mixedFrames - started.mixedFrames, 44100u);
  EXPECT_EQ(st.streamStarved, started.streamStarved);
  EXPECT_EQ(st.underruns, started.underruns);
  // The last second mixed carries the tone in every 50 ms stretch but those at the
  // encoder's short silences where the file wraps.
  std::vector<float> tail(44100 * 2);
  ASSERT_EQ(sys->getMixedTail(tail.data(), 44100), Result::Ok);
  std::vector<float> left(44100);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = tail[2 * i];
  int quiet = 0;
  for (std::size_t at = 0; at + 2205 <= left.size(); at += 2205)
    if (rms(left, at, at + 2205) < 0.2) ++quiet;
  EXPECT_LE(quiet, 4);
  sys->release();
}
