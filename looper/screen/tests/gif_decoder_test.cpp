// The GIF decoder against giflib on files made by real tools and by our writer, and
// on malformed data.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "looper/assets/gifwriter.h"
#include "looper/screen/gifdecoder.h"
#include "looper/screen/tests/gif_oracle.h"

namespace {

// A missing file gives an empty vector, which the size ASSERT in the tool-file test catches.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GIF_FIXTURES is the directory of the tool-made files, fixed at build time.
std::string fixture(const std::string& name) { return std::string(GIF_FIXTURES) + "/" + name; }

// size is open's result, the BGR byte count, and is 0 when the header is rejected. ok is decode's
// result. bgr holds three bytes per pixel, blue first.
struct Decoded {
    size_t size = 0;
    bool ok = false;
    int width = 0, height = 0, minCodeSize = 0;
    bool interlaced = false;
    int localSize = 0;
    std::vector<uint8_t> bgr;
};

// The header fields are read even when open fails, so malformed-data tests can still inspect them.
Decoded decode(const std::vector<uint8_t>& gif) {
    vtgifdecoder d;
    Decoded out;
    out.size = d.open(gif.data(), gif.size());
    out.width = d.width();
    out.height = d.height();
    out.interlaced = d.interlaced();
    out.localSize = d.localTableSize();
    // After a failed open, decode is not called: ok stays false and bgr stays empty.
    if (out.size == 0) return out;
    // A null buffer makes the decoder write into its own output, which is read back through
    // output().
    out.ok = d.decode(nullptr);
    // minCodeSize is read only after decode, since the tool-file test expects it from the image
    // data.
    out.minCodeSize = d.minCodeSize();
    // Copied while d is alive, because the output belongs to the decoder.
    out.bgr.assign(d.output(), d.output() + out.size);
    return out;
}

// Compares pixel by pixel and names the first difference.
void expectSamePixels(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs, int width) {
    // Checked first so the loop never indexes past the end of theirs.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); i += 3) {
        if (ours[i] != theirs[i] || ours[i + 1] != theirs[i + 1] || ours[i + 2] != theirs[i + 2]) {
            const size_t p = i / 3;
            // FAIL returns from this function, so only the first differing pixel is reported. Its
            // index p is split into x = p % width and y = p / width.
            FAIL() << "pixel (" << p % width << ", " << p / width << ") differs: ours " << int(ours[i]) << ","
                   << int(ours[i + 1]) << "," << int(ours[i + 2]) << " giflib " << int(theirs[i]) << ","
                   << int(theirs[i + 1]) << "," << int(theirs[i + 2]);
        }
    }
}

void expectMatchesGiflib(const std::vector<uint8_t>& gif) {
    // giflib is the reference: the header flags and every pixel must agree with what it decodes.
    const auto oracle = giflibDecode(gif);
    ASSERT_TRUE(oracle) << "giflib rejects the file";
    const Decoded ours = decode(gif);
    // Our output size must be width * height * 3 as giflib sees it, before anything else is
    // compared.
    ASSERT_EQ(ours.size, static_cast<size_t>(oracle->width) * oracle->height * 3);
    EXPECT_TRUE(ours.ok);
    EXPECT_EQ(ours.width, oracle->width);
    EXPECT_EQ(ours.height, oracle->height);
    EXPECT_EQ(ours.interlaced, oracle->interlaced);
    EXPECT_EQ(ours.localSize != 0, oracle->localTable);
    expectSamePixels(ours.bgr, oracle->bgr, oracle->width);
}

using Palette = std::vector<std::array<uint8_t, 3>>;

// Green is 255 - i, so the entries differ for any n up to 256 and a pixel given the wrong index
// shows up. Red and blue wrap through the uint8_t cast.
Palette rampPalette(int n) {
    Palette p;
    for (int i = 0; i < n; ++i)
        p.push_back({static_cast<uint8_t>(i * 37 + 1), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7 + 3)});
    return p;
}

// A fixed seed makes the same indices on every run. Each index is below colours, so it fits the
// palette.
std::vector<uint8_t> noise(int count, int colours, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(count);
    for (auto& x : v) x = static_cast<uint8_t>(rng() % colours);
    return v;
}

// ---------------------------------------------------------------------------------
// Files made by ImageMagick and giflib's tools (see gifs/make.sh).

