// Makes the looper's built-in pictures and its default background, deterministically,
// from fonts of Debian packages:
//   data/font_terminal_8.gif  the small font sheet, from the 8x8 VGA console font
//   data/font_myriad_36.gif   the big font sheet, from DejaVu Sans Condensed Bold
//   help.gif                  the key and pad reference, in DejaVu Sans (Mono)
//   vantor.gif                the default 800 by 600 background
// Usage: vantor_assetgen OUTPUT_DIR [--font-dir DIR] [--console-font FILE]

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "looper/assets/gifwriter.h"

namespace {

using Rgb = std::array<uint8_t, 3>;

struct Canvas {
    int width, height;
    std::vector<uint8_t> index;
    Canvas(int w, int h, uint8_t fill = 0) : width(w), height(h), index(static_cast<size_t>(w) * h, fill) {}
    void set(int x, int y, uint8_t v) {
        if (x >= 0 && y >= 0 && x < width && y < height) index[static_cast<size_t>(y) * width + x] = v;
    }
    uint8_t get(int x, int y) const { return index[static_cast<size_t>(y) * width + x]; }
    void rect(int x, int y, int w, int h, uint8_t v) {
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) set(i, j, v);
    }
    void outline(int x, int y, int w, int h, uint8_t v) {
        for (int i = x; i < x + w; ++i) set(i, y, v), set(i, y + h - 1, v);
        for (int j = y; j < y + h; ++j) set(x, j, v), set(x + w - 1, j, v);
    }
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vantor_assetgen: %s\n", what.c_str());
    std::exit(1);
}

void save(const std::string& path, const Canvas& c, const std::vector<Rgb>& palette, const vtgifoptions& o = {}) {
    if (!writeFile(path, writeGif(c.width, c.height, palette, c.index, o))) fail("cannot write " + path);
    std::printf("wrote %s (%d by %d)\n", path.c_str(), c.width, c.height);
}

// ---------------------------------------------------------------------------------
// The 8x8 console font: a PSF 1 file (gzip-compressed) with a Unicode table.

struct ConsoleFont {
    int height = 0;
    std::vector<uint8_t> glyphs;           // height bytes per glyph, top row first
    std::map<uint32_t, int> glyphOfCode;   // Unicode code point to glyph
};

