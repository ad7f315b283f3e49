// Sounds from files: whole files read into memory through libsndfile, streams decoded
// ahead of playback on the system's decoder thread, and the markers of WAV files (the
// 'cue ' chunk with the names from the 'LIST'/'adtl' 'labl' chunks), read here because
// libsndfile hands out cue positions but not their label names.

#include "platform/audio/src/internal.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace rigaudio {

namespace {

// Bytes per sample of the file's own format, as positions count them. Compressed
// formats count as the 16-bit PCM they decode to.
int bytesPerSampleOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 2;
  }
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Longest sound kept: positions are 32-bit PCM byte counts, and the mixer's frame
// arithmetic needs frames below 2^31.
constexpr std::uint64_t kMaxFrames = (std::uint64_t(1) << 31) - 1;

// Frames reserved at once for a compressed file's whole sound (about 95 s at
// 44100 Hz); more grow as they decode.
constexpr std::uint64_t kReserveFrames = std::uint64_t(1) << 22;

// Uncompressed sample formats, whose frame count libsndfile takes from the file's
// own size and so is exact.
bool isPlainPcm(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return true;
    default:
      return false;
  }
}

// Reads up to `frames` frames as interleaved stereo floats (mono doubled, channels
// beyond two dropped).
sf_count_t readStereo(SNDFILE* f, int channels, float* dst, sf_count_t frames,
                      std::vector<float>& scratch) {
  if (channels == 2) return sf_readf_float(f, dst, frames);
  scratch.resize(std::size_t(frames) * std::size_t(channels));
  sf_count_t got = sf_readf_float(f, scratch.data(), frames);
  for (sf_count_t i = 0; i < got; ++i) {
    float l = scratch[std::size_t(i) * std::size_t(channels)];
    float r = channels > 1 ? scratch[std::size_t(i) * std::size_t(channels) + 1] : l;
    dst[2 * i] = l;
    dst[2 * i + 1] = r;
  }
  return got;
}

}  // namespace

bool readWavCues(const std::string& path, std::vector<SyncPoint>& cues) {
  cues.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char hdr[12];
  if (std::fread(hdr, 1, 12, f) != 12 || std::memcmp(hdr, "RIFF", 4) != 0 ||
      std::memcmp(hdr + 8, "WAVE", 4) != 0) {
    std::fclose(f);
    return false;
  }
  struct Cue {
    std::uint32_t id;
    std::uint32_t frame;
  };
  std::vector<Cue> order;
  std::map<std::uint32_t, std::string> labels;
  // Chunk bodies this parser reads are small; anything larger is skipped unread.
  constexpr std::uint32_t kMaxChunk = 16u << 20;
  auto readLabels = [&](const std::vector<unsigned char>& list) {
    if (list.size() < 4 || std::memcmp(list.data(), "adtl", 4) != 0) return;
    std::size_t p = 4;
    while (p + 8 <= list.size()) {
      std::uint32_t size = le32(&list[p + 4]);
      std::size_t body = p + 8;
      if (size > list.size() - body) break;
      if (std::memcmp(&list[p], "labl", 4) == 0 && size >= 4) {
        std::uint32_t id = le32(&list[body]);
        const char* text = reinterpret_cast<const char*>(&list[body + 4]);
        std::size_t n = ::strnlen(text, size - 4);
        labels[id] = std::string(text, n);
      }
      p = body + size + (size & 1);
    }
  };
  std::fseek(f, 0, SEEK_END);
  const long fileSize = std::ftell(f);
  std::fseek(f, 12, SEEK_SET);
  for (;;) {
    unsigned char ch[8];
    if (std::fread(ch, 1, 8, f) != 8) break;
    std::uint32_t size = le32(ch + 4);
    long body = std::ftell(f);
    long next = body + long(size) + long(size & 1);
    bool isCue = std::memcmp(ch, "cue ", 4) == 0;
    bool isList = std::memcmp(ch, "LIST", 4) == 0;
    // A chunk that claims more than the file holds is cut off: nothing after it can
    // be trusted.
    if (body + long(size) > fileSize) break;
    if ((isCue || isList) && size <= kMaxChunk) {
      std::vector<unsigned char> body(size);
      if (std::fread(body.data(), 1, size, f) != size) break;
      if (isCue && size >= 4) {
        std::uint32_t n = le32(body.data());
        for (std::uint32_t i = 0; i < n && 4 + std::size_t(i + 1) * 24 <= size; ++i) {
          const unsigned char* c = body.data() + 4 + std::size_t(i) * 24;
          order.push_back({le32(c), le32(c + 20)});   // identifier, sample offset
        }
      } else if (isList) {
        readLabels(body);
      }
    }
    if (std::fseek(f, next, SEEK_SET) != 0) break;
  }
  std::fclose(f);
  for (const Cue& c : order) {
    SyncPoint p;
    auto it = labels.find(c.id);
    if (it != labels.end()) p.name = it->second;
    if (p.name.size() > std::size_t(kMaxSyncNameLength)) p.name.resize(kMaxSyncNameLength);
    p.frame = c.frame;
    cues.push_back(std::move(p));
  }
  return true;
}