struct ToolFile {
    const char* name;
    const char* version;
    int minCodeSize;
    bool interlaced;
    bool localTable;
};

// Runs EveryPixelMatchesGiflib once per ToolFile in the list below.
class ToolFiles : public testing::TestWithParam<ToolFile> {};

TEST_P(ToolFiles, EveryPixelMatchesGiflib) {
    const ToolFile& f = GetParam();
    const std::vector<uint8_t> gif = readFile(fixture(f.name));
    // 13 bytes is the header plus the logical screen descriptor; any real file is longer.
    ASSERT_GT(gif.size(), 13u);
    // The file is what the table says it is, so the set covers what it claims.
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), f.version);
    const Decoded ours = decode(gif);
    EXPECT_EQ(ours.minCodeSize, f.minCodeSize);
    EXPECT_EQ(ours.interlaced, f.interlaced);
    EXPECT_EQ(ours.localSize != 0, f.localTable);
    expectMatchesGiflib(gif);
}

INSTANTIATE_TEST_SUITE_P(
    Gifs, ToolFiles,
    testing::Values(ToolFile{"im_codesize2.gif", "GIF89a", 2, false, false},
                    ToolFile{"im_codesize3.gif", "GIF89a", 3, false, false},
                    ToolFile{"im_codesize4.gif", "GIF89a", 4, false, false},
                    ToolFile{"im_codesize5.gif", "GIF89a", 5, false, false},
                    ToolFile{"im_codesize6.gif", "GIF89a", 6, false, false},
                    ToolFile{"im_codesize7.gif", "GIF89a", 7, false, false},
                    ToolFile{"im_codesize8.gif", "GIF89a", 8, false, false},
                    ToolFile{"im_gif87a_37x23.gif", "GIF87a", 4, false, false},
                    ToolFile{"im_interlaced_53x29.gif", "GIF89a", 7, true, false},
                    ToolFile{"im_interlaced_8x8.gif", "GIF89a", 4, true, false},
                    ToolFile{"im_interlaced_9x3.gif", "GIF89a", 3, true, false},
                    ToolFile{"im_interlaced_1x1.gif", "GIF89a", 2, true, false},
                    ToolFile{"im_transparent.gif", "GIF89a", 5, false, false},
                    ToolFile{"im_noise_301x203.gif", "GIF89a", 8, false, false},
                    ToolFile{"im_gradient_640x480.gif", "GIF89a", 6, false, false},
                    ToolFile{"gl_plasma_77x41.gif", "GIF87a", 8, false, false},
                    ToolFile{"gl_plasma_32colours.gif", "GIF87a", 5, false, false},
                    ToolFile{"gl_local_table.gif", "GIF87a", 2, false, true},
                    ToolFile{"gl_local_interlaced.gif", "GIF87a", 2, true, true}),
    [](const testing::TestParamInfo<ToolFile>& info) {
        // The test is named after the file name up to its first dot, since test names may not
        // contain dots.
        std::string n = info.param.name;
        return n.substr(0, n.find('.'));
    });

TEST(ToolFileFacts, TransparentFileHasAGraphicControlExtension) {
    const std::vector<uint8_t> gif = readFile(fixture("im_transparent.gif"));
    const uint8_t gce[] = {'!', 0xF9};
    EXPECT_NE(std::search(gif.begin(), gif.end(), gce, gce + 2), gif.end());
}

TEST(ToolFileFacts, NoiseFileFillsTheDictionary) {
    // 301 * 203 pixels of noise in 256 colours need far more than 4096 - 258 codes.
    const std::vector<uint8_t> gif = readFile(fixture("im_noise_301x203.gif"));
    // 4096 codes of 12 bits take 4096 * 12 / 8 = 6144 bytes; the file must exceed four times that,
    // 24576 bytes.
    EXPECT_GT(gif.size(), 4096u * 12 / 8 * 4);
}

// ---------------------------------------------------------------------------------
// Streams from our writer with the options real tools rarely use.

struct WriterCase {
    const char* name;
    int width, height, colours;
    vtgifoptions options;
};

class WriterStreams : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterStreams, EveryPixelMatchesGiflib) {
    const WriterCase& c = GetParam();
    const std::vector<uint8_t> gif = writeGif(c.width, c.height, rampPalette(c.colours),
                                              noise(c.width * c.height, c.colours, 99), c.options);
    expectMatchesGiflib(gif);
}

