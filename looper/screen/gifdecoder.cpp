#include "looper/screen/gifdecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The longest string a dictionary code can stand for: every added code is one byte
// longer than an existing one, and there are at most 4096 codes.
constexpr size_t kLongestString = 4096;

}  // namespace

bool vtgifdecoder::readTable(std::array<uint8_t, 256 * 3>& table, int entries) {
    if (length_ - pos_ < static_cast<size_t>(entries) * 3) return false;
    table.fill(0);
    for (int i = 0; i < entries; ++i) {
        const uint8_t* rgb = data_ + pos_ + i * 3;
        table[i * 3 + 0] = rgb[2];
        table[i * 3 + 1] = rgb[1];
        table[i * 3 + 2] = rgb[0];
    }
    pos_ += static_cast<size_t>(entries) * 3;
    return true;
}

// Passes over one extension: introducer, label, then its sub-blocks up to the empty one.
void vtgifdecoder::skipExtension() {
    pos_ += 2;
    while (pos_ < length_) {
        size_t n = data_[pos_++];
        if (n == 0) return;
        pos_ = (length_ - pos_ < n) ? length_ : pos_ + n;
    }
    if (pos_ > length_) pos_ = length_;
}

size_t vtgifdecoder::open(const uint8_t* data, size_t length) {
    *this = vtgifdecoder();
    data_ = data;
    length_ = data ? length : 0;

    // Signature and version, then the logical screen descriptor (13 bytes in all).
    if (length_ < 13 || std::memcmp(data_, "GIF", 3) != 0) return 0;
    pos_ = 10;  // past the signature, the version and the two screen sizes
    const uint8_t screenFlags = data_[pos_];
    pos_ += 3;  // flags, background colour index, aspect
    if (screenFlags & 0x80) {
        globalSize_ = 2 << (screenFlags & 7);
        if (!readTable(globalTable_, globalSize_)) return 0;
    }

    // Extensions are passed over by their block structure; the image separator ","
    // starts the image and the trailer ";" means the file holds none. Anything else
    // between blocks is scanned over byte by byte.
    for (;;) {
        if (pos_ >= length_) return 0;
        const uint8_t b = data_[pos_];
        if (b == '!') {
            skipExtension();
        } else if (b == ';') {
            return 0;
        } else {
            ++pos_;
            if (b == ',') break;
        }
    }

    // Image descriptor: left, top, width, height, flags.
    if (length_ - pos_ < 9) return 0;
    width_ = read16(data_ + pos_ + 4);
    height_ = read16(data_ + pos_ + 6);
    const uint8_t imageFlags = data_[pos_ + 8];
    pos_ += 9;
    interlaced_ = (imageFlags & 0x40) != 0;
    if (imageFlags & 0x80) {
        localSize_ = 2 << (imageFlags & 7);
        if (!readTable(localTable_, localSize_)) return 0;
    }
    if (width_ == 0 || height_ == 0) return 0;
    imageStart_ = pos_;

    // Reject an image that the rest of the data could never fill: each code takes at
    // least two bits and stands for at most kLongestString pixels. This keeps a few
    // hostile bytes from asking for gigabytes of output.
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    const size_t maxCodes = (length_ - pos_) * 8 / 2;
    if (pixels / kLongestString > maxCodes) return 0;

    pixelCount_ = pixels;
    outputSize_ = pixels * 3;
    return outputSize_;
}

void vtgifdecoder::resetDictionary() {
    codeSize_ = minCodeSize_ + 1;
    nextFree_ = clearCode_ + 2;
}

// Takes the next code of the current size, least significant bit first, continuing
// into the next data sub-block when a code straddles two. False at the terminating
// empty sub-block or when the data runs out.
bool vtgifdecoder::nextCode(int& code) {
    while (bitCount_ < codeSize_) {
        if (blockLeft_ == 0) {
            if (pos_ >= length_) {
                truncated_ = true;
                return false;
            }
            blockLeft_ = data_[pos_++];
            if (blockLeft_ == 0) return false;
        }
        if (pos_ >= length_) {
            truncated_ = true;
            return false;
        }
        bits_ |= static_cast<uint32_t>(data_[pos_++]) << bitCount_;
        bitCount_ += 8;
        --blockLeft_;
    }
    code = static_cast<int>(bits_ & ((1u << codeSize_) - 1));
    bits_ >>= codeSize_;
    bitCount_ -= codeSize_;
    return true;
}

void vtgifdecoder::addEntry(int prefix, uint8_t byte) {
    if (nextFree_ >= kMaxCodes) return;
    prefix_[nextFree_] = static_cast<uint16_t>(prefix);
    suffix_[nextFree_] = byte;
    first_[nextFree_] = first_[prefix];
    stringLength_[nextFree_] = static_cast<uint16_t>(stringLength_[prefix] + 1);
    ++nextFree_;
    if (nextFree_ == (1 << codeSize_) && nextFree_ < kMaxCodes) ++codeSize_;
}

