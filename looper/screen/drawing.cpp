#include "looper/screen/drawing.h"

#include <algorithm>
#include <cstdlib>

vtframebuffer::vtframebuffer(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pitch_(width_),
      pixels_(static_cast<size_t>(width_) * height_) {}

void vtframebuffer::setRowPitch(int pitch) { pitch_ = pitch > 0 ? pitch : width_; }

bool vtframebuffer::contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && index(x, y) < pixels_.size();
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

}  // namespace

void vtframebuffer::fill(int x, int y, int w, int h, const vtpixel& colour, bool add) {
    // Pixels outside the framebuffer are not visited at all, so they do not change the
    // carried amount either.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = static_cast<int>(std::min<long>(static_cast<long>(x) + w, width_));
    const int y1 = static_cast<int>(std::min<long>(static_cast<long>(y) + h, height_));
    if (x0 >= x1 || y0 >= y1) return;

    float b = colour.b, g = colour.g, r = colour.r;
    for (int row = y0; row < y1; ++row) {
        for (int col = x0; col < x1; ++col) {
            if (!contains(col, row)) continue;
            vtpixel& p = pixels_[index(col, row)];
            if (!add) {
                p = colour;
                continue;
            }
            addCarried(p.b, b);
            addCarried(p.g, g);
            addCarried(p.r, r);
        }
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
        if (!keyed) {
            // A whole row at once: the background copy of a full redraw is 480 000 pixels.
            std::copy(src, src + count, dst);
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            const vtpixel& p = src[i];
            if (p.b + p.g + p.r == key) continue;
            dst[i] = p;
        }
    }
}