// Starts from the default options and applies one change, so each case below states only how it
// differs.
vtgifoptions with(auto change) {
    vtgifoptions o;
    change(o);
    return o;
}

// The interlaced heights 1, 2, 4, 5 and 13 leave some of the four passes (rows 0 mod 8, 4 mod 8, 2
// mod 4, odd rows) empty or short. For example, 2 rows fill only passes one and four. Data for all
// cases comes from noise seeded 99.
INSTANTIATE_TEST_SUITE_P(
    Options, WriterStreams,
    testing::Values(
        WriterCase{"OneByteSubBlocks", 33, 17, 16, with([](auto& o) { o.subBlockSize = 1; })},
        WriterCase{"SevenByteSubBlocks", 50, 50, 256, with([](auto& o) { o.subBlockSize = 7; })},
        WriterCase{"FullDictionaryWithoutClear", 200, 150, 256, with([](auto& o) { o.clearWhenFull = false; })},
        WriterCase{"FullDictionaryWithoutClearFewColours", 400, 300, 4,
                   with([](auto& o) { o.clearWhenFull = false; })},
        WriterCase{"ClearWhenFull", 200, 150, 256, vtgifoptions{}},
        WriterCase{"LocalTable", 31, 9, 8, with([](auto& o) { o.localTable = true; })},
        WriterCase{"LocalTableInterlaced", 31, 19, 64, with([](auto& o) { o.localTable = true; o.interlaced = true; })},
        WriterCase{"Interlaced1Row", 17, 1, 4, with([](auto& o) { o.interlaced = true; })},
        WriterCase{"Interlaced2Rows", 17, 2, 4, with([](auto& o) { o.interlaced = true; })},
        WriterCase{"Interlaced4Rows", 17, 4, 4, with([](auto& o) { o.interlaced = true; })},
        WriterCase{"Interlaced5Rows", 17, 5, 4, with([](auto& o) { o.interlaced = true; })},
        WriterCase{"Interlaced13Rows", 3, 13, 4, with([](auto& o) { o.interlaced = true; })},
        WriterCase{"Interlaced200Rows", 211, 200, 256, with([](auto& o) { o.interlaced = true; })},
        WriterCase{"CommentAndGraphicControl", 20, 20, 16,
                   with([](auto& o) { o.comment = "made, with commas, by the tests;"; o.graphicControl = true; })},
        WriterCase{"NoEndCode", 21, 13, 16, with([](auto& o) { o.endCode = false; })},
        WriterCase{"Gif87a", 21, 13, 2, with([](auto& o) { o.gif87a = true; })},
        WriterCase{"CodeSize8ForTwoColours", 21, 13, 2, with([](auto& o) { o.minCodeSize = 8; })}),
    [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// The same indices written with several sub-block sizes must decode to identical output. Sizes 1,
// 2, 3 and 5 split codes across block boundaries.
TEST(GifDecoder, CodeSplitAcrossSubBlocksDecodesLikeOneStream) {
    const std::vector<uint8_t> pixels = noise(90 * 40, 32, 5);
    const Palette palette = rampPalette(32);
    const Decoded whole = decode(writeGif(90, 40, palette, pixels));
    ASSERT_TRUE(whole.ok);
    // 254 is one byte under the 255-byte maximum a sub-block length can hold.
    for (int block : {1, 2, 3, 5, 254}) {
        SCOPED_TRACE(block);
        const Decoded split = decode(writeGif(90, 40, palette, pixels, with([&](auto& o) { o.subBlockSize = block; })));
        EXPECT_TRUE(split.ok);
        EXPECT_EQ(split.bgr, whole.bgr);
    }
}

TEST(GifDecoder, InterlacedRowsLandInPassOrder) {
    // Row r of an 8 by 8 picture has colour r; stored interlaced, the rows arrive as
    // 0, 4, 2, 6, 1, 3, 5, 7.
    std::vector<uint8_t> pixels;
    for (int r = 0; r < 8; ++r) pixels.insert(pixels.end(), 8, static_cast<uint8_t>(r));
    const Palette palette = rampPalette(8);
    const std::vector<uint8_t> gif = writeGif(8, 8, palette, pixels, with([](auto& o) { o.interlaced = true; }));
    // The stored order really is the pass order: decode the same bytes as not interlaced.
    std::vector<uint8_t> flat = gif;
    // 13 header bytes, 8 palette entries of 3, then ',' and 8 bytes of position and size: the
    // flags byte is at index 46. This holds only if the writer emits nothing before the
    // descriptor.
    const size_t flags = 13 + 8 * 3 + 9;  // header, table, descriptor up to its flags
    // 0x40 is the interlace bit of the image descriptor's flags.
    ASSERT_EQ(flat[flags] & 0x40, 0x40);
    flat[flags] &= ~0x40;
    const Decoded stored = decode(flat);
    const int order[8] = {0, 4, 2, 6, 1, 3, 5, 7};
    // Byte 2 of each pixel is red in BGR order. Row k's first pixel must carry the red of palette
    // entry order[k]; reds i * 37 + 1 differ for every i below 8.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(stored.bgr[k * 8 * 3 + 2], palette[order[k]][0]) << k;

    const Decoded d = decode(gif);
    ASSERT_TRUE(d.ok);
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* p = &d.bgr[(r * 8 + x) * 3];
            // Palette entries are RGB and the output is BGR, so blue is entry [2] and red is entry
            // [0].
            EXPECT_EQ(p[0], palette[r][2]);
            EXPECT_EQ(p[1], palette[r][1]);
            EXPECT_EQ(p[2], palette[r][0]);
        }
}

TEST(GifDecoder, ColoursAreStoredBlueGreenRed) {
    const Palette palette = {{10, 20, 30}, {200, 100, 50}};
    const Decoded d = decode(writeGif(2, 1, palette, {0, 1}));
    ASSERT_TRUE(d.ok);
    // RGB 10,20,30 is stored as 30,20,10, and RGB 200,100,50 as 50,100,200.
    EXPECT_EQ(d.bgr, (std::vector<uint8_t>{30, 20, 10, 50, 100, 200}));
}

TEST(GifDecoder, GraphicControlExtensionChangesNothing) {
    const std::vector<uint8_t> pixels = noise(40 * 20, 16, 3);
    const Decoded plain = decode(writeGif(40, 20, rampPalette(16), pixels));
    // The same pixels with a graphic control extension in front must decode byte for byte the
    // same.
    const Decoded withGce = decode(writeGif(40, 20, rampPalette(16), pixels, with([](auto& o) { o.graphicControl = true; })));
    EXPECT_TRUE(withGce.ok);
    EXPECT_EQ(withGce.bgr, plain.bgr);
}

TEST(GifDecoder, LocalTableWinsOverGlobal) {
    // A global table of greys and a local table of reds: the pixels come out red.
    std::vector<uint8_t> gif = writeGif(3, 1, {{255, 0, 0}, {128, 0, 0}}, {0, 1, 0},
                                        with([](auto& o) { o.localTable = true; }));
    // Give the file a global table too, so that the local one has to win.
    gif[10] = 0x80;  // global table, 2 entries
    const uint8_t greys[6] = {7, 7, 7, 9, 9, 9};
    // The global table goes right after the 13-byte header, pushing the rest of the file back by 6
    // bytes.
    gif.insert(gif.begin() + 13, greys, greys + 6);
    const Decoded d = decode(gif);
    ASSERT_TRUE(d.ok);
    // Local reds 255 and 128 in BGR order. Greys 7 or 9 here would mean the global table was used.
    EXPECT_EQ(d.bgr, (std::vector<uint8_t>{0, 0, 255, 0, 0, 128, 0, 0, 255}));
    expectMatchesGiflib(gif);
}

TEST(GifDecoder, SeparatorInsideALaterExtensionIsNotTakenForTheImage) {
    // Two extensions before the image, the second full of "," bytes.
    const std::vector<uint8_t> pixels = noise(16 * 16, 4, 8);
    vtgifoptions o;
    o.graphicControl = true;
    // ',' is the image-separator byte, so a decoder must skip extension sub-blocks by their
    // lengths instead of scanning for ','.
    o.comment = std::string(40, ',');
    std::vector<uint8_t> gif = writeGif(16, 16, rampPalette(4), pixels, o);
    const Decoded d = decode(gif);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.width, 16);
    // The result must equal the same pixels written with no extensions at all.
    EXPECT_EQ(d.bgr, decode(writeGif(16, 16, rampPalette(4), pixels)).bgr);
    expectMatchesGiflib(gif);
}

