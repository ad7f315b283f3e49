/*
 * Builds bitmap fonts by cutting a sheet picture into square glyph images, and draws text by
 * copying one glyph per byte into the framebuffer. The constructor loads the picture, from a file
 * or a built-in sheet, and then cutGlyphs slices it in reading order. drawText maps each byte
 * through glyphIndex and places glyphs at fixed advances, keyed on each glyph's top-left pixel.
 */
#include "looper/screen/font.h"

#include <utility>

#include "looper/screen/builtin.h"
#include "looper/screen/gifdecoder.h"

namespace {

// Partial cells at the right and bottom edges are dropped, so a 100-pixel-wide sheet with cell 8
// gives 12 columns.
void cutGlyphs(vtfont& font) {
    const int cell = font.cell;
    if (cell <= 0) return;
    const int columns = font.picture.width / cell;
    const int rows = font.picture.height / cell;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            vtimage glyph;
            glyph.width = glyph.height = cell;
            glyph.pixels.reserve(static_cast<size_t>(cell) * cell);
            for (int j = 0; j < cell; ++j) {
                const vtpixel* src = font.picture.pixels.data() +
                                     static_cast<size_t>(row * cell + j) * font.picture.width + column * cell;
                glyph.pixels.insert(glyph.pixels.end(), src, src + cell);
            }
            font.glyphs.push_back(std::move(glyph));
        }
    }
}

}  // namespace

vtfont::vtfont(std::string name_, int cell_, int spacing_, int source)
    : name(std::move(name_)), cell(cell_), spacing(spacing_) {
    switch (source) {
    case FromFile:
        loadImage(name, picture, nullptr, 0, false);
        break;
    case BigSheet:
        loadBuiltinPicture(kBigFontPicture, picture);
        break;
    case SmallSheet:
        loadBuiltinPicture(kSmallFontPicture, picture);
        break;
    default:
        break;
    }
    cutGlyphs(*this);
}

int glyphIndex(unsigned char byte) {
    switch (byte) {
    case 162: return 117;
    case 164: case 165: case 166: return 93;
    case 169: case 170: case 171: return 101;
    case 172: case 173: case 174: return 105;
    case 180: case 181: return 111;
    // Byte 65 gives 32, and byte 0 wraps to 223.
    default: return (byte - 33) & 0xFF;
    }
}

void drawText(vtframebuffer& framebuffer, const vtfont& font, std::string_view text, int x, int y) {
    if (font.glyphs.empty() || text.empty()) return;
    const long advance = font.advance();
    for (size_t i = 0; i < text.size(); ++i) {
        const int index = glyphIndex(static_cast<unsigned char>(text[i]));
        if (static_cast<size_t>(index) >= font.glyphs.size()) continue;
        const long at = x + static_cast<long>(i) * advance;
        // Cells starting more than one cell left of the frame or beyond its width are skipped, and
        // copyImage clips the rest.
        if (at < -font.cell || at > framebuffer.width()) continue;  // wholly outside
        framebuffer.copyImage(font.glyphs[index], static_cast<int>(at), y, 0);
    }
}