// Writes the pixels of one code's string. Strings are walked from their last byte to
// their first, so without interlacing they go straight into the output back to front.
void vtgifdecoder::emit(int code) {
    const size_t len = stringLength_[code];
    if (!interlaced_ && pixelCount_ - cursor_ >= len) {
        uint8_t* p = out_ + (cursor_ + len) * 3;
        for (int c = code;;) {
            p -= 3;
            std::memcpy(p, palette_ + suffix_[c] * 3, 3);
            if (c < clearCode_) break;
            c = prefix_[c];
        }
        cursor_ += len;
        return;
    }
    uint8_t indices[kLongestString];
    size_t i = len;
    for (int c = code; i > 0; c = prefix_[c]) indices[--i] = suffix_[c];
    if (interlaced_) {
        emitInterlaced(indices, static_cast<int>(len));
        return;
    }
    // The string runs past the last pixel: keep what fits and drop the rest.
    for (size_t k = 0; k < len && cursor_ < pixelCount_; ++k, ++cursor_)
        std::memcpy(out_ + cursor_ * 3, palette_ + indices[k] * 3, 3);
}

// Interlaced images come in four passes: every 8th row from row 0, every 8th from 4,
// every 4th from 2, every 2nd from 1. Passes that hold no row are skipped; pixels after
// the last row of the last pass are dropped.
void vtgifdecoder::emitInterlaced(const uint8_t* indices, int count) {
    static constexpr int kStep[5] = {0, 8, 8, 4, 2};
    static constexpr int kStart[5] = {0, 0, 4, 2, 1};
    for (int k = 0; k < count; ++k) {
        if (row_ >= height_) return;
        std::memcpy(out_ + (static_cast<size_t>(row_) * width_ + column_) * 3,
                    palette_ + indices[k] * 3, 3);
        if (++column_ < width_) continue;
        column_ = 0;
        row_ += kStep[pass_];
        while (row_ >= height_ && pass_ < 4) {
            ++pass_;
            row_ = kStart[pass_];
        }
    }
}

bool vtgifdecoder::decode(uint8_t* buffer) {
    if (outputSize_ == 0) return false;
    if (buffer) {
        out_ = buffer;
    } else {
        ownBuffer_.reset(new uint8_t[outputSize_]());
        out_ = ownBuffer_.get();
    }
    pos_ = imageStart_;
    cursor_ = 0;
    row_ = column_ = 0;
    pass_ = 1;
    blockLeft_ = 0;
    bits_ = 0;
    bitCount_ = 0;
    truncated_ = false;
    palette_ = localSize_ != 0 ? localTable_.data() : globalTable_.data();

    if (pos_ >= length_) return false;
    minCodeSize_ = data_[pos_++];
    if (minCodeSize_ < 1 || minCodeSize_ > 8) return false;
    clearCode_ = 1 << minCodeSize_;
    endCode_ = clearCode_ + 1;
    for (int i = 0; i < clearCode_; ++i) {
        prefix_[i] = 0;
        suffix_[i] = first_[i] = static_cast<uint8_t>(i);
        stringLength_[i] = 1;
    }
    resetDictionary();

    int previous = -1;
    int code = 0;
    while (nextCode(code)) {
        if (code == endCode_) return true;
        if (code == clearCode_) {
            // After a clear the next code is taken at once; it must be a single byte.
            do {
                resetDictionary();
                if (!nextCode(code)) return !truncated_;
            } while (code == clearCode_);
            if (code == endCode_) return true;
            if (code > clearCode_) return false;
            emit(code);
            previous = code;
            continue;
        }
        if (code < nextFree_) {
            emit(code);
            if (previous >= 0) addEntry(previous, first_[code]);
        } else if (code == nextFree_ && previous >= 0) {
            // The code being defined right now: the previous string plus its own first byte.
            addEntry(previous, first_[previous]);
            emit(code);
        } else {
            return false;  // a code the dictionary does not hold yet
        }
        previous = code;
    }
    return !truncated_;
}

namespace {

// Reads a whole picture file. Only a regular file is read, and only up to
// kMaxPictureFileBytes: a name that leads to a device (/dev/zero), a FIFO or a socket
// would read without end, or wait for a writer that never comes, with the program
// stuck in its start-up. Opening does not wait (O_NONBLOCK) so that a FIFO is refused
// at once. False when the file is none of that, too large, or cannot be read.
bool readPictureFile(const std::string& path, std::vector<uint8_t>& file) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxPictureFileBytes;
    uint8_t chunk[65536];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;  // an I/O error is no picture
        if (n <= 0) break;
        // The file may grow while it is read: the cap holds for what is read too.
        if (file.size() + static_cast<size_t>(n) > kMaxPictureFileBytes) ok = false;
        else file.insert(file.end(), chunk, chunk + n);
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool loadImage(const std::string& path, vtimage& image, const uint8_t* data, size_t length,
               bool fromMemory) {
    std::vector<uint8_t> file;
    if (!fromMemory) {
        if (!readPictureFile(path, file)) return false;
        data = file.data();
        length = file.size();
    }

    vtgifdecoder decoder;
    image = vtimage();
    if (decoder.open(data, length) == 0) return true;
    // A picture may announce up to 65535 by 65535 pixels, far more than memory holds;
    // one that does not fit is answered like one without an image.
    try {
        decoder.decode(nullptr);
        const uint8_t* bgr = decoder.output();
        const size_t count = static_cast<size_t>(decoder.width()) * decoder.height();
        image.pixels.reserve(count);
        for (size_t i = 0; i < count; ++i, bgr += 3)
            image.pixels.push_back(vtcolour(bgr[0] / 255.0f, bgr[1] / 255.0f, bgr[2] / 255.0f));
    } catch (const std::bad_alloc&) {
        image = vtimage();
        return true;
    }
    image.width = decoder.width();
    image.height = decoder.height();
    return true;
}