TEST(GifDecoder, PixelsBeyondTheImageAreDropped) {
    // 40 indices for a 5 by 5 image: the first 25 show, the rest go nowhere.
    const std::vector<uint8_t> pixels = noise(40, 4, 2);
    std::vector<uint8_t> gif = writeGif(8, 5, rampPalette(4), pixels);
    // Byte 6 is the low byte of the little-endian screen width; 8 becomes 5.
    gif[6] = 5;  // screen width
    // 13 header bytes plus a 4-colour palette of 12 bytes: the image descriptor starts at 25.
    const size_t descriptor = 13 + 4 * 3;
    ASSERT_EQ(gif[descriptor], ',');
    // Descriptor bytes 5 and 6 are the image width; with the low byte set to 5, the 40 written
    // indices now exceed the 25 pixels.
    gif[descriptor + 5] = 5;  // image width
    // 64 guard bytes of 0xAB after the 75 the image needs, to catch any write past the end.
    std::vector<uint8_t> buffer(5 * 5 * 3 + 64, 0xAB);
    vtgifdecoder d;
    // 5 * 5 * 3 = 75 bytes.
    ASSERT_EQ(d.open(gif.data(), gif.size()), 75u);
    EXPECT_TRUE(d.decode(buffer.data()));
    const Palette p = rampPalette(4);
    // Red sits at byte 2 of each BGR pixel. The first 25 indices must fill the image in order.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(buffer[i * 3 + 2], p[pixels[i]][0]) << i;
    for (size_t i = 75; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "written past the buffer at " << i;
}

TEST(GifDecoder, DecodesIntoTheCallersBuffer) {
    const std::vector<uint8_t> gif = readFile(fixture("im_codesize5.gif"));
    vtgifdecoder d;
    const size_t size = d.open(gif.data(), gif.size());
    // 16 guard bytes after the output detect any overrun.
    std::vector<uint8_t> buffer(size + 16, 0xCD);
    EXPECT_TRUE(d.decode(buffer.data()));
    // When the caller supplies a buffer, the decoder keeps no output of its own.
    EXPECT_EQ(d.output(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), decode(gif).bgr);
    // The decoder writes exactly open's byte count and nothing beyond it.
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCD);
}

