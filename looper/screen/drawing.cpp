#include "looper/screen/drawing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

vtframebuffer::vtframebuffer(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pitch_(width_),
      pixels_(static_cast<size_t>(width_) * height_), changed_(static_cast<size_t>(height_)),
      sinceBackdrop_(static_cast<size_t>(height_)), inRange_(static_cast<size_t>(height_)) {
    markAllChanged();
}

void vtframebuffer::setRowPitch(int pitch) {
    pitch_ = pitch > 0 ? pitch : width_;
    markAllChanged();  // the rows now lie elsewhere in memory
}

bool vtframebuffer::contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && index(x, y) < pixels_.size();
}

void vtframebuffer::clearChanges() {
    std::fill(changed_.begin(), changed_.end(), vtrowspan{});
    anyChanged_ = false;
}

void vtframebuffer::markAllChanged() {
    std::fill(changed_.begin(), changed_.end(), vtrowspan{0, width_});
    std::fill(sinceBackdrop_.begin(), sinceBackdrop_.end(), vtrowspan{0, width_});
    std::fill(inRange_.begin(), inRange_.end(), vtrowspan{});
    anyChanged_ = width_ > 0 && height_ > 0;
}

void vtframebuffer::copyBackdrop(const vtimage& image) {
    const bool fits = image.width == width_ && image.height == height_ && pitch_ == width_ &&
                      image.pixels.size() == pixels_.size();
    if (!fits) {
        copyImage(image, 0, 0, -1);
        backdrop_ = nullptr;
        return;
    }
    // The same picture as last time: only what was drawn over it since goes back.
    const bool known = backdrop_ == &image && backdropPixels_ == image.pixels.data();
    for (int y = 0; y < height_; ++y) {
        const vtrowspan s = known ? sinceBackdrop_[y] : vtrowspan{0, width_};
        if (s.begin >= s.end) continue;
        const size_t at = index(s.begin, y);
        std::copy(image.pixels.data() + at, image.pixels.data() + at + (s.end - s.begin), pixels_.data() + at);
        widen(changed_[y], s.begin, s.end);
        cut(inRange_[y], s.begin, s.end);
        anyChanged_ = true;
    }
    std::fill(sinceBackdrop_.begin(), sinceBackdrop_.end(), vtrowspan{});
    backdrop_ = &image;
    backdropPixels_ = image.pixels.data();
}

int vtframebuffer::storedEnd(int y, int x1) const {
    const long inRow = static_cast<long>(pixels_.size()) - static_cast<long>(y) * pitch_;
    return static_cast<int>(std::min<long>(x1, inRow));
}

void vtframebuffer::set(int x, int y, const vtpixel& colour) {
    if (!contains(x, y)) return;
    vtpixel& p = pixels_[index(x, y)];
    if (std::memcmp(&p, &colour, sizeof p) == 0) return;  // already so: nothing to show anew
    p = colour;
    touch(y, x, x + 1);
}

namespace {

// One channel of an adding fill: the carried amount is cut so that the pixel stays in
// 0..1, and the cut amount is what the following pixels get.
inline void addCarried(float& value, float& amount) {
    if (value + amount < 0.0f)
        amount = -value;
    else if (value + amount > 1.0f)
        amount = 1.0f - value;
    value += amount;
}

// True when adding a carried amount of 0 leaves the value as it is, bit for bit: a
// value inside 0..1 (a negative zero, a value outside or not a number is not). Read as
// an integer, exactly the floats from +0 to 1 lie from 0 to 0x3F800000.
inline bool keepsUnderZero(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits <= 0x3F800000u;
}
inline bool keepsUnderZero(const vtpixel& p) {
    return keepsUnderZero(p.b) && keepsUnderZero(p.g) && keepsUnderZero(p.r);
}

// The first of the n pixels from p on that an amount of 0 would change; n when none.
// A faded area is mostly such pixels, so this runs four pixels at a time.
int firstNotKeptUnderZero(const vtpixel* p, int n) {
    int i = 0;
#if defined(__SSE2__)
    // Per lane: signed, the bits lie from 0 to 0x3F800000 exactly when the value is
    // kept (negative floats read as negative integers). The first component is left out.
    const __m128i top = _mm_set1_epi32(0x3F800000), zero = _mm_setzero_si128();
    const __m128i colourLanes = _mm_set_epi32(-1, -1, -1, 0);
    auto changes = [&](const vtpixel& q) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&q));
        return _mm_and_si128(_mm_or_si128(_mm_cmpgt_epi32(bits, top), _mm_cmplt_epi32(bits, zero)), colourLanes);
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i any = _mm_or_si128(_mm_or_si128(changes(p[i]), changes(p[i + 1])),
                                         _mm_or_si128(changes(p[i + 2]), changes(p[i + 3])));
        if (_mm_movemask_epi8(any) != 0) break;
    }
