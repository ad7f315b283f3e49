// Fuzz target: the looper's GIF decoder and its picture loader on arbitrary bytes.
// Whatever the input, nothing may be read outside the data or written outside the
// output, and the loader's image must have exactly width * height pixels.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "looper/screen/gifdecoder.h"

namespace {
// Inputs may describe pictures far larger than the looper ever shows; beyond these
// sizes the run would only measure memset speed.
constexpr size_t kMaxDecodeBytes = 32u << 20;
constexpr size_t kMaxLoadBytes = 3u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vtgifdecoder decoder;
    const size_t bytes = decoder.open(data, size);
    if (bytes != 0) {
        if (bytes != static_cast<size_t>(decoder.width()) * decoder.height() * 3) std::abort();
        if (bytes <= kMaxDecodeBytes) {
            // Into a buffer of exactly the announced size, so that any write past it
            // is caught by the address sanitizer.
            std::vector<uint8_t> out(bytes);
            decoder.decode(out.data());
            decoder.decode(nullptr);  // and again into its own, from the same state
        }
    }
    if (bytes <= kMaxLoadBytes) {
        vtimage image;
        if (!loadImage("", image, data, size, true)) std::abort();  // memory never fails
        if (image.pixels.size() != static_cast<size_t>(image.width) * image.height) std::abort();
        if ((bytes == 0) != image.pixels.empty()) std::abort();
    }
    return 0;
}