// ---------------------------------------------------------------------------------
// Malformed data.

TEST(GifMalformed, HeadersWithoutAnImageOpenToNothing) {
    // A valid 4 by 4 file with 4 colours: header 13 bytes, palette 12, so the image descriptor
    // starts at byte 25.
    const std::vector<uint8_t> good = writeGif(4, 4, rampPalette(4), noise(16, 4, 1));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> noSignature = good;
    // "GIF" becomes "GIX".
    noSignature[2] = 'X';
    // A ';' trailer is inserted where the image descriptor should begin.
    std::vector<uint8_t> trailerFirst(good.begin(), good.begin() + 13 + 12);
    trailerFirst.push_back(';');
    trailerFirst.insert(trailerFirst.end(), good.begin() + 13 + 12, good.end());
    // Garbage stands where the ',' separator should be.
    std::vector<uint8_t> noSeparator(good.begin(), good.begin() + 13 + 12);
    noSeparator.insert(noSeparator.end(), 50, 'x');
    std::vector<uint8_t> zeroWidth = good;
    // Descriptor bytes 5 and 6 hold the little-endian image width.
    zeroWidth[13 + 12 + 5] = 0;
    zeroWidth[13 + 12 + 6] = 0;
    std::vector<uint8_t> hugeForItsData = good;
    // Width and height both become 0xFFFF, far more pixels than the few data bytes can describe.
    for (int i = 5; i < 9; ++i) hugeForItsData[13 + 12 + i] = 0xFF;  // 65535 by 65535
    // The file ends after the descriptor's flags byte, with no table or data behind it.
    std::vector<uint8_t> localTableCut(good.begin(), good.begin() + 13 + 12 + 10);
    // 0x80 sets the local-table bit, and size bits 7 mean 2^(7+1) = 256 entries, i.e. 768 bytes
    // that are not present.
    localTableCut[13 + 12 + 9] = 0x87;  // a local table of 256 entries that is not there
    const Case cases[] = {
        {"empty", {}},
        {"signature only", {'G', 'I', 'F'}},
        {"no signature", noSignature},
        {"screen descriptor cut", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
        {"global table cut", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
        {"trailer before the image", trailerFirst},
        {"no image separator", noSeparator},
        {"image descriptor cut", std::vector<uint8_t>(good.begin(), good.begin() + 13 + 12 + 6)},
        {"zero width", zeroWidth},
        {"image too large for its data", hugeForItsData},
        {"local table cut", localTableCut},
    };
    for (const Case& c : cases) {
        vtgifdecoder d;
        // Every malformed header opens to 0 bytes, and decode after a failed open returns false.
        EXPECT_EQ(d.open(c.bytes.data(), c.bytes.size()), 0u) << c.name;
        EXPECT_FALSE(d.decode(nullptr)) << c.name;
        vtimage image;
        // From memory, loadImage reports success but returns an empty image. Malformed data is an
        // empty picture, unlike the unreadable files below, which return false.
        EXPECT_TRUE(loadImage("", image, c.bytes.data(), c.bytes.size(), true)) << c.name;
        EXPECT_EQ(image.width * image.height, 0) << c.name;
        EXPECT_TRUE(image.pixels.empty()) << c.name;
    }
}

TEST(GifMalformed, EveryCutOfAFileDecodesAPrefixOrNothing) {
    const std::vector<uint8_t> gif = writeGif(23, 11, rampPalette(16), noise(23 * 11, 16, 4),
                                              with([](auto& o) { o.subBlockSize = 17; }));
    // subBlockSize 17 places many sub-block boundaries inside the data, so cuts fall both within
    // and between blocks.
    const Decoded full = decode(gif);
    ASSERT_TRUE(full.ok);
    // Stops before the last two cuts, which keep all but the file's final one or two bytes.
    for (size_t cut = 0; cut < gif.size() - 2; ++cut) {
        const std::vector<uint8_t> part(gif.begin(), gif.begin() + cut);
        const Decoded d = decode(part);
        // Prefixes too short to open are skipped; the loop only checks what a partial decode
        // writes.
        if (d.size == 0) continue;
        EXPECT_FALSE(d.ok) << cut;
        // What was decoded agrees with the whole file; what was not stays zero.
        size_t same = 0;
        while (same < d.bgr.size() && d.bgr[same] == full.bgr[same]) ++same;
        // same - same % 3 rounds down to the start of the first differing pixel. For example, a
        // first mismatch at byte 7 checks from byte 6. That pixel and every later byte must be
        // zero.
        for (size_t i = same - same % 3; i < d.bgr.size(); ++i) ASSERT_EQ(d.bgr[i], 0) << "cut " << cut << " byte " << i;
    }
}

// Hand-made LZW data for a 4 by 1 image with 4 colours; palette entry i is grey
// i * 60 + 10, so that no decoded pixel is zero. Codes come with their bit widths.
struct Code {
    int value, bits;
};

std::vector<uint8_t> withCodes(int minCodeSize, const std::vector<Code>& codes, bool terminate = true) {
    // GIF89a, width 4 and height 1 (little-endian), flags 0x81 for a global table of 2^(1+1) = 4
    // entries, then background and aspect bytes.
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 1, 0, 0x81, 0, 0};
    // Greys 10, 70, 130 and 190, so any decoded pixel is non-zero and stands apart from untouched
    // zero bytes.
    for (int i = 0; i < 4; ++i) gif.insert(gif.end(), 3, static_cast<uint8_t>(i * 60 + 10));
    // Image descriptor at (0, 0), 4 by 1, no local table, then the minimum code size byte.
    gif.insert(gif.end(), {',', 0, 0, 0, 0, 4, 0, 1, 0, 0, static_cast<uint8_t>(minCodeSize)});
    std::vector<uint8_t> data;
    uint32_t bits = 0;
    int count = 0;
    for (const Code& c : codes) {
        // Codes are packed least significant bit first, as GIF requires: each new code goes above
        // the bits still pending.
        bits |= static_cast<uint32_t>(c.value) << count;
        count += c.bits;
        while (count >= 8) data.push_back(static_cast<uint8_t>(bits)), bits >>= 8, count -= 8;
    }
    // The last partial byte is padded with zero bits, which a decoder reads as further codes.
    if (count) data.push_back(static_cast<uint8_t>(bits));
    // A single sub-block holds all the data; every case here stays under 256 bytes.
    gif.push_back(static_cast<uint8_t>(data.size()));
    gif.insert(gif.end(), data.begin(), data.end());
    // A 0 block terminator and the ';' trailer. Leaving them off makes the data end inside the
    // stream.
    if (terminate) gif.insert(gif.end(), {0, ';'});
    return gif;
}

TEST(GifLzw, CodesAreDecodedOrRejected) {
    // Clear is 4 and end is 5; codes are 3 bits wide until the dictionary defines code 8.
    struct Case {
        const char* name;
        int minCodeSize;
        std::vector<Code> codes;
        bool terminate;
        bool ok;
        std::vector<int> pixels;  // indices decoded; the rest of the image stays zero
    };
    // Trace of "well formed": clear, then 1 and 2, which defines 6 = 1,2; then 6 gives 1,2 and
    // defines 7 = 2,1. Code 8 is now next, so the end code is read with 4 bits. In "the code being
    // defined", 6 arrives before it exists and decodes as 1,1.
    const Case cases[] = {
        {"well formed", 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 4}}, true, true, {1, 2, 1, 2}},
        {"no clear code first", 2, {{1, 3}, {2, 3}, {6, 3}, {5, 4}}, true, true, {1, 2, 1, 2}},
        {"the code being defined", 2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, true, true, {1, 1, 1}},
        {"clear twice", 2, {{4, 3}, {4, 3}, {2, 3}, {3, 3}, {5, 3}}, true, true, {2, 3}},
        {"end right after clear", 2, {{4, 3}, {5, 3}}, true, true, {}},
        // The last byte's spare bits are codes too: two more zeros.
        {"terminator without end code", 2, {{4, 3}, {3, 3}, {0, 3}}, true, true, {3, 0, 0, 0}},
        {"first code after clear not a single byte", 2, {{4, 3}, {6, 3}, {5, 3}}, true, false, {}},
        {"code beyond the next free one", 2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, true, false, {1}},
        {"first code of the stream is a string", 2, {{6, 3}, {5, 3}}, true, false, {}},
        {"data ends inside the stream", 2, {{4, 3}, {1, 3}, {2, 3}}, false, false, {1, 2, 0, 0}},
        {"data ends inside a code", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 3}}, false, false, {1, 2, 3, 3}},
        {"minimum code size 0", 0, {{4, 3}, {1, 3}, {5, 3}}, true, false, {}},
        {"minimum code size 9", 9, {{4, 3}, {1, 3}, {5, 3}}, true, false, {}},
        {"minimum code size 12", 12, {{4, 3}, {1, 3}, {5, 3}}, true, false, {}},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(withCodes(c.minCodeSize, c.codes, c.terminate));
        // The header is valid in every case, so open always gives 4 * 1 * 3 = 12 bytes even when
        // the codes are rejected.
        ASSERT_EQ(d.size, 12u) << c.name;
        EXPECT_EQ(d.ok, c.ok) << c.name;
        std::vector<uint8_t> expected(12, 0);
        for (size_t p = 0; p < c.pixels.size(); ++p)
            std::fill_n(expected.begin() + p * 3, 3, static_cast<uint8_t>(c.pixels[p] * 60 + 10));
        EXPECT_EQ(d.bgr, expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// The loader.

TEST(LoadImage, FromAFileDividesEachChannelBy255) {
    const Palette palette = {{255, 0, 51}, {0, 102, 255}};
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vantor_gif_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "two.gif").string();
    ASSERT_TRUE(writeFile(path, writeGif(2, 1, palette, {0, 1})));
    vtimage image;
    ASSERT_TRUE(loadImage(path, image, nullptr, 0, false));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 1);
    ASSERT_EQ(image.pixels.size(), 2u);
    // vtcolour takes blue, green, red: RGB 255,0,51 becomes 51/255, 0, 1.
    EXPECT_EQ(image.pixels[0], vtcolour(51 / 255.0f, 0.0f, 1.0f));
    EXPECT_EQ(image.pixels[1], vtcolour(1.0f, 102 / 255.0f, 0.0f));
    // Removes the directory together with the file written into it.
    std::filesystem::remove_all(dir);
}