#endif
    while (i < n && keepsUnderZero(p[i])) ++i;
    return i;
}

}  // namespace

int vtframebuffer::skipInRange(int y, int from, int to) {
    vtrowspan& known = inRange_[y];
    const vtpixel* row = pixels_.data() + index(0, y);
    int col = from;
    while (col < to) {
        if (col >= known.begin && col < known.end) {
            col = std::min(known.end, to);
            continue;
        }
        // Read up to the known columns (or the end), and remember what was found.
        const int limit = known.begin > col ? std::min(known.begin, to) : to;
        const int stop = col + firstNotKeptUnderZero(row + col, limit - col);
        if (stop > col) {
            if (known.begin >= known.end || stop < known.begin || col > known.end) {
                if (stop - col > known.end - known.begin) known = {col, stop};
            } else {
                known = {std::min(known.begin, col), std::max(known.end, stop)};
            }
        }
        if (stop < limit) return stop;
        col = limit;
    }
    return to;
}

void vtframebuffer::fill(int x, int y, int w, int h, const vtpixel& colour, bool add) {
    // Pixels outside the framebuffer are not visited at all, so they do not change the
    // carried amount either.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = static_cast<int>(std::min<long>(static_cast<long>(x) + w, width_));
    const int y1 = static_cast<int>(std::min<long>(static_cast<long>(y) + h, height_));
    if (x0 >= x1 || y0 >= y1) return;

    if (!add) {
        for (int row = y0; row < y1; ++row) {
            const int end = storedEnd(row, x1);
            if (end <= x0) break;
            vtpixel* p = pixels_.data() + index(x0, row);
            std::fill(p, p + (end - x0), colour);
            touch(row, x0, end);
        }
        return;
    }

    float b = colour.b, g = colour.g, r = colour.r;
    for (int row = y0; row < y1; ++row) {
        const int end = storedEnd(row, x1);
        if (end <= x0) break;
        vtpixel* p = pixels_.data() + index(x0, row);
        const int n = end - x0;
        int first = -1, last = -1;
        for (int i = 0; i < n; ++i) {
            // Once every channel's amount has run out (a darkening fill that met black),
            // the pixels inside 0..1 stay as they are: pass over them quickly. A pixel
            // outside takes the exact step below, which sets a new amount.
            if (b == 0.0f && g == 0.0f && r == 0.0f) {
                i = skipInRange(row, x0 + i, end) - x0;
                if (i == n) break;
            }
#if defined(__SSE2__)
            // While no channel leaves 0..1 the amount stays as it is and each step is a
            // plain addition (the same single-precision sums as the exact step): all
            // three channels at once, the unread first component kept as it was.
            const __m128 amount = _mm_set_ps(r, g, b, 0.0f);
            const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
            const __m128 colourLanes = _mm_castsi128_ps(_mm_set_epi32(-1, -1, -1, 0));
            const int started = i;
            for (; i < n; ++i) {
                float* px = &p[i].a;
                const __m128 v = _mm_loadu_ps(px);
                const __m128 sum = _mm_add_ps(v, amount);
                const __m128 outside = _mm_or_ps(_mm_cmplt_ps(sum, zero), _mm_cmpgt_ps(sum, one));
                if (_mm_movemask_ps(_mm_and_ps(outside, colourLanes)) != 0) break;
                _mm_storeu_ps(px, _mm_or_ps(_mm_and_ps(colourLanes, sum), _mm_andnot_ps(colourLanes, v)));
            }
            if (i > started) {
                if (first < 0) first = started;
                last = i - 1;
            }
            if (i == n) break;
#endif
            addCarried(p[i].b, b);
            addCarried(p[i].g, g);
            addCarried(p[i].r, r);
            if (first < 0) first = i;
            last = i;
        }
        if (first >= 0) touch(row, x0 + first, x0 + last + 1);
    }
}

