#pragma once
// The screen's framebuffer and the drawing operations on it.
//
// Coordinates are pixels with the origin at the top left and y growing downwards.
// Everything is clipped: nothing is ever written outside the framebuffer's width by
// height pixels. Rows advance by the row pitch, the width the window reports for the
// frame (normally the framebuffer's own width).

#include <cstddef>
#include <vector>

#include "looper/screen/pixel.h"

// The screen's six colours (blue, green, red).
namespace vtcolours {
inline constexpr vtpixel black = vtcolour(0.0f, 0.0f, 0.0f);    // set
inline constexpr vtpixel fade = vtcolour(-0.1f, -0.1f, -0.1f);  // added, to darken
inline constexpr vtpixel shade = vtcolour(-0.3f, -0.3f, -0.3f); // added, to darken
inline constexpr vtpixel grey = vtcolour(0.5f, 0.5f, 0.5f);     // set
inline constexpr vtpixel dim = vtcolour(0.2f, 0.2f, 0.2f);      // set
inline constexpr vtpixel green = vtcolour(0.5f, 1.0f, 0.5f);    // set
}  // namespace vtcolours

// The columns [begin, end) of one row; empty when begin >= end.
struct vtrowspan {
    int begin = 0;
    int end = 0;
};

class vtframebuffer {
public:
    // A framebuffer of width by height pixels, all components 0, every row counted as
    // changed.
    explicit vtframebuffer(int width = 800, int height = 600);

    int width() const { return width_; }
    int height() const { return height_; }
    // The distance between two rows in pixels, as the window reports it. A pitch that
    // is not positive falls back to the width.
    int rowPitch() const { return pitch_; }
    void setRowPitch(int pitch);

    // Writable access counts as a change: the whole frame for data(), the pixel for at().
    vtpixel* data() {
        markAllChanged();
        return pixels_.data();
    }
    const vtpixel* data() const { return pixels_.data(); }
    // The pixel at (x, y); (x, y) must lie inside the framebuffer.
    vtpixel& at(int x, int y) {
        touch(y, x, x + 1);
        return pixels_[index(x, y)];
    }
    const vtpixel& at(int x, int y) const { return pixels_[index(x, y)]; }

    // What changed since the last clearChanges(), for a window that shows only that:
    // one span per row (height() of them) holding every column whose pixel may have
    // been written. Pixels outside the spans are exactly as they were then.
    const vtrowspan* changedRows() const { return changed_.data(); }
    bool anyChanged() const { return anyChanged_; }
    void clearChanges();
    void markAllChanged();
    // True when (x, y) lies inside the framebuffer (and its row inside the storage).
    bool contains(int x, int y) const;

    // Rows y to y + h - 1, top to bottom, each from column x to x + w - 1. With add
    // false every pixel becomes `colour`. With add true each channel gets an amount
    // that starts as the colour's component and is carried from pixel to pixel: when
    // the pixel plus the amount would fall below 0 the amount becomes minus the pixel,
    // when it would rise above 1 it becomes 1 minus the pixel, and the changed amount
    // stays for the rest of the fill.
    void fill(int x, int y, int w, int h, const vtpixel& colour, bool add);

    // An integer walk from (x1, y1) towards (x2, y2): max(|dx|, |dy|) pixels, the first
    // point set and the end point not.
    void line(int x1, int y1, int x2, int y2, const vtpixel& colour);

    // The outline of the rectangle from (x1, y1) to (x2, y2) as four lines (top, right,
    // bottom, left), each border pixel set once.
    void frame(int x1, int y1, int x2, int y2, const vtpixel& colour);

    // Copies `image` over the whole frame, as copyImage(image, 0, 0, -1) does, for a
    // picture of the frame's own size that lies under everything drawn (the screen's
    // background). The framebuffer keeps track of the pixels written since, so that the
    // next copy of the same picture puts back only those: the frame ends up the same
    // as after a whole copy, as long as the picture itself has not changed. After
    // changing its pixels in place, call forgetBackdrop(): the next copy is whole.
    void copyBackdrop(const vtimage& image);
    void forgetBackdrop() { backdrop_ = nullptr; }

    // Copies `image` with its top left at (x, y). With keyIndex -1 every pixel is
    // copied; otherwise pixels whose blue + green + red equals that sum of the image's
    // pixel at keyIndex are left out (transparent).
    void copyImage(const vtimage& image, int x, int y, int keyIndex);

private:
    size_t index(int x, int y) const { return static_cast<size_t>(y) * pitch_ + x; }
    void set(int x, int y, const vtpixel& colour);
    static void widen(vtrowspan& s, int x0, int x1) {
        if (s.begin >= s.end) {
            s = {x0, x1};
        } else {
            if (x0 < s.begin) s.begin = x0;
            if (x1 > s.end) s.end = x1;
        }
    }
    // What remains of span s without the columns [x0, x1): the larger side.
    static void cut(vtrowspan& s, int x0, int x1) {
        if (x1 <= s.begin || x0 >= s.end) return;
        const int left = x0 - s.begin, right = s.end - x1;
        if (left <= 0 && right <= 0)
            s = {};
        else if (left >= right)
            s.end = x0;
        else
            s.begin = x1;
    }
    // Counts columns [x0, x1) of row y as changed, for the window and for the backdrop;
    // they are no longer known to hold values inside 0..1.
    void touch(int y, int x0, int x1) {
        widen(changed_[y], x0, x1);
        widen(sinceBackdrop_[y], x0, x1);
        cut(inRange_[y], x0, x1);
        anyChanged_ = true;
    }
    // The first column from `from` on, before `to`, of row y whose pixel an amount of 0
    // would change; `to` when none. What it finds inside 0..1 is remembered.
    int skipInRange(int y, int from, int to);
    // The columns [x0, x1) of row y that lie in the storage (a pitch beyond the width
    // leaves the last rows short); x1 <= x0 when none do.
    int storedEnd(int y, int x1) const;

    int width_;
    int height_;
    int pitch_;
    std::vector<vtpixel> pixels_;
    std::vector<vtrowspan> changed_;  // one per row, since clearChanges()
    bool anyChanged_ = false;
    // The picture last copied whole by copyBackdrop (and where its pixels were then),
    // and per row the columns written since: everywhere else the frame holds it.
    const vtimage* backdrop_ = nullptr;
    const vtpixel* backdropPixels_ = nullptr;
    std::vector<vtrowspan> sinceBackdrop_;
    // Per row, columns known to hold only blue, green and red values from +0 to 1 (as
    // found by a fill's scan, and not written since): a darkening fill whose amount has
    // run out passes over them without reading them. A faded scope area is read from
    // memory only where something was drawn on it since.
    std::vector<vtrowspan> inRange_;
};
