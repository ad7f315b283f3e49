#pragma once
// The screen's colour and picture types.
//
// A pixel is four 32-bit floats: a first component nothing reads, then blue, green and
// red, nominally 0.0 to 1.0. Values outside that range may be stored; the window clamps
// them when it shows the frame. An image is a width, a height and its pixels row by row
// from the top left.

#include <vector>

struct vtpixel {
    float a = 0.0f;  // never read
    float b = 0.0f;
    float g = 0.0f;
    float r = 0.0f;

    bool operator==(const vtpixel&) const = default;
};

// A colour from its blue, green and red components.
constexpr vtpixel vtcolour(float b, float g, float r) { return vtpixel{0.0f, b, g, r}; }

struct vtimage {
    int width = 0;
    int height = 0;
    std::vector<vtpixel> pixels;  // width * height, rows from the top
};
