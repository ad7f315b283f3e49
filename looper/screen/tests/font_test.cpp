// Fonts cut from their sheets, the built-in pictures, and drawText's byte-to-glyph
// rules.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "looper/assets/embedded.h"
#include "looper/assets/gifwriter.h"
#include "looper/screen/builtin.h"
#include "looper/screen/font.h"
#include "looper/screen/gifdecoder.h"

namespace {

const vtfont& smallFont() {
    // The sheet is loaded on first call and shared by every test. The advance is the cell size
    // plus the third argument: 8 + 0 = 8. The built-in small picture is 1089 by 10, and 1089 / 8
    // rounded down gives the 136 cells that SheetsUseTheirColours expects.
    static const vtfont font("data/font_terminal_8.gif", 8, 0, vtfont::SmallSheet);
    return font;
}

const vtfont& bigFont() {
    // Advance is 36 + (-20) = 16, so neighbouring 36-pixel cells overlap by 20 columns. The
    // built-in big picture is 512 by 252, which holds 14 by 7 = 98 cells of 36.
    static const vtfont font("data/font_myriad_36.gif", 36, -20, vtfont::BigSheet);
    return font;
}

// The columns of the framebuffer that hold anything but zero pixels.
std::set<int> inkedColumns(const vtframebuffer& fb) {
    // A set counts a column once however many rows hold ink there. Because it is ordered, rbegin()
    // gives the rightmost inked column, which BigFontSpan relies on.
    std::set<int> out;
    for (int y = 0; y < fb.height(); ++y)
        for (int x = 0; x < fb.width(); ++x)
            if (!(fb.at(x, y) == vtpixel{})) out.insert(x);
    return out;
}

// Ink means any pixel that differs from vtpixel{}, so a new framebuffer must start as all
// vtpixel{} for blank tests to pass.
bool anyInk(const vtframebuffer& fb) { return !inkedColumns(fb).empty(); }

// What glyph g looks like when copied alone at (x, y).
vtframebuffer glyphAlone(const vtfont& font, int g, int x, int y, int w, int h) {
    // Builds the reference picture by copying the glyph through the same copyImage call and key
    // argument that the drawText tests compare against.
    vtframebuffer fb(w, h);
    fb.copyImage(font.glyphs[g], x, y, 0);
    return fb;
}

// Only a's area is compared, so b must be at least as large; every caller passes two framebuffers
// of the same size.
bool samePixels(const vtframebuffer& a, const vtframebuffer& b) {
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!(a.at(x, y) == b.at(x, y))) return false;
    return true;
}

// ---------------------------------------------------------------------------------
// The built-in sheets and pictures.

TEST(BuiltinPictures, HaveTheirSizes) {
    struct Case {
        std::string_view name;
        int width, height;
    };
    // Each built-in name is checked against its known size. An ASSERT inside the loop ends the
    // whole test at the first picture that fails to load.
    for (const Case& c : {Case{kHelpPicture, 757, 443}, Case{kSmallFontPicture, 1089, 10},
                          Case{kBigFontPicture, 512, 252}}) {
        vtimage image;
        ASSERT_TRUE(loadBuiltinPicture(c.name, image)) << c.name;
        EXPECT_EQ(image.width, c.width) << c.name;
        EXPECT_EQ(image.height, c.height) << c.name;
        // Pixels are stored one per position, row by row. The width is widened to size_t before
        // multiplying so the product cannot overflow int.
        EXPECT_EQ(image.pixels.size(), static_cast<size_t>(c.width) * c.height) << c.name;
    }
    vtimage none;
    // A name with no built-in picture is reported as false rather than given an empty image.
    EXPECT_FALSE(loadBuiltinPicture("vantor.gif", none));
}

TEST(BuiltinPictures, DefaultBackgroundIs800By600) {
    vtimage image;
    // With no data pointer and false as the last argument, the picture is loaded by its name.
    ASSERT_TRUE(loadImage(LOOPER_BACKGROUND, image, nullptr, 0, false));
    EXPECT_EQ(image.width, 800);
    EXPECT_EQ(image.height, 600);
}

