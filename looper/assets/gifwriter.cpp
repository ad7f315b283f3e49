/*
 * Builds a complete single-image GIF in memory. It writes the header and logical screen, a colour
 * table padded to a power of two (global, or local to the image), optional comment and graphic
 * control extensions, and the image descriptor. It then writes the LZW-compressed index data in
 * length-prefixed sub-blocks and the trailer. writeGif reorders rows into pass order for
 * interlacing before calling compress. compress walks the indices through a table keyed by prefix
 * code and next byte, and emits codes through BitPacker. writeFile stores the finished bytes.
 */
#include "looper/assets/gifwriter.h"

#include <algorithm>
#include <cstdio>

namespace {

// Packs codes least significant bit first.
class BitPacker {
public:
    void put(int code, int size) {
        // With codes of at most 12 bits, count_ is below 8 between calls, so at most 19 bits of
        // the 32-bit buffer are in use.
        bits_ |= static_cast<uint32_t>(code) << count_;
        count_ += size;
        // Example: put(4, 3) then put(0x1F, 5) gives bits 4 | 0x1F << 3 = 0xFC with count 8, so
        // one byte 0xFC is emitted and the buffer empties.
        while (count_ >= 8) {
            bytes.push_back(static_cast<uint8_t>(bits_));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    void flush() {
        // A partial last byte goes out with its unused high bits zero.
        if (count_ > 0) bytes.push_back(static_cast<uint8_t>(bits_));
        bits_ = 0;
        count_ = 0;
    }
    std::vector<uint8_t> bytes;

private:
    uint32_t bits_ = 0;
    int count_ = 0;
};

std::vector<uint8_t> compress(const std::vector<uint8_t>& indices, int minCodeSize, bool clearWhenFull,
                              bool endCode) {
    // Example: minCodeSize 2 gives clear 4 and end 5, the first free code 6, and a starting width
    // of 3 bits.
    const int clear = 1 << minCodeSize, end = clear + 1;
    // child[code * 256 + byte] is the code of string(code) + byte, 0 when none.
    std::vector<uint16_t> child(4096 * 256, 0);
    BitPacker out;
    int size = minCodeSize + 1, next = clear + 2;
    auto reset = [&] {
        // The table has 4096 * 256 entries, so each reset rewrites all of them.
        std::fill(child.begin(), child.end(), 0);
        size = minCodeSize + 1;
        next = clear + 2;
    };
    // The stream opens with a clear code, so the decoder starts from a fresh table.
    out.put(clear, size);
    if (indices.empty()) {
        if (endCode) out.put(end, size);
        out.flush();
        return out.bytes;
    }
    // current is the code of the longest string matched so far. A single index is its own code,
    // which only works while indices are below clear.
    int current = indices[0];
    for (size_t i = 1; i < indices.size(); ++i) {
        const uint8_t byte = indices[i];
        // 0 can mean "none" because new codes start at clear + 2, so no string is ever given code
        // 0.
        const uint16_t known = child[current * 256 + byte];
        if (known) {
            current = known;
            continue;
        }
        // The byte extends no known string, so the matched prefix is emitted and a new entry is
        // recorded for prefix + byte.
        out.put(current, size);
        if (next < 4096) {
            // Example with minCodeSize 2: codes 6 and 7 are added at width 3. Adding code 8 makes
            // next 9, which passes 8, so the following codes go out in 4 bits.
            child[current * 256 + byte] = static_cast<uint16_t>(next);
            ++next;
            // The decoder widens its codes once it has defined code 2^size, which it
            // does one code later than this side: widen when next passes 2^size.
            if (next > (1 << size) && size < 12) ++size;
        } else if (clearWhenFull) {
            // The clear code goes out at the current width, 12 bits, before the table and width
            // reset. Without clearWhenFull, coding goes on at 12 bits and no entries are added.
            out.put(clear, size);
            reset();
        }
        // The unmatched byte begins the next string.
        current = byte;
    }
    // The string still pending at the end is always emitted.
    out.put(current, size);
    if (endCode) {
        // The decoder defines one more entry for the last code; follow its width.
        if (next < 4096 && next + 1 > (1 << size) && size < 12) ++size;
        out.put(end, size);
    }
    out.flush();
    return out.bytes;
}

// GIF stores 16-bit values low byte first.
void put16(std::vector<uint8_t>& out, int v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

}  // namespace

std::vector<uint8_t> writeGif(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                              const std::vector<uint8_t>& indices, const vtgifoptions& options) {
    // tableBits is the smallest count from 1 to 8 whose power of two holds the palette. Example: 5
    // colours give 3 bits, a table of 8 entries.
    int tableBits = 1;
    while ((1u << tableBits) < palette.size() && tableBits < 8) ++tableBits;
    // Example: a 2-colour palette gives tableBits 1 but minCodeSize 2.
    const int minCodeSize = options.minCodeSize > 0 ? options.minCodeSize : std::max(2, tableBits);

    const char* signature = options.gif87a ? "GIF87a" : "GIF89a";
    std::vector<uint8_t> gif(signature, signature + 6);
    put16(gif, width);
    put16(gif, height);
    // 0x80 marks a global table, 0x70 sets colour resolution to 8 bits per primary, and the low
    // bits give the table size as 2^(n+1). With a local table the screen byte is 0x70 with no
    // table flag.
    const uint8_t tableFlags = static_cast<uint8_t>(0x80 | 0x70 | (tableBits - 1));
    gif.push_back(options.localTable ? 0x70 : tableFlags);
    gif.push_back(0);  // background colour index
    gif.push_back(0);  // aspect
    auto putTable = [&] {
        // Entries beyond the palette are padded with black to fill the power-of-two size.
        for (int i = 0; i < (1 << tableBits); ++i) {
            const std::array<uint8_t, 3> rgb = i < static_cast<int>(palette.size()) ? palette[i]
                                                                                 : std::array<uint8_t, 3>{0, 0, 0};
            gif.insert(gif.end(), rgb.begin(), rgb.end());
        }
    };
    if (!options.localTable) putTable();

    if (!options.comment.empty()) {
        gif.push_back('!');
        gif.push_back(0xFE);
        // The comment text is cut into sub-blocks of at most 255 bytes, each preceded by its
        // length, and a zero byte ends the extension.
        for (size_t at = 0; at < options.comment.size(); at += 255) {
            const size_t n = std::min<size_t>(255, options.comment.size() - at);
            gif.push_back(static_cast<uint8_t>(n));
            gif.insert(gif.end(), options.comment.begin() + at, options.comment.begin() + at + n);
        }
        gif.push_back(0);
    }
    if (options.graphicControl) {
        // The 4-byte block is all zero: no disposal, delay or transparency, followed by the block
        // terminator.
        const uint8_t gce[] = {'!', 0xF9, 4, 0, 0, 0, 0, 0};
        gif.insert(gif.end(), gce, gce + sizeof gce);
    }

    // The image separator, with the image placed at 0,0 and covering the whole screen.
    gif.push_back(',');
    put16(gif, 0);
    put16(gif, 0);
    put16(gif, width);
    put16(gif, height);
    // 0x40 is the interlace flag; a local table adds 0x80 and its size in the low bits.
    uint8_t imageFlags = options.interlaced ? 0x40 : 0;
    if (options.localTable) imageFlags |= static_cast<uint8_t>(0x80 | (tableBits - 1));
    gif.push_back(imageFlags);
    if (options.localTable) putTable();

    // Interlaced images store rows in pass order.
    std::vector<uint8_t> stored;
    if (options.interlaced) {
        // The passes take every 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd
        // from 1. Example: height 5 stores rows 0, 4, 2, 1, 3.
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int row = kStart[pass]; row < height; row += kStep[pass])
                stored.insert(stored.end(), indices.begin() + static_cast<size_t>(row) * width,
                              indices.begin() + static_cast<size_t>(row + 1) * width);
    } else {
        stored = indices;
    }

    // The minimum code size byte precedes the sub-blocks, and the decoder derives clear and end
    // codes from it.
    gif.push_back(static_cast<uint8_t>(minCodeSize));
    const std::vector<uint8_t> data = compress(stored, minCodeSize, options.clearWhenFull, options.endCode);
    // Clamped because each sub-block length must fit in one byte and zero would end the data.
    const size_t block = static_cast<size_t>(std::clamp(options.subBlockSize, 1, 255));
    for (size_t at = 0; at < data.size(); at += block) {
        const size_t n = std::min(block, data.size() - at);
        gif.push_back(static_cast<uint8_t>(n));
        gif.insert(gif.end(), data.begin() + at, data.begin() + at + n);
    }
    // A zero-length block ends the image data, and ';' is the trailer.
    gif.push_back(0);
    gif.push_back(';');
    return gif;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write. The result is true only when every byte was
    // written and the close succeeded.
    return std::fclose(f) == 0 && ok;
}
