#pragma once
// Bitmap fonts and text drawing.
//
// A font is a picture holding a grid of square character cells, cut into one image
// per cell in reading order; glyph g shows the character with code g + 33. Text is
// drawn byte by byte, one cell per byte, with each glyph's top left pixel colour as
// its transparent colour. There is no kerning and no line breaking.

#include <string>
#include <string_view>
#include <vector>

#include "looper/screen/drawing.h"
#include "looper/screen/pixel.h"

class vtfont {
public:
    // Where a font's picture comes from.
    enum Source { FromFile = 0, BigSheet = 1, SmallSheet = 2 };

    // Loads the picture (from the file `name` for FromFile, else the sheet built into
    // the program) and cuts it into glyphs. A picture that cannot be loaded, or a cell
    // larger than the picture, leaves the font without glyphs.
    vtfont(std::string name, int cell, int spacing, int source);

    std::string name;
    int cell;
    vtimage picture;
    int spacing;  // added to cell to give the advance; may be negative
    std::vector<vtimage> glyphs;

    int advance() const { return cell + spacing; }
};

// The glyph a text byte draws: a few bytes have fixed glyphs; every other byte b gives
// (b - 33) mod 256, so the blank gives 255. An index at or beyond the font's glyph
// count draws nothing.
int glyphIndex(unsigned char byte);

// Draws `text` with its first character's cell at (x, y); the character at position i
// goes to x + i * advance.
void drawText(vtframebuffer& framebuffer, const vtfont& font, std::string_view text, int x, int y);