TEST(BuiltinPictures, SheetsUseTheirColoursAndEveryCellStartsBlack) {
    struct Case {
        const vtfont* font;
        size_t glyphs;
        std::set<float> greys;
    };
    std::set<float> eight;
    // Eight evenly spaced grey levels, rounded through uint8_t the way the sheet stores them.
    // Integer division with +3 rounds near the nearest value: i = 1 gives 258 / 7 = 36, i = 6
    // gives 1533 / 7 = 219, and i = 7 gives 255.
    for (int i = 0; i < 8; ++i) eight.insert(static_cast<uint8_t>((i * 255 + 3) / 7) / 255.0f);
    // The small sheet has only black and one grey (220), while the big sheet uses all eight
    // levels. Exact float comparison works because both sides come from the same uint8 / 255.0f
    // division.
    for (const Case& c : {Case{&smallFont(), 136, {0.0f, 220 / 255.0f}}, Case{&bigFont(), 98, eight}}) {
        EXPECT_EQ(c.font->glyphs.size(), c.glyphs);
        std::set<float> seen;
        for (const vtpixel& p : c.font->picture.pixels) {
            // Every sheet pixel is grey, so the blue channel alone stands for its colour in the
            // set.
            EXPECT_TRUE(p.b == p.g && p.g == p.r);
            seen.insert(p.b);
        }
        // The set must match exactly: an extra level or a missing one both fail.
        EXPECT_EQ(seen, c.greys);
        for (size_t g = 0; g < c.font->glyphs.size(); ++g) {
            // Each cell's top-left pixel is black, the colour that the next test calls the
            // transparent key.
            EXPECT_EQ(c.font->glyphs[g].pixels[0], vtcolour(0, 0, 0)) << g;
            // Every printable character has ink; the sheets are not blank.
            bool ink = false;
            // A glyph counts as inked if any pixel has a non-zero channel; blue is enough because
            // the pixels are grey.
            for (const vtpixel& p : c.font->glyphs[g].pixels) ink |= p.b > 0;
            EXPECT_TRUE(ink) << "glyph " << g << " is empty";
        }
    }
}