void vtframebuffer::line(int x1, int y1, int x2, int y2, const vtpixel& colour) {
    const int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
    const int sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
    const bool alongX = dx >= dy;
    const int longer = alongX ? dx : dy, shorter = alongX ? dy : dx;
    int error = longer / 2;
    int x = x1, y = y1;
    for (int i = 0; i < longer; ++i) {
        set(x, y, colour);
        error += shorter;
        if (error >= longer) {
            error -= longer;
            x += sx;
            y += sy;
        } else if (alongX) {
            x += sx;
        } else {
            y += sy;
        }
    }
}

void vtframebuffer::frame(int x1, int y1, int x2, int y2, const vtpixel& colour) {
    line(x1, y1, x2, y1, colour);
    line(x2, y1, x2, y2, colour);
    line(x2, y2, x1, y2, colour);
    line(x1, y2, x1, y1, colour);
}

void vtframebuffer::copyImage(const vtimage& image, int x, int y, int keyIndex) {
    const size_t count = static_cast<size_t>(std::max(image.width, 0)) * std::max(image.height, 0);
    if (count == 0 || image.pixels.size() < count) return;
    const bool keyed = keyIndex >= 0 && static_cast<size_t>(keyIndex) < count;
    float key = 0.0f;
    if (keyed) {
        const vtpixel& k = image.pixels[keyIndex];
        key = k.b + k.g + k.r;
    }
    // Only the part of the image that lands inside the framebuffer is visited.
    const int j0 = static_cast<int>(std::clamp(-static_cast<long>(y), 0L, static_cast<long>(image.height)));
    const int j1 = static_cast<int>(std::clamp(static_cast<long>(height_) - y, 0L, static_cast<long>(image.height)));
    const int i0 = static_cast<int>(std::clamp(-static_cast<long>(x), 0L, static_cast<long>(image.width)));
    const int i1 = static_cast<int>(std::clamp(static_cast<long>(width_) - x, 0L, static_cast<long>(image.width)));
    if (i0 >= i1 || j0 >= j1) return;
    for (int j = j0; j < j1; ++j) {
        const vtpixel* src = image.pixels.data() + static_cast<size_t>(j) * image.width + i0;
        // With a row pitch beyond the width the last rows may end early in storage.
        const size_t start = index(x + i0, y + j);
        if (start >= pixels_.size()) break;
        const size_t count = std::min<size_t>(i1 - i0, pixels_.size() - start);
        vtpixel* dst = pixels_.data() + start;
        const int left = x + i0;
        if (!keyed) {
            // A whole row at once: the background copy of a full redraw is 480 000 pixels.
            std::copy(src, src + count, dst);
            touch(y + j, left, left + static_cast<int>(count));
            continue;
        }
        long first = -1, last = -1;
        for (size_t i = 0; i < count; ++i) {
            const vtpixel& p = src[i];
            if (p.b + p.g + p.r == key) continue;
            dst[i] = p;
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
        }
        if (first >= 0) touch(y + j, left + static_cast<int>(first), left + static_cast<int>(last) + 1);
    }
}
