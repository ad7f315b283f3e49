#pragma once
// A small GIF writer: one image of palette indices, LZW-compressed.
//
// The asset generator writes the built-in pictures with it, and the decoder's tests
// use its options to make streams that real tools rarely write (tiny sub-blocks, a
// full dictionary without a clear code, a local colour table, interlacing).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct vtgifoptions {
    bool gif87a = false;             // "GIF87a" instead of "GIF89a"
    int minCodeSize = 0;             // 0: from the palette size (at least 2)
    int subBlockSize = 255;          // bytes per data sub-block, 1 to 255
    bool clearWhenFull = true;       // false: keep coding with a full dictionary
    bool localTable = false;         // the palette goes into the image, not the screen
    bool interlaced = false;         // rows stored in the four interlace passes
    bool graphicControl = false;     // a graphic control extension before the image
    std::string comment;             // a comment extension before the image, when set
    bool endCode = true;             // finish the data with the end code
};

// Palette entries are red, green, blue; its size is rounded up to a power of two
// (2 to 256). `indices` holds width * height palette indices, rows from the top.
std::vector<uint8_t> writeGif(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                              const std::vector<uint8_t>& indices, const vtgifoptions& options = {});

// Writes `bytes` to `path`; false when the file cannot be written.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