void SoundImpl::rebuildSyncOrder() {
  syncOrder.clear();
  for (std::size_t i = 0; i < syncs.size(); ++i) syncOrder.emplace_back(syncs[i].frame, int(i));
  std::sort(syncOrder.begin(), syncOrder.end());
}

Result loadSoundFile(SystemImpl& sys, const char* path, unsigned mode,
                     std::unique_ptr<SoundImpl>& out) {
  if (!path || !*path) return Result::InvalidParam;
  std::FILE* probe = std::fopen(path, "rb");
  if (!probe) return Result::FileNotFound;
  std::fclose(probe);
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (!f) return Result::FileBad;
  if (info.channels < 1 || info.samplerate < 1000 || info.samplerate > 768000) {
    sf_close(f);
    return Result::FileBad;
  }
  auto s = std::make_unique<SoundImpl>();
  s->system = &sys;
  s->path = path;
  s->mode = (mode & kModeLoopNormal) ? kModeLoopNormal : kModeLoopOff;
  s->loopCount = -1;
  s->fileChannels = info.channels;
  s->bytesPerSample = bytesPerSampleOf(info.format);
  s->sampleRate = info.samplerate;
  s->stream = (mode & kModeStream) != 0;
  std::uint64_t frames = info.frames > 0 ? std::uint64_t(info.frames) : 0;
  if (frames > kMaxFrames) frames = kMaxFrames;
  int major = info.format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) {
    readWavCues(path, s->syncs);
    for (SyncPoint& p : s->syncs)
      p.bytes = unsigned(std::min<std::uint64_t>(p.frame * std::uint64_t(s->bytesPerFrame()), 0xFFFFFFFFu));
  }
  if (s->stream) {
    // A file that decodes to nothing (a damaged MP3 whose length is unknown) would
    // loop over nothing for ever: find out with a first read.
    float probe[2 * 64];
    std::vector<float> scratch;
    if (frames > 0 && readStereo(f, info.channels, probe, 64, scratch) <= 0) {
      sf_close(f);
      return Result::FileBad;
    }
    sf_seek(f, 0, SEEK_SET);
    s->frames = frames;
    s->file = f;
    s->ring.reset(std::size_t(sys.rate) / 2);   // half a second decoded ahead
  } else {
    // The stated length is a promise only for plain PCM: a damaged compressed file
    // may state far more frames than it holds (or an unknown length), or fewer. So
    // memory grows with what decodes, up to the end of the file, as the stream reads
    // it; only a plain length is reserved at once.
    std::uint64_t reserve = isPlainPcm(info.format) ? frames : std::min<std::uint64_t>(frames, kReserveFrames);
    s->samples.reserve(std::size_t(reserve) * 2);
    std::vector<float> scratch;
    std::uint64_t got = 0;
    float more[2 * 1024];
    while (got < kMaxFrames) {
      const std::uint64_t room = s->samples.capacity() / 2 - got;   // frames that fit as they are
      if (room == 0) {
        // Full: the memory grows only when the file really holds more.
        sf_count_t n = readStereo(f, info.channels, more, sf_count_t(std::min<std::uint64_t>(kMaxFrames - got, 1024)),
                                  scratch);
        if (n <= 0) break;
        s->samples.insert(s->samples.end(), more, more + 2 * n);
        got += std::uint64_t(n);
        continue;
      }
      sf_count_t want = sf_count_t(std::min<std::uint64_t>({room, kMaxFrames - got, 65536}));
      s->samples.resize(std::size_t(got + std::uint64_t(want)) * 2);
      sf_count_t n = readStereo(f, info.channels, s->samples.data() + got * 2, want, scratch);
      if (n <= 0) break;
      got += std::uint64_t(n);
      s->samples.resize(std::size_t(got) * 2);
    }
    sf_close(f);
    s->samples.resize(std::size_t(got) * 2);
    if (s->samples.capacity() > s->samples.size() + s->samples.size() / 8) s->samples.shrink_to_fit();
    // A file that promised sound and gave none is no sound this library reads.
    if (got == 0 && frames > 0) return Result::FileBad;
    s->frames = got;
  }
  s->rebuildSyncOrder();
  out = std::move(s);
  return Result::Ok;
}