ConsoleFont readConsoleFont(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    std::vector<uint8_t> bytes;
    uint8_t chunk[16384];
    int n;
    while ((n = gzread(f, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    gzclose(f);
    if (bytes.size() < 4 || bytes[0] != 0x36 || bytes[1] != 0x04) fail(path + " is not a PSF 1 font");
    ConsoleFont font;
    const int mode = bytes[2];
    font.height = bytes[3];
    const int count = (mode & 1) ? 512 : 256;
    const size_t tableAt = 4 + static_cast<size_t>(count) * font.height;
    if (bytes.size() < tableAt || !(mode & 2)) fail(path + " has no Unicode table");
    font.glyphs.assign(bytes.begin() + 4, bytes.begin() + tableAt);
    size_t at = tableAt;
    for (int g = 0; g < count && at + 1 < bytes.size(); ++g) {
        bool sequence = false;
        for (; at + 1 < bytes.size(); at += 2) {
            const uint16_t u = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
            if (u == 0xFFFF) { at += 2; break; }
            if (u == 0xFFFE) sequence = true;
            if (!sequence && !font.glyphOfCode.count(u)) font.glyphOfCode[u] = g;
        }
    }
    return font;
}

// Code page 437 from 128 to 168, as Unicode.
constexpr uint16_t kCp437High[41] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF};

// The peseta sign (code 158), drawn here because the console font lacks it: "Pt" in
// columns 1 to 7, leaving the cell's top left pixel to the transparent colour.
constexpr uint8_t kPeseta[8] = {0x70, 0x48, 0x4A, 0x77, 0x42, 0x42, 0x41, 0x00};

uint32_t cp437(int code) {
    if (code < 127) return static_cast<uint32_t>(code);
    if (code == 127) return 0x2302;  // house
    return kCp437High[code - 128];
}

void makeSmallFont(const std::string& out, const std::string& consoleFontPath) {
    const ConsoleFont font = readConsoleFont(consoleFontPath);
    if (font.height != 8) fail(consoleFontPath + " is not an 8 pixel font");
    // 136 cells of 8 by 8 for the codes 33 to 168, one spare column, two spare rows.
    Canvas sheet(1089, 10);
    for (int cell = 0; cell < 136; ++cell) {
        const uint32_t u = cp437(cell + 33);
        auto found = font.glyphOfCode.find(u);
        const uint8_t* rows = nullptr;
        if (found != font.glyphOfCode.end()) {
            rows = font.glyphs.data() + static_cast<size_t>(found->second) * 8;
        } else if (u == 0x20A7) {
            rows = kPeseta;  // not in the console font: our own drawing
        } else {
            fail("U+" + std::to_string(u) + " is missing from the console font");
        }
        // The cell's top left pixel must stay black: it is the transparent colour. A
        // glyph with ink there moves one pixel right, into its cell's empty last
        // column, so that no ink is lost.
        int shift = 0;
        if (rows[0] & 0x80) {
            for (int y = 0; y < 8; ++y)
                if (rows[y] & 0x01) fail("glyph of code " + std::to_string(cell + 33) +
                                         " has ink in its top left pixel and its last column");
            shift = 1;
        }
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                if (rows[y] & (0x80 >> x)) sheet.set(cell * 8 + x + shift, y, 1);
        // Check the rendered cell: every pixel of the source glyph inked, the key free.
        int source = 0, drawn = 0;
        for (int y = 0; y < 8; ++y) {
            source += __builtin_popcount(rows[y]);
            for (int x = 0; x < 8; ++x) drawn += sheet.get(cell * 8 + x, y) != 0;
        }
        if (drawn != source || sheet.get(cell * 8, 0) != 0)
            fail("glyph of code " + std::to_string(cell + 33) + " lost ink on the sheet");
    }
    // 256 entries, two used: black and light grey.
    std::vector<Rgb> palette(256, Rgb{0, 0, 0});
    palette[1] = Rgb{220, 220, 220};
    save(out + "/data/font_terminal_8.gif", sheet, palette);
}

// ---------------------------------------------------------------------------------
// FreeType text.

struct Face {
    FT_Face face = nullptr;
};

FT_Library library() {
    static FT_Library lib = [] {
        FT_Library l;
        if (FT_Init_FreeType(&l)) fail("FreeType does not start");
        return l;
    }();
    return lib;
}

FT_Face openFace(const std::string& path, int pixels) {
    FT_Face face;
    if (FT_New_Face(library(), path.c_str(), 0, &face)) fail("cannot open font " + path);
    FT_Set_Pixel_Sizes(face, 0, pixels);
    return face;
}

// Renders one character with an optional horizontal squeeze; calls put(x, y, coverage)
// relative to the pen at (penX, baseline). Returns the advance in pixels.
template <typename Put>
int renderChar(FT_Face face, uint32_t code, double squeeze, Put put) {
    FT_Matrix m{static_cast<FT_Fixed>(std::lround(squeeze * 65536.0)), 0, 0, 0x10000};
    FT_Set_Transform(face, &m, nullptr);
    if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL)) return 0;
    const FT_GlyphSlot g = face->glyph;
    for (unsigned y = 0; y < g->bitmap.rows; ++y)
        for (unsigned x = 0; x < g->bitmap.width; ++x) {
            const uint8_t c = g->bitmap.buffer[y * g->bitmap.pitch + x];
            if (c) put(g->bitmap_left + static_cast<int>(x), -g->bitmap_top + static_cast<int>(y), c);
        }
    return static_cast<int>((g->advance.x + 32) >> 6);
}

int inkWidth(FT_Face face, uint32_t code, double squeeze) {
    int lo = 1 << 20, hi = -(1 << 20);
    renderChar(face, code, squeeze, [&](int x, int, uint8_t) { lo = std::min(lo, x); hi = std::max(hi, x); });
    return hi < lo ? 0 : hi - lo + 1;
}