TEST(LoadImage, AMissingFileIsReported) {
    vtimage image;
    image.width = 3;
    EXPECT_FALSE(loadImage("/nonexistent/vantor.gif", image, nullptr, 0, false));
}

TEST(LoadImage, AFileThatCannotBeReadIsReported) {
    // A folder opens but cannot be read: that is no picture, not an empty one.
    vtimage image;
    // The temporary directory itself is passed as the path.
    EXPECT_FALSE(loadImage(std::filesystem::temp_directory_path().string(), image, nullptr, 0, false));
}

// Names that lead to something endless or waiting are refused at once instead of
// read without end: a device, a FIFO nobody writes to, and a file past the cap.
TEST(LoadImage, OnlyARegularFileOfAPictureSizeIsRead) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vantor_gif_endless_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo.gif").string();
    // A FIFO with no writer, so a plain read would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zeroLink = (dir / "vantor.gif").string();
    // A .gif name that leads to /dev/zero, which never ends.
    std::filesystem::create_symlink("/dev/zero", zeroLink);
    const std::string huge = (dir / "huge.gif").string();
    {
        const Palette palette = {{255, 0, 51}, {0, 102, 255}};
        std::vector<uint8_t> bytes = writeGif(2, 1, palette, {0, 1});
        // A valid picture padded with ';' bytes to one past kMaxPictureFileBytes, so only the size
        // rules it out.
        bytes.resize(kMaxPictureFileBytes + 1, 0x3B);  // a valid picture, then padding
        ASSERT_TRUE(writeFile(huge, bytes));
    }
    // /dev/zero is tried both directly and through the link.
    for (const std::string& path : {fifo, zeroLink, std::string("/dev/zero"), huge}) {
        vtimage image;
        EXPECT_FALSE(loadImage(path, image, nullptr, 0, false)) << path;
    }
    std::filesystem::remove_all(dir);
}

