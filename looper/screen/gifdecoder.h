#pragma once
// The looper's GIF decoder and the loader that turns a GIF into a screen image.
//
// The decoder reads the first image of a GIF (87a or 89a) held in memory into 24-bit
// colour, three bytes per pixel in the order blue, green, red. It understands the
// header, global and local colour tables, extensions before the image, LZW data in
// sub-blocks (codes may straddle two sub-blocks) with the 4096-code dictionary, and
// interlacing. Transparency, animation and the contents of extensions are not used.
//
// Malformed data never makes it read outside the data or write outside the output:
// a missing signature, a file that ends before the image, or an image larger than
// its data could ever describe gives an output size of 0; data that ends early or
// holds a code the dictionary does not know yet stops decoding there, leaving the
// pixels decoded so far and zero bytes after them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "looper/screen/pixel.h"

class vtgifdecoder {
public:
    // Reads everything up to the image data. Returns the size of the output in bytes
    // (width * height * 3), or 0 when there is no image to decode. The data must stay
    // alive until decode() has run.
    size_t open(const uint8_t* data, size_t length);

    // Decodes the image opened last into `buffer` (which must hold open()'s size) or,
    // when buffer is null, into a zeroed buffer of the decoder's own (see output()).
    // Returns true when the image data ended properly (end code or terminator block),
    // false when nothing was opened or the data was malformed or cut short; whatever
    // was decoded before that stays in the buffer.
    bool decode(uint8_t* buffer = nullptr);

    int width() const { return width_; }
    int height() const { return height_; }
    bool interlaced() const { return interlaced_; }
    int globalTableSize() const { return globalSize_; }
    int localTableSize() const { return localSize_; }
    // The LZW minimum code size of the image decoded last.
    int minCodeSize() const { return minCodeSize_; }
    // The decoder's own buffer after decode(nullptr); null otherwise.
    const uint8_t* output() const { return ownBuffer_.get(); }

private:
    static constexpr int kMaxCodes = 4096;

    bool readTable(std::array<uint8_t, 256 * 3>& table, int entries);
    void skipExtension();
    bool nextCode(int& code);
    void addEntry(int prefix, uint8_t byte);
    void emit(int code);
    void emitInterlaced(const uint8_t* indices, int count);
    void resetDictionary();

    // Source and position of the byte reader.
    const uint8_t* data_ = nullptr;
    size_t length_ = 0;
    size_t pos_ = 0;

    int width_ = 0;
    int height_ = 0;
    int globalSize_ = 0;
    int localSize_ = 0;
    bool interlaced_ = false;
    size_t imageStart_ = 0;  // offset of the minimum code size byte
    size_t outputSize_ = 0;

    std::array<uint8_t, 256 * 3> globalTable_{};
    std::array<uint8_t, 256 * 3> localTable_{};
    const uint8_t* palette_ = nullptr;

    // Output.
    uint8_t* out_ = nullptr;
    std::unique_ptr<uint8_t[]> ownBuffer_;
    size_t cursor_ = 0;      // next pixel, without interlacing
    size_t pixelCount_ = 0;  // width * height
    int row_ = 0, column_ = 0, pass_ = 1;  // interlaced position

    // LZW state.
    int minCodeSize_ = 0;
    int codeSize_ = 0;
    int clearCode_ = 0;
    int endCode_ = 0;
    int nextFree_ = 0;
    size_t blockLeft_ = 0;   // bytes left in the current data sub-block
    uint32_t bits_ = 0;      // code bits read but not used yet, lowest first
    int bitCount_ = 0;
    bool truncated_ = false;  // the data ended inside the image data

    // The dictionary: each code is its prefix code plus one last byte; its length and
    // first byte are kept so that strings can be written back to front in one pass.
    std::array<uint16_t, kMaxCodes> prefix_{};
    std::array<uint8_t, kMaxCodes> suffix_{};
    std::array<uint8_t, kMaxCodes> first_{};
    std::array<uint16_t, kMaxCodes> stringLength_{};
};

// The largest picture file the loader reads: far above any picture the screen shows
// (an 800 by 600 picture takes under 1 MiB even when its codes do not compress at all).
constexpr uint64_t kMaxPictureFileBytes = 16u << 20;

// The screen's picture loader. From a file (fromMemory false) it reads the whole file
// at `path` and returns false when that cannot be opened or read, is not a regular file
// (a device, a FIFO, a folder) or is larger than kMaxPictureFileBytes; from memory it
// uses data/length.
// The image becomes width * height pixels with blue, green and red each divided by
// 255. Data without a decodable image, or with one too large for memory, gives an
// empty image (0 by 0) and true.
bool loadImage(const std::string& path, vtimage& image, const uint8_t* data, size_t length,
               bool fromMemory);