void makeBigFont(const std::string& out, const std::string& fontDir) {
    FT_Face face = openFace(fontDir + "/DejaVuSansCondensed-Bold.ttf", 23);
    // 14 by 7 cells of 36 pixels; codes 33 to 126, then four box cells. Each glyph's ink
    // sits in a 15 pixel column from x = 10, so that at the font's advance of 16 the
    // black margins of neighbouring cells hide each other.
    constexpr int kCell = 36, kColumns = 14, kInkLeft = 10, kInkWidth = 15, kBaseline = 24;
    Canvas sheet(512, 252);
    auto level = [](uint8_t coverage) { return static_cast<uint8_t>((coverage * 7 + 127) / 255); };
    for (int code = 33; code <= 126; ++code) {
        const int cell = code - 33;
        const int cx = (cell % kColumns) * kCell, cy = (cell / kColumns) * kCell;
        double squeeze = 1.0;
        const int w = inkWidth(face, code, 1.0);
        if (w > kInkWidth) squeeze = static_cast<double>(kInkWidth) / w;
        int lo = 1 << 20, hi = -(1 << 20);
        renderChar(face, code, squeeze, [&](int x, int, uint8_t) { lo = std::min(lo, x); hi = std::max(hi, x); });
        const int shift = kInkLeft + (kInkWidth - (hi - lo + 1)) / 2 - lo;
        renderChar(face, code, squeeze, [&](int x, int y, uint8_t c) {
            const int px = cx + x + shift, py = cy + kBaseline + y;
            if (px > cx && py > cy && px < cx + kCell && py < cy + kCell) sheet.set(px, py, level(c));
        });
    }
    // Four box cells: an outline, a filled box, a half-filled box and a small box.
    for (int k = 0; k < 4; ++k) {
        const int cell = 94 + k;
        const int cx = (cell % kColumns) * kCell + kInkLeft, cy = (cell / kColumns) * kCell + 8;
        switch (k) {
        case 0: sheet.outline(cx, cy, 15, 16, 7); break;
        case 1: sheet.rect(cx, cy, 15, 16, 7); break;
        case 2: sheet.outline(cx, cy, 15, 16, 7); sheet.rect(cx, cy + 8, 15, 8, 7); break;
        case 3: sheet.rect(cx + 4, cy + 4, 7, 8, 5); break;
        }
    }
    FT_Done_Face(face);
    // Eight greys from black to white.
    std::vector<Rgb> palette;
    for (int i = 0; i < 8; ++i) {
        const uint8_t v = static_cast<uint8_t>((i * 255 + 3) / 7);
        palette.push_back(Rgb{v, v, v});
    }
    save(out + "/data/font_myriad_36.gif", sheet, palette);
}

// ---------------------------------------------------------------------------------
// Pictures with text: a palette of a background colour plus ramps of 16 steps from it
// to each ink colour.

class RampPalette {
public:
    RampPalette(Rgb background, const std::vector<Rgb>& inks) {
        colours.push_back(background);
        for (const Rgb& ink : inks)
            for (int s = 1; s <= 16; ++s) {
                Rgb c;
                for (int i = 0; i < 3; ++i) c[i] = static_cast<uint8_t>(background[i] + (ink[i] - background[i]) * s / 16);
                colours.push_back(c);
            }
    }
    // The entry of ink `ink` at coverage 0..255 (0: the background).
    uint8_t at(int ink, uint8_t coverage) const {
        const int step = (coverage * 16 + 127) / 255;
        return static_cast<uint8_t>(step == 0 ? 0 : 1 + ink * 16 + step - 1);
    }
    std::vector<Rgb> colours;
};