TEST(LoadImage, APictureTooLargeForMemoryGivesAnEmptyImage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // 65535 by 65535 pixels with enough (flat) data behind them to pass the decoder's
    // size check: the output alone would take 12 GB. In a child process whose address
    // space is capped at 1 GB the loader must answer an empty image, not abort.
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0,
                                0,   0,   0,   255, 255, 255, ',', 0,    0,    0,    0,    0xFF, 0xFF,
                                0xFF, 0xFF, 0, 2};
    // 1100 sub-blocks of 255 zero bytes each, 280500 bytes of data in all.
    for (int block = 0; block < 1100; ++block) {
        gif.push_back(255);
        gif.insert(gif.end(), 255, 0);
    }
    gif.insert(gif.end(), {0, ';'});
    vtgifdecoder d;
    // 65535 * 65535 * 3 bytes, about 12.9e9, is what the output would take.
    ASSERT_EQ(d.open(gif.data(), gif.size()), size_t{65535} * 65535 * 3);

    // The address-space limit is set in a child so that the test process keeps its own memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1 << 30 bytes, 1 GiB, for both the soft and the hard limit.
        const rlimit limit{1u << 30, 1u << 30};
        // Exit codes: 0 for an empty image, 1 for any other result, 2 for an escaped exception and
        // 3 if the limit could not be set. _exit skips the atexit handlers the child shares with
        // the parent.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        try {
            vtimage image;
            const bool ok = loadImage("", image, gif.data(), gif.size(), true);
            ::_exit(ok && image.width == 0 && image.height == 0 && image.pixels.empty() ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal never reaches _exit, so WIFEXITED is false.
    ASSERT_TRUE(WIFEXITED(status)) << "the loader died with signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 2) << "the loader let an exception out";
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(LoadImage, FileAndMemoryGiveTheSameImage) {
    const std::vector<uint8_t> gif = readFile(fixture("im_interlaced_53x29.gif"));
    vtimage fromFile, fromMemory;
    ASSERT_TRUE(loadImage(fixture("im_interlaced_53x29.gif"), fromFile, nullptr, 0, false));
    // From memory the name is not used, so both loads must give the same pixels.
    ASSERT_TRUE(loadImage("ignored", fromMemory, gif.data(), gif.size(), true));
    EXPECT_EQ(fromFile.width, 53);
    EXPECT_EQ(fromFile.height, 29);
    EXPECT_EQ(fromFile.pixels, fromMemory.pixels);
    const auto oracle = giflibDecode(gif);
    ASSERT_TRUE(oracle);
    for (size_t i = 0; i < fromFile.pixels.size(); ++i) {
        // Each float channel must equal giflib's byte divided by 255 exactly; b is byte 0 and r is
        // byte 2 of each BGR triple.
        ASSERT_EQ(fromFile.pixels[i].b, oracle->bgr[i * 3] / 255.0f);
        ASSERT_EQ(fromFile.pixels[i].r, oracle->bgr[i * 3 + 2] / 255.0f);
    }
}

}  // namespace
