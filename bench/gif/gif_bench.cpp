// Decoding the default background and the help picture: our decoder beside giflib on
// the same bytes in memory.
//   ours/decode       open + decode into blue-green-red bytes (what the loader does first)
//   ours/loadImage    the whole loader: decode and turn into float pixels
//   giflib/slurp      DGifOpen + DGifSlurp: palette indices only
//   giflib/bgr        giflib's indices turned into blue-green-red bytes, like ours/decode

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "looper/assets/embedded.h"
#include "looper/screen/gifdecoder.h"

namespace {

// "background" is read from the file at LOOPER_BACKGROUND, and any other name gives the embedded
// help.gif; an unopenable file yields an empty vector.
std::vector<uint8_t> picture(const std::string& which) {
    if (which == "background") {
        std::ifstream in(LOOPER_BACKGROUND, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    const vtembedded e = embeddedPicture("help.gif");
    return {e.data, e.data + e.size};
}

// Read cursor handed to giflib through UserData; pos never passes bytes->size().
struct Source {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

// giflib's input callback: copies at most n bytes, fewer near the end, and returns 0 once all
// bytes are consumed. With 10 bytes left and n = 256 it copies 10 and moves pos to the end.
int readFromMemory(GifFileType* f, GifByteType* out, int n) {
    auto* s = static_cast<Source*>(f->UserData);
    const size_t count = std::min<size_t>(static_cast<size_t>(n), s->bytes->size() - s->pos);
    std::memcpy(out, s->bytes->data() + s->pos, count);
    s->pos += count;
    return static_cast<int>(count);
}

// A new decoder each iteration, so open's header parsing is timed with the decode; open returns 0
// when it rejects the bytes.
void oursDecode(benchmark::State& state, const std::string& which) {
    const std::vector<uint8_t> gif = picture(which);
    for (auto _ : state) {
        vtgifdecoder d;
        const size_t size = d.open(gif.data(), gif.size());
        if (size == 0 || !d.decode(nullptr)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(d.output());
    }
}

void oursLoad(benchmark::State& state, const std::string& which) {
    const std::vector<uint8_t> gif = picture(which);
    for (auto _ : state) {
        vtimage image;
        // The result is not checked, so a failing load is timed like a successful one.
        loadImage("", image, gif.data(), gif.size(), true);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}

void giflib(benchmark::State& state, const std::string& which, bool toBgr) {
    const std::vector<uint8_t> gif = picture(which);
    for (auto _ : state) {
        Source s{&gif, 0};
        int error = 0;
        GifFileType* f = DGifOpen(&s, readFromMemory, &error);
        if (!f || DGifSlurp(f) != GIF_OK) {
            state.SkipWithError("giflib failed");
            // Ends the measuring loop at the first failure; the benchmark reports the error
            // instead of a time.
            break;
        }
        if (toBgr) {
            const SavedImage& im = f->SavedImages[0];
            // The image's local colour map wins over the screen's global map.
            const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : f->SColorMap;
            const size_t n = static_cast<size_t>(im.ImageDesc.Width) * im.ImageDesc.Height;
            // Three bytes per pixel in blue, green, red order, the same layout ours/decode
            // produces; a 640 by 480 picture gives 921600 bytes.
            std::vector<uint8_t> bgr(n * 3);
            for (size_t i = 0; i < n; ++i) {
                const GifColorType& c = map->Colors[im.RasterBits[i]];
                bgr[i * 3] = c.Blue;
                bgr[i * 3 + 1] = c.Green;
                bgr[i * 3 + 2] = c.Red;
            }
            benchmark::DoNotOptimize(bgr.data());
        }
        benchmark::DoNotOptimize(f->SavedImages);
        // Closing inside the loop puts giflib's frees into the measured time, as the destructor
        // does for ours.
        DGifCloseFile(f, &error);
    }
}

}  // namespace

BENCHMARK_CAPTURE(oursDecode, background, std::string("background"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(giflib, background_slurp, std::string("background"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(giflib, background_bgr, std::string("background"), true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(oursLoad, background, std::string("background"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(oursDecode, help, std::string("help"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(giflib, help_slurp, std::string("help"), false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(giflib, help_bgr, std::string("help"), true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(oursLoad, help, std::string("help"))->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