// Draws text in ink `ink`; where it meets earlier text of the same ink the stronger
// coverage stays.
void text(Canvas& c, FT_Face face, const RampPalette& p, int ink, int x, int baseline, const std::string& s) {
    int pen = x;
    for (unsigned char ch : s) {
        pen += renderChar(face, ch, 1.0, [&](int dx, int dy, uint8_t cov) {
            const int px = pen + dx, py = baseline + dy;
            if (px < 0 || py < 0 || px >= c.width || py >= c.height) return;
            const uint8_t want = p.at(ink, cov);
            const uint8_t have = c.get(px, py);
            if (have == 0 || (have - 1) / 16 != ink || want > have) c.set(px, py, want);
        });
    }
}

void makeHelp(const std::string& out, const std::string& fontDir) {
    FT_Face mono = openFace(fontDir + "/DejaVuSansMono.ttf", 11);
    FT_Face bold = openFace(fontDir + "/DejaVuSans-Bold.ttf", 14);
    enum { Heading = 0, Key = 1, Text = 2, Rule = 3, Title = 4 };
    const RampPalette p(Rgb{16, 18, 24}, {Rgb{120, 230, 120}, Rgb{255, 200, 90}, Rgb{205, 210, 220},
                                          Rgb{70, 80, 100}, Rgb{255, 255, 255}});
    Canvas c(757, 443);
    const uint8_t rule = p.at(Rule, 255);
    c.outline(0, 0, 757, 443, rule);
    c.outline(2, 2, 753, 439, rule);
    text(c, bold, p, Title, 16, 24, "VANTOR  -  KEYS AND PADS");
    text(c, mono, p, Text, 470, 24, "F1 hides this page");
    c.rect(12, 32, 733, 1, rule);
    c.rect(378, 40, 1, 390, rule);

    struct Row { const char* key; const char* what; };
    auto column = [&](int x, int y, const char* heading, std::initializer_list<Row> rows) {
        text(c, bold, p, Heading, x, y, heading);
        y += 20;
        for (const Row& r : rows) {
            if (!*r.key && !*r.what) { y += 7; continue; }
            text(c, mono, p, Key, x, y, r.key);
            text(c, mono, p, Text, x + 104, y, r.what);
            y += 15;
        }
    };
    column(16, 56, "KEYBOARD (selected deck)", {
        {"TAB", "switch deck A / B"},
        {"RETURN", "play from the current loop point"},
        {"SPACE", "stop"},
        {"UP / DOWN", "bend up / down"},
        {"KEYPAD +", "speed +0.005, bend up"},
        {"KEYPAD -", "speed -0.005, bend down"},
        {"KEYPAD *", "speed back to 0"},
        {"", ""},
        {", / .", "previous / next track"},
        {"1 ... 9", "next loop point 1 to 9 (top row)"},
        {"L", "loop mode OFF / ON / ON++"},
        {"", ""},
        {"Q W E R", "FX samples 1 to 4"},
        {"A S D F", "FX samples 5 to 8"},
        {"Z X C V", "FX samples 9 to 12"},
        {"", ""},
        {"F1", "show / hide this help"},
        {"F2", "choose the folder of deck A"},
        {"F3", "choose the folder of deck B"},
        {"ALT+RETURN", "window / full screen"},
        {"ESC", "quit"},
    });
    column(392, 56, "PADS AND KNOBS (MIDI channel 1)", {
        {"note 80", "SHIFT (held)"},
        {"note 0", "stop"},
        {"", "held: the jog wheel does not bend"},
        {"note 1", "restart at the loop point"},
        {"", "held: the jog wheel does not bend"},
        {"", "SHIFT: speed back to 0"},
        {"note 2", "next track (stopped deck)"},
        {"", "SHIFT: previous track"},
        {"note 38 / 39", "select deck A / B, cut FX"},
        {"", "SHIFT: loop mode of A / B"},
        {"note 40-43", "FX 1-4 of the sample bank"},
        {"", "SHIFT: choose sample bank 1-4"},
        {"note 60-67", "deck A loop points 1-8"},
        {"note 68-75", "deck B loop points 1-8"},
        {"", "SHIFT: loop points 9-16"},
        {"", ""},
        {"CC 1 / 2 / 3", "filter A / both / B"},
        {"CC 7 / 8 / 9", "delay amount A / both / B"},
        {"CC 10", "delay time, both decks"},
        {"CC 12 / 13", "jog wheel A / B: bend (playing)"},
        {"", "SHIFT: fine speed"},
    });
    FT_Done_Face(mono);
    FT_Done_Face(bold);
    std::vector<Rgb> palette = p.colours;
    palette.resize(256, Rgb{0, 0, 0});
    vtgifoptions o;
    o.graphicControl = true;
    save(out + "/help.gif", c, palette, o);
}