void closeStreamFile(SoundImpl& s) {
  if (s.file) sf_close(reinterpret_cast<SNDFILE*>(s.file));
  s.file = nullptr;
}

// ---------------------------------------------------------------------------------
// The decoder thread: keeps the ring of every active stream filled, following seeks
// and the stream's loop.

bool SystemImpl::decodeSome(SoundImpl& s) {
  SNDFILE* f = reinterpret_cast<SNDFILE*>(s.file);
  if (!f) return false;
  std::uint32_t gen = s.seekGeneration.load(std::memory_order_acquire);
  if (gen != s.decodedGeneration) {
    s.decodedGeneration = gen;
    s.decodePos = s.seekTarget.load();
    s.decodeEnded = false;
    if (s.frames > 0 && s.decodePos >= s.frames) s.decodePos = s.frames - 1;
    sf_seek(f, sf_count_t(s.decodePos), SEEK_SET);
  }
  if (s.decodeEnded) return false;
  std::size_t room = s.ring.space();
  if (room < 256) return false;
  constexpr std::size_t kChunk = 1024;
  float buf[kChunk * 2];
  StreamFrame frames[kChunk];
  std::vector<float> scratch;
  std::size_t want = std::min(room - 1, kChunk);
  // Stop at the loop end while looping inside the loop.
  std::int64_t loopEnd = s.streamLoopEnd.load();
  std::int64_t loopStart = s.streamLoopStart.load();
  bool looping = s.streamLooping.load() && s.streamLoopsLeft.load() != 0;
  bool loopOk = loopEnd > loopStart;
  std::uint64_t limit = s.frames;
  if (looping && loopOk && std::int64_t(s.decodePos) < loopEnd) limit = std::uint64_t(loopEnd);
  if (limit > s.decodePos && want > limit - s.decodePos) want = std::size_t(limit - s.decodePos);
  sf_count_t got = 0;
  if (s.decodePos < limit) got = readStereo(f, s.fileChannels, buf, sf_count_t(want), scratch);
  for (sf_count_t i = 0; i < got; ++i) {
    frames[i].l = buf[2 * i];
    frames[i].r = buf[2 * i + 1];
    frames[i].generation = gen;
    frames[i].index = std::uint32_t(s.decodePos + std::uint64_t(i));
    frames[i].end = false;
  }
  std::size_t n = std::size_t(got);
  s.decodePos += std::uint64_t(got);
  if (got <= 0 || s.decodePos >= limit) {
    if (got <= 0 && s.decodePos < limit && s.decodePos < s.frames) {
      // the file ended before its stated length: treat it as the end
      limit = s.decodePos;
    }
    if (looping) {
      std::uint64_t start = loopOk ? std::uint64_t(loopStart) : 0;
      int left = s.streamLoopsLeft.load();
      if (left > 0) s.streamLoopsLeft.store(left - 1);
      s.decodePos = start;
      sf_seek(f, sf_count_t(start), SEEK_SET);
      if (got <= 0 && start == 0 && s.frames == 0) {
        s.decodeEnded = true;   // an empty file cannot loop
        frames[n++] = StreamFrame{0.f, 0.f, gen, 0, true};
      }
    } else {
      s.decodeEnded = true;
      frames[n++] = StreamFrame{0.f, 0.f, gen, std::uint32_t(s.decodePos), true};
    }
  }
  s.ring.push(frames, n);
  return n > 0;
}

void SystemImpl::decoderLoop() {
  std::unique_lock<std::mutex> lk(streamsMutex);
  while (!decoderStop) {
    bool any = false;
    for (SoundImpl* s : streams)
      if (s->streamActive.load()) any |= decodeSome(*s);
    if (any) {
      streamsFed.notify_all();
      continue;
    }
    streamsWake.wait_for(lk, std::chrono::milliseconds(5));
  }
}

void SystemImpl::startDecoder() {
  if (decoderThread.joinable()) return;
  decoderStop = false;
  decoderThread = std::thread([this] { decoderLoop(); });
}

void SystemImpl::stopDecoder() {
  {
    std::lock_guard<std::mutex> lk(streamsMutex);
    decoderStop = true;
  }
  streamsWake.notify_all();
  if (decoderThread.joinable()) decoderThread.join();
}

}  // namespace rigaudio
