// Small sound files made by the tests: WAV files written byte by byte (so that cue
// points and their labels can be placed exactly), other formats through libsndfile,
// and helpers to set up systems on the non-real-time output.
#pragma once

#include "platform/audio/audio.h"

#include <sndfile.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// A temporary folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/rigaudio-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p) path = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

struct Cue {
  std::uint32_t frame;
  std::string label;   // empty: no label chunk entry
  std::uint32_t id;    // cue identifier (labels refer to it)
};

inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}

// A 16-bit PCM WAV file with the given interleaved samples, and a 'cue ' chunk plus a
// 'LIST'/'adtl' chunk with 'labl' entries, in the order given.
inline void writeWav16(const std::string& path, const std::vector<std::int16_t>& samples,
                       int channels, int rate, const std::vector<Cue>& cues = {}) {
  std::string fmt;
  put16(fmt, 1);
  put16(fmt, std::uint16_t(channels));
  put32(fmt, std::uint32_t(rate));
  put32(fmt, std::uint32_t(rate * channels * 2));
  put16(fmt, std::uint16_t(channels * 2));
  put16(fmt, 16);
  std::string data;
  for (std::int16_t v : samples) put16(data, std::uint16_t(v));
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, std::uint32_t(fmt.size()));
  body += fmt;
  body += "data";
  put32(body, std::uint32_t(data.size()));
  body += data;
  if (data.size() & 1) body.push_back('\0');
  if (!cues.empty()) {
    std::string cue;
    put32(cue, std::uint32_t(cues.size()));
    for (const Cue& c : cues) {
      put32(cue, c.id);
      put32(cue, c.frame);   // play order position
      cue += "data";
      put32(cue, 0);
      put32(cue, 0);
      put32(cue, c.frame);
    }
    body += "cue ";
    put32(body, std::uint32_t(cue.size()));
    body += cue;
    std::string list = "adtl";
    for (const Cue& c : cues) {
      if (c.label.empty()) continue;
      std::string labl;
      put32(labl, c.id);
      labl += c.label;
      labl.push_back('\0');
      list += "labl";
      put32(list, std::uint32_t(labl.size()));
      list += labl;
      if (labl.size() & 1) list.push_back('\0');
    }
    body += "LIST";
    put32(body, std::uint32_t(list.size()));
    body += list;
  }
  std::string file = "RIFF";
  put32(file, std::uint32_t(body.size()));
  file += body;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
}

// Frame i of a ramp holds i - 32768 on the left and 32767 - i on the right, so that
// any output sample tells which frame it came from (up to 65536 frames).
inline std::vector<std::int16_t> ramp(int frames) {
  std::vector<std::int16_t> s;
  for (int i = 0; i < frames; ++i) {
    s.push_back(std::int16_t(i - 32768));
    s.push_back(std::int16_t(32767 - i));
  }
  return s;
}

// The ramp frame an output value came from.
inline int rampFrame(float left) { return int(std::lround(left * 32768.0)) + 32768; }

// Writes interleaved floats through libsndfile in any format it writes.
inline bool writeWithSndfile(const std::string& path, int format, int channels, int rate,
                             const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  sf_writef_float(f, samples.data(), sf_count_t(samples.size() / std::size_t(channels)));
  sf_close(f);
  return true;
}

inline std::vector<float> sine(int frames, int channels, double freq, int rate, double amp = 0.5) {
  std::vector<float> s;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      s.push_back(float(amp * std::sin(2.0 * M_PI * freq * i / rate)));
  return s;
}

// A system on the non-real-time output, initialised; released at the end.
struct NrtSystem {
  rigaudio::System* sys = nullptr;
  rigaudio::ChannelGroup* master = nullptr;
  explicit NrtSystem(unsigned updateFrames = 441, const std::string& record = "") {
    using namespace rigaudio;
    EXPECT_EQ(System::create(&sys), Result::Ok);
    EXPECT_EQ(sys->setOutput(Output::NonRealtime), Result::Ok);
    if (!record.empty()) {
      EXPECT_EQ(sys->setRecordFile(record.c_str()), Result::Ok);
    }
    EXPECT_EQ(sys->init(2), Result::Ok);
    EXPECT_EQ(sys->setUpdateFrames(updateFrames), Result::Ok);
    EXPECT_EQ(sys->getMasterChannelGroup(&master), Result::Ok);
  }
  ~NrtSystem() {
    if (sys) sys->release();
  }
  // The left output values of the last n frames mixed.
  std::vector<float> lastLeft(int n) const {
    std::vector<float> st(std::size_t(n) * 2);
    EXPECT_EQ(sys->getMixedTail(st.data(), n), rigaudio::Result::Ok);
    std::vector<float> l(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) l[std::size_t(i)] = st[std::size_t(2 * i)];
    return l;
  }
  // Mixes n frames and answers their left values.
  std::vector<float> mixLeft(int n) {
    EXPECT_EQ(sys->mixFrames(unsigned(n)), rigaudio::Result::Ok);
    return lastLeft(n);
  }
};

}  // namespace fixtures