// The default background: a dark blue-grey ground with a soft vertical gradient and
// recessed panels where the layout puts the scopes, deck texts and loop point columns.
void makeBackground(const std::string& out, const std::string& fontDir) {
    constexpr int W = 800, H = 600;
    std::vector<Rgb> palette;
    // 0..127: the ground gradient; 128..191: panel shades; 192..255: title ramp.
    for (int i = 0; i < 128; ++i)
        palette.push_back(Rgb{static_cast<uint8_t>(18 + i * 22 / 127), static_cast<uint8_t>(22 + i * 26 / 127),
                              static_cast<uint8_t>(34 + i * 34 / 127)});
    for (int i = 0; i < 64; ++i)
        palette.push_back(Rgb{static_cast<uint8_t>(8 + i * 16 / 63), static_cast<uint8_t>(10 + i * 18 / 63),
                              static_cast<uint8_t>(16 + i * 24 / 63)});
    for (int i = 0; i < 64; ++i) {
        const uint8_t v = static_cast<uint8_t>(40 + i * 150 / 63);
        palette.push_back(Rgb{v, static_cast<uint8_t>(v * 9 / 10), static_cast<uint8_t>(v * 7 / 10)});
    }
    Canvas c(W, H);
    for (int y = 0; y < H; ++y) c.rect(0, y, W, 1, static_cast<uint8_t>(127 - y * 127 / (H - 1)));

    auto panel = [&](int x, int y, int w, int h) {
        for (int j = 0; j < h; ++j) c.rect(x, y + j, w, 1, static_cast<uint8_t>(128 + 20 - j * 20 / std::max(1, h - 1)));
        c.outline(x - 1, y - 1, w + 2, h + 2, 191);
    };
    // Scope and overview areas (365 by 60 at x 25 and 412, y 25), deck text strips below
    // them, and the loop point columns from y 135.
    for (int x : {25, 412}) {
        panel(x, 25, 365, 60);
        panel(x, 92, 365, 36);
        panel(x, 135, 365, 450);
    }
    FT_Face face = openFace(fontDir + "/DejaVuSans-Bold.ttf", 12);
    int pen = 705;
    for (unsigned char ch : std::string("VANTOR")) {
        pen += renderChar(face, ch, 1.0, [&](int dx, int dy, uint8_t cov) {
            if (cov > 16) c.set(pen + dx, 594 + dy, static_cast<uint8_t>(192 + cov * 63 / 255));
        }) + 2;
    }
    FT_Done_Face(face);
    save(out + "/vantor.gif", c, palette);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, fontDir = "/usr/share/fonts/truetype/dejavu",
                     consoleFont = "/usr/share/consolefonts/Uni2-VGA8.psf.gz";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("usage: vantor_assetgen OUTPUT_DIR [--font-dir DIR] [--console-font FILE]\n"
                        "Writes data/font_terminal_8.gif, data/font_myriad_36.gif, help.gif and\n"
                        "vantor.gif into OUTPUT_DIR.\n");
            return 0;
        }
        if (a == "--font-dir" && i + 1 < argc) fontDir = argv[++i];
        else if (a == "--console-font" && i + 1 < argc) consoleFont = argv[++i];
        else if (out.empty()) out = a;
        else fail("unknown argument " + a);
    }
    if (out.empty()) fail("no output folder given (see --help)");
    std::error_code ignored;
    std::filesystem::create_directories(out + "/data", ignored);
    makeSmallFont(out, consoleFont);
    makeBigFont(out, fontDir);
    makeHelp(out, fontDir);
    makeBackground(out, fontDir);
    return 0;
}