// The glyphs whose 8 by 8 console-font drawing has ink in the top left pixel, the
// pixel that is every cell's transparent colour. Each sits one pixel right in its cell
// (their last column is empty), so drawn text shows every pixel of the drawing. Rows
// are the console font's, bit 7 the leftmost pixel.
TEST(BuiltinPictures, SmallGlyphsWithInkAtTheKeyPixelKeepAllTheirInk) {
    struct Case {
        unsigned char code;  // code page 437
        uint8_t rows[8];
    };
    const Case cases[] = {
        {'B', {0xFC, 0x66, 0x66, 0x7C, 0x66, 0x66, 0xFC, 0x00}},
        {'D', {0xF8, 0x6C, 0x66, 0x66, 0x66, 0x6C, 0xF8, 0x00}},
        {'E', {0xFE, 0x62, 0x68, 0x78, 0x68, 0x62, 0xFE, 0x00}},
        {'F', {0xFE, 0x62, 0x68, 0x78, 0x68, 0x60, 0xF0, 0x00}},
        {'H', {0xC6, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0x00}},
        {'K', {0xE6, 0x66, 0x6C, 0x78, 0x6C, 0x66, 0xE6, 0x00}},
        {'L', {0xF0, 0x60, 0x60, 0x60, 0x62, 0x66, 0xFE, 0x00}},
        {'M', {0xC6, 0xEE, 0xFE, 0xFE, 0xD6, 0xC6, 0xC6, 0x00}},
        {'N', {0xC6, 0xE6, 0xF6, 0xDE, 0xCE, 0xC6, 0xC6, 0x00}},
        {'P', {0xFC, 0x66, 0x66, 0x7C, 0x60, 0x60, 0xF0, 0x00}},
        {'R', {0xFC, 0x66, 0x66, 0x7C, 0x6C, 0x66, 0xE6, 0x00}},
        {'U', {0xC6, 0xC6, 0xC6, 0xC6, 0xC6, 0xC6, 0x7C, 0x00}},
        {'V', {0xC6, 0xC6, 0xC6, 0xC6, 0xC6, 0x6C, 0x38, 0x00}},
        {'W', {0xC6, 0xC6, 0xC6, 0xD6, 0xD6, 0xFE, 0x6C, 0x00}},
        {'X', {0xC6, 0xC6, 0x6C, 0x38, 0x6C, 0xC6, 0xC6, 0x00}},
        {'Z', {0xFE, 0xC6, 0x8C, 0x18, 0x32, 0x66, 0xFE, 0x00}},
        {'5', {0xFE, 0xC0, 0xC0, 0xFC, 0x06, 0xC6, 0x7C, 0x00}},
        {'7', {0xFE, 0xC6, 0x0C, 0x18, 0x30, 0x30, 0x30, 0x00}},
        {'b', {0xE0, 0x60, 0x7C, 0x66, 0x66, 0x66, 0xDC, 0x00}},
        {'h', {0xE0, 0x60, 0x6C, 0x76, 0x66, 0x66, 0xE6, 0x00}},
        {'k', {0xE0, 0x60, 0x66, 0x6C, 0x78, 0x6C, 0xE6, 0x00}},
        {'\\', {0xC0, 0x60, 0x30, 0x18, 0x0C, 0x06, 0x02, 0x00}},
        {129, {0xCC, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0x76, 0x00}},  // u umlaut
        {132, {0xC6, 0x00, 0x78, 0x0C, 0x7C, 0xCC, 0x76, 0x00}},  // a umlaut
        {137, {0xC6, 0x00, 0x7C, 0xC6, 0xFE, 0xC0, 0x7C, 0x00}},  // e umlaut
        {142, {0xC6, 0x38, 0x6C, 0xC6, 0xFE, 0xC6, 0xC6, 0x00}},  // A umlaut
        {148, {0xC6, 0x00, 0x7C, 0xC6, 0xC6, 0xC6, 0x7C, 0x00}},  // o umlaut
        {152, {0xC6, 0x00, 0xC6, 0xC6, 0xC6, 0x7E, 0x06, 0xFC}},  // y umlaut
        {153, {0xC6, 0x38, 0x6C, 0xC6, 0xC6, 0x6C, 0x38, 0x00}},  // O umlaut
        {154, {0xC6, 0x00, 0xC6, 0xC6, 0xC6, 0xC6, 0x7C, 0x00}},  // U umlaut
    };
    // The small sheet's only non-black grey, which is how drawn ink appears.
    const vtpixel ink = vtcolour(220 / 255.0f, 220 / 255.0f, 220 / 255.0f);
    for (const Case& c : cases) {
        vtframebuffer fb(8, 8);
        // One character at the origin in a framebuffer exactly one 8-pixel advance wide.
        drawText(fb, smallFont(), std::string(1, static_cast<char>(c.code)), 0, 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // The drawing is shifted one column right, so pixel x shows bit (x - 1) counted
                // from bit 7. For example, x = 1 tests 0x80 and x = 7 tests 0x02. Column 0 is
                // never inked, and bit 0 would land at x = 8, outside the framebuffer.
                const bool want = x > 0 && (c.rows[y] & (0x80 >> (x - 1)));
                // Bits that are not set must stay vtpixel{}, so black cell pixels, the key
                // included, are not written.
                EXPECT_EQ(fb.at(x, y), want ? ink : vtpixel{})
                    << "code " << int(c.code) << " at (" << x << ", " << y << ")";
            }
    }
}

TEST(BuiltinPictures, HelpPictureHasAGraphicControlExtensionAnd256Colours) {
    // The raw embedded bytes, not the decoded picture, so the file's own structure can be
    // inspected.
    const vtembedded help = embeddedPicture(kHelpPicture);
    ASSERT_NE(help.data, nullptr);
    vtgifdecoder d;
    // open returns the size of the BGR output in bytes: 757 * 443 * 3 = 1006053.
    ASSERT_EQ(d.open(help.data, help.size), 757u * 443 * 3);
    EXPECT_EQ(d.globalTableSize(), 256);
    // The string is built with an explicit length so that zero bytes inside the file do not cut it
    // short.
    const std::string bytes(reinterpret_cast<const char*>(help.data), help.size);
    // In GIF, '!' followed by 0xF9 starts a graphic control extension.
    EXPECT_NE(bytes.find("!\xF9"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Cutting.

TEST(Font, CutsCellsInReadingOrderAndIgnoresTheRemainder) {
    // A 7 by 5 picture with cell 3: 2 columns and 1 row; pixel value = x + 10 * y.
    std::vector<std::array<uint8_t, 3>> palette;
    // Palette entry i has red i, so each decoded pixel's red channel equals its index / 255.
    for (int i = 0; i < 64; ++i) palette.push_back({static_cast<uint8_t>(i), 0, 0});
    std::vector<uint8_t> indices;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) indices.push_back(static_cast<uint8_t>(x + 10 * y));
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vantor_font_" + std::to_string(::getpid()) + ".gif");
    ASSERT_TRUE(writeFile(path.string(), writeGif(7, 5, palette, indices)));

    // Cell 3 with spacing 1. Across 7 columns, 2 cells fit and column 6 is left over. Down 5 rows,
    // 1 cell fits and rows 3 and 4 are left over.
    const vtfont font(path.string(), 3, 1, vtfont::FromFile);
    // The file is removed right after construction, so the glyphs must already be held in memory.
    std::filesystem::remove(path);
    EXPECT_EQ(font.picture.width, 7);
    ASSERT_EQ(font.glyphs.size(), 2u);
    // The spacing only adds to the advance (3 + 1). The cells are still cut side by side, as the
    // next loop shows.
    EXPECT_EQ(font.advance(), 4);
    // Glyph g's pixel (i, j) comes from picture (3g + i, j). For example, glyph 1 at (2, 1) is 3 +
    // 2 + 10 = 15, giving red 15 / 255.
    for (int g = 0; g < 2; ++g)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(font.glyphs[g].pixels[j * 3 + i].r, (g * 3 + i + 10 * j) / 255.0f);

    // Cells larger than the picture, or no cell size, give no glyphs.
    EXPECT_TRUE(vtfont("", 0, 0, vtfont::SmallSheet).glyphs.empty());
    // A cell of 11 does not fit the sheet in either direction, so no glyph is cut.
    EXPECT_TRUE(vtfont("", 11, 0, vtfont::SmallSheet).glyphs.empty());
    // A file that cannot be loaded gives an empty glyph list instead of an error.
    EXPECT_TRUE(vtfont("/nonexistent/font.gif", 8, 0, vtfont::FromFile).glyphs.empty());
}

// ---------------------------------------------------------------------------------
// drawText.

TEST(GlyphIndex, FixedBytesAndTheRest) {
    struct Case {
        int byte, index;
    };
    // Bytes that are not mapped give (byte - 33) wrapped to 0..255. So 65 gives 32, 168 gives 135,
    // 32 gives 255, 0 gives 223 and 255 gives 222. The other entries are fixed mappings, such as
    // 164 to 166 giving 93.
    const Case cases[] = {{33, 0},    {65, 32},   {126, 93},  {168, 135}, {32, 255},  {0, 223},
                          {31, 254},  {162, 117}, {163, 130}, {164, 93},  {165, 93},  {166, 93},
                          {167, 134}, {169, 101}, {170, 101}, {171, 101}, {172, 105}, {173, 105},
                          {174, 105}, {175, 142}, {180, 111}, {181, 111}, {182, 149}, {255, 222}};
    // The byte goes in as unsigned char, so bytes 128 and above are not negative.
    for (const Case& c : cases) EXPECT_EQ(glyphIndex(static_cast<unsigned char>(c.byte)), c.index) << c.byte;
}

TEST(DrawText, EachByteDrawsItsGlyphAtItsAdvance) {
    vtframebuffer text(100, 40);
    // 'A' (65) is glyph 32 and is drawn at x 5. '!' (33) is glyph 0 and is drawn one advance
    // later, at 5 + 8 = 13.
    drawText(text, smallFont(), "A!", 5, 7);
    vtframebuffer expected(100, 40);
    expected.copyImage(smallFont().glyphs[32], 5, 7, 0);
    expected.copyImage(smallFont().glyphs[0], 13, 7, 0);
    EXPECT_TRUE(samePixels(text, expected));
    // Makes sure the match is not two blank framebuffers that agree trivially.
    EXPECT_TRUE(anyInk(text));
}

TEST(DrawText, ABlankLeavesAGapOfOneAdvance) {
    // A space maps to index 255, beyond both fonts' glyphs, so it draws nothing but still moves
    // the pen one advance.
    for (const vtfont* font : {&smallFont(), &bigFont()}) {
        vtframebuffer spaced(200, 40), expected(200, 40);
        // "I I" must equal "I" at 0 plus "I" at two advances: 16 for the small font, 32 for the
        // big one.
        drawText(spaced, *font, "I I", 0, 0);
        drawText(expected, *font, "I", 0, 0);
        drawText(expected, *font, "I", 2 * font->advance(), 0);
        EXPECT_TRUE(samePixels(spaced, expected)) << font->name;
        vtframebuffer blank(200, 40);
        drawText(blank, *font, "   ", 0, 0);
        EXPECT_FALSE(anyInk(blank));
    }
}

// The big font has 98 glyphs (indices 0..97). Bytes 162 (117), 169..174 (101, 105), 180 and 181
// (111) therefore land outside it.
TEST(DrawText, MappedBytesInTheBigFont) {
    // 169..174, 180, 181 and 162 map beyond its 98 glyphs and draw nothing; 164 to 166
    // draw the tilde (glyph 93).
    for (int byte : {162, 169, 170, 171, 172, 173, 174, 180, 181}) {
        vtframebuffer fb(100, 40);
        drawText(fb, bigFont(), std::string(1, static_cast<char>(byte)), 0, 0);
        EXPECT_FALSE(anyInk(fb)) << byte;
    }
    for (int byte : {164, 165, 166}) {
        vtframebuffer fb(100, 40);
        drawText(fb, bigFont(), std::string(1, static_cast<char>(byte)), 10, 2);
        // Byte 164 draws exactly glyph 93 at its position, the same picture that '~' (126 - 33 =
        // 93) gives below.
        EXPECT_TRUE(samePixels(fb, glyphAlone(bigFont(), 93, 10, 2, 100, 40))) << byte;
        vtframebuffer tilde(100, 40);
        drawText(tilde, bigFont(), "~", 10, 2);
        EXPECT_TRUE(samePixels(fb, tilde)) << byte;
    }
}

TEST(DrawText, WhichBytesDrawInEachFont) {
    // smallFont: 33..168 (mapped ones to their table glyph); from 169 only mapped bytes.
    // bigFont: 33..130 and 164..166.
    for (int byte = 0; byte < 256; ++byte) {
        // Casting to char keeps the byte value; drawText reads it back as 0..255.
        const std::string text(1, static_cast<char>(byte));
        vtframebuffer small(40, 20), big(60, 40);
        drawText(small, smallFont(), text, 0, 0);
        drawText(big, bigFont(), text, 0, 0);
        // Bytes with fixed entries in glyphIndex. For the small font they can point below 136 even
        // when the byte is 169 or higher.
        const bool mapped = byte == 162 || (byte >= 164 && byte <= 166) || (byte >= 169 && byte <= 174) ||
                            byte == 180 || byte == 181;
        // The small font has 136 glyphs, so 33..168 (indices 0..135) draw. Bytes 0..32 map to
        // 223..255 and draw nothing.
        EXPECT_EQ(anyInk(small), (byte >= 33 && byte <= 168) || mapped) << byte;
        // The big font has 98 glyphs, so only 33..130 (indices 0..97) draw, plus the three bytes
        // that map to 93.
        EXPECT_EQ(anyInk(big), (byte >= 33 && byte <= 130) || (byte >= 164 && byte <= 166)) << byte;
    }
    // 162 in smallFont draws glyph 117 (code 150, u with circumflex), not its own cell.
    vtframebuffer fb(40, 20);
    // "\xA2" is byte 162. Without the mapping it would be 162 - 33 = 129, and the next line shows
    // that cell is not what appears.
    drawText(fb, smallFont(), "\xA2", 3, 4);
    EXPECT_TRUE(samePixels(fb, glyphAlone(smallFont(), 117, 3, 4, 40, 20)));
    EXPECT_FALSE(samePixels(fb, glyphAlone(smallFont(), 129, 3, 4, 40, 20)));
}

TEST(DrawText, BigFontSpanAndNegativeSpacing) {
    // n characters start 16 apart and the last cell ends 36 further: 16 (n - 1) + 36.
    EXPECT_EQ(bigFont().advance(), 16);
    const std::string text = "MMMMMMMMMM";
    vtframebuffer fb(400, 40);
    drawText(fb, bigFont(), text, 0, 0);
    const std::set<int> columns = inkedColumns(fb);
    ASSERT_FALSE(columns.empty());
    // Ten Ms: the last one starts at 16 * 9 = 144, and its 36-pixel cell ends before 180.
    EXPECT_LT(*columns.rbegin(), 16 * (static_cast<int>(text.size()) - 1) + 36);
    EXPECT_GE(*columns.rbegin(), 16 * (static_cast<int>(text.size()) - 1));
    // Each glyph is drawn where its advance puts it, the overlap hidden by the key.
    vtframebuffer expected(400, 40);
    // 'M' is 77 - 33 = 44. Copying left to right reproduces drawText only if drawText also draws
    // each cell in order through the same key copy.
    for (size_t i = 0; i < text.size(); ++i) expected.copyImage(bigFont().glyphs[44], static_cast<int>(16 * i), 0, 0);
    EXPECT_TRUE(samePixels(fb, expected));
}

TEST(DrawText, NothingForEmptyTextOrAFontWithoutGlyphs) {
    vtframebuffer fb(50, 20);
    drawText(fb, smallFont(), "", 0, 0);
    // A cell size of 0 yields no glyphs, so every byte's index is out of range and nothing is
    // drawn.
    drawText(fb, vtfont("", 0, 0, vtfont::SmallSheet), "ABC", 0, 0);
    EXPECT_FALSE(anyInk(fb));
}

TEST(DrawText, IsClippedAtTheEdges) {
    vtframebuffer fb(800, 600);
    // This text runs past the right and bottom edges of the 800 by 600 framebuffer.
    drawText(fb, bigFont(), "EDGE TEXT AT THE RIGHT", 700, 580);
    drawText(fb, bigFont(), "LEFT", -30, -10);
    // 200 cells of 8 starting at -5000 end at -3400, wholly off the left edge. The test passes on
    // this line only if the call returns without writing outside the framebuffer.
    drawText(fb, smallFont(), std::string(200, 'X'), -5000, 300);
    // The ink comes from the parts of the first two strings that fall inside the framebuffer.
    EXPECT_TRUE(anyInk(fb));
}

}  // namespace
