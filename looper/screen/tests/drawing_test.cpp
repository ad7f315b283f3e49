// The drawing operations: fill with its carried amount, the integer line walk, frames,
// keyed image copies, and clipping at every edge.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "looper/screen/drawing.h"

namespace {

using Point = std::pair<int, int>;

const vtpixel kInk = vtcolour(0.25f, 0.5f, 0.75f);

// The points that differ from the zero pixel.
std::set<Point> inked(const vtframebuffer& fb) {
    std::set<Point> out;
    for (int y = 0; y < fb.height(); ++y)
        for (int x = 0; x < fb.width(); ++x)
            if (!(fb.at(x, y) == vtpixel{})) out.insert({x, y});
    return out;
}

TEST(Colours, HaveTheirValues) {
    EXPECT_EQ(vtcolours::black, vtcolour(0, 0, 0));
    EXPECT_EQ(vtcolours::fade, vtcolour(-0.1f, -0.1f, -0.1f));
    EXPECT_EQ(vtcolours::shade, vtcolour(-0.3f, -0.3f, -0.3f));
    EXPECT_EQ(vtcolours::grey, vtcolour(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(vtcolours::dim, vtcolour(0.2f, 0.2f, 0.2f));
    const vtpixel green = vtcolours::green;
    EXPECT_EQ(green.b, 0.5f);
    EXPECT_EQ(green.g, 1.0f);
    EXPECT_EQ(green.r, 0.5f);
}

TEST(Framebuffer, StartsBlackAt800By600) {
    vtframebuffer fb;
    EXPECT_EQ(fb.width(), 800);
    EXPECT_EQ(fb.height(), 600);
    EXPECT_EQ(fb.rowPitch(), 800);
    EXPECT_TRUE(inked(fb).empty());
}

// ---------------------------------------------------------------------------------
// fill

TEST(Fill, SetCoversExactlyTheRectangle) {
    vtframebuffer fb(20, 10);
    fb.fill(3, 2, 5, 4, kInk, false);
    std::set<Point> expected;
    for (int y = 2; y < 6; ++y)
        for (int x = 3; x < 8; ++x) expected.insert({x, y});
    EXPECT_EQ(inked(fb), expected);
    EXPECT_EQ(fb.at(3, 2), kInk);
}

TEST(Fill, AddDarkensUntilTheFirstPixelTooDarkThenCarriesThatAmount) {
    // One row: 0.8, 0.8, 0.1 (darker than 0.3), 0.8, 0.0, 0.8.
    vtframebuffer fb(6, 1);
    const float start[6] = {0.8f, 0.8f, 0.1f, 0.8f, 0.0f, 0.8f};
    for (int x = 0; x < 6; ++x) fb.at(x, 0) = vtcolour(start[x], start[x], start[x]);
    fb.fill(0, 0, 6, 1, vtcolours::shade, true);
    // -0.3 until the 0.1 pixel cuts the amount to -0.1; the black pixel then cuts it
    // to 0, and nothing after it changes.
    const float expected[6] = {0.8f - 0.3f, 0.8f - 0.3f, 0.0f, 0.8f - 0.1f, 0.0f, 0.8f};
    for (int x = 0; x < 6; ++x) {
        EXPECT_FLOAT_EQ(fb.at(x, 0).b, expected[x]) << x;
        EXPECT_FLOAT_EQ(fb.at(x, 0).r, expected[x]) << x;
    }
}

TEST(Fill, CarriedAmountRunsOnIntoTheNextRows) {
    // A black pixel in the first row leaves the rest of a darkening fill unchanged.
    vtframebuffer fb(4, 3);
    fb.fill(0, 0, 4, 3, vtcolour(0.6f, 0.6f, 0.6f), false);
    fb.at(1, 0) = vtcolours::black;
    fb.fill(0, 0, 4, 3, vtcolours::shade, true);
    EXPECT_FLOAT_EQ(fb.at(0, 0).g, 0.3f);
    for (int y = 0; y < 3; ++y)
        for (int x = (y == 0 ? 2 : 0); x < 4; ++x) EXPECT_FLOAT_EQ(fb.at(x, y).g, 0.6f) << x << "," << y;
}

TEST(Fill, AddBrighteningStopsAtOneAndChannelsCarrySeparately) {
    vtframebuffer fb(3, 1);
    fb.at(0, 0) = vtcolour(0.2f, 0.9f, 0.5f);
    fb.at(1, 0) = vtcolour(0.2f, 0.2f, 0.5f);
    fb.at(2, 0) = vtcolour(0.2f, 0.2f, 0.5f);
    fb.fill(0, 0, 3, 1, vtcolour(0.5f, 0.5f, 0.5f), true);
    // Blue and red never hit a limit; green's amount is cut to 0.1 by the first pixel.
    EXPECT_FLOAT_EQ(fb.at(0, 0).g, 1.0f);
    EXPECT_FLOAT_EQ(fb.at(1, 0).g, 0.3f);
    EXPECT_FLOAT_EQ(fb.at(2, 0).g, 0.3f);
    for (int x = 0; x < 3; ++x) {
        EXPECT_FLOAT_EQ(fb.at(x, 0).b, 0.7f);
        EXPECT_FLOAT_EQ(fb.at(x, 0).r, 1.0f);
    }
}

TEST(Fill, LeavesTheUnreadComponentAloneWhenAdding) {
    vtframebuffer fb(1, 1);
    fb.at(0, 0) = vtpixel{0.7f, 0.5f, 0.5f, 0.5f};
    fb.fill(0, 0, 1, 1, vtcolours::fade, true);
    EXPECT_EQ(fb.at(0, 0).a, 0.7f);
}

TEST(Fill, IsClippedAtEveryEdge) {
    struct Case {
        const char* name;
        int x, y, w, h;
        int count;  // pixels inside 10 by 8
    };
    const Case cases[] = {
        {"left", -3, 2, 5, 2, 4},   {"right", 8, 2, 5, 2, 4},  {"top", 2, -2, 3, 4, 6},
        {"bottom", 2, 6, 3, 5, 6},  {"all round", -5, -5, 30, 30, 80},
        {"outside", 20, 20, 3, 3, 0}, {"negative size", 5, 5, -2, 3, 0},
    };
    for (const Case& c : cases) {
        vtframebuffer fb(10, 8);
        fb.fill(c.x, c.y, c.w, c.h, kInk, false);
        EXPECT_EQ(static_cast<int>(inked(fb).size()), c.count) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// line

TEST(Line, WalksMaxOfTheDistancesFirstPointSetEndPointNot) {
    struct Case {
        int x1, y1, x2, y2;
        std::vector<Point> points;  // in walking order
    };
    const Case cases[] = {
        {2, 2, 2, 2, {}},
        {1, 1, 5, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {5, 1, 1, 1, {{5, 1}, {4, 1}, {3, 1}, {2, 1}}},
        {3, 0, 3, 3, {{3, 0}, {3, 1}, {3, 2}}},
        {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},
        {3, 3, 0, 0, {{3, 3}, {2, 2}, {1, 1}}},
        // error starts at 5/2 = 2; +2 per step; steps diagonally when it reaches 5.
        {0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
        {0, 0, 2, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}}},
        {5, 4, 0, 2, {{5, 4}, {4, 4}, {3, 3}, {2, 3}, {1, 2}}},
    };
    for (const Case& c : cases) {
        vtframebuffer fb(8, 8);
        fb.line(c.x1, c.y1, c.x2, c.y2, kInk);
        EXPECT_EQ(inked(fb), std::set<Point>(c.points.begin(), c.points.end()))
            << "(" << c.x1 << "," << c.y1 << ")->(" << c.x2 << "," << c.y2 << ")";
    }
}

TEST(Line, PixelCountIsTheLongerDistance) {
    for (const auto& [dx, dy] : std::vector<Point>{{37, 11}, {11, 37}, {-20, 7}, {13, -13}, {0, -9}}) {
        vtframebuffer fb(100, 100);
        fb.line(50, 50, 50 + dx, 50 + dy, kInk);
        EXPECT_EQ(static_cast<int>(inked(fb).size()), std::max(std::abs(dx), std::abs(dy))) << dx << "," << dy;
        EXPECT_FALSE(fb.at(50 + dx, 50 + dy) == kInk);
        EXPECT_EQ(fb.at(50, 50), kInk);
    }
}

TEST(Line, IsClippedButKeepsItsCourse) {
    // A line that starts outside: only the pixels of its walk inside are set.
    vtframebuffer fb(10, 10);
    fb.line(-5, 5, 15, 5, kInk);
    std::set<Point> expected;
    for (int x = 0; x < 10; ++x) expected.insert({x, 5});
    EXPECT_EQ(inked(fb), expected);
    vtframebuffer diag(10, 10);
    diag.line(-3, -3, 20, 20, kInk);
    std::set<Point> d;
    for (int i = 0; i < 10; ++i) d.insert({i, i});
    EXPECT_EQ(inked(diag), d);
    vtframebuffer outside(10, 10);
    outside.line(12, -1, 30, -20, kInk);
    EXPECT_TRUE(inked(outside).empty());
}

// ---------------------------------------------------------------------------------
// frame

TEST(Frame, FourLinesSetEachBorderPixelOnce) {
    // Each side leaves out its end point, which the next side starts with: the four
    // sides share no pixel and together make the whole border.
    const int x1 = 2, y1 = 3, x2 = 9, y2 = 7;
    const int sides[4][4] = {{x1, y1, x2, y1}, {x2, y1, x2, y2}, {x2, y2, x1, y2}, {x1, y2, x1, y1}};
    std::set<Point> all;
    size_t total = 0;
    for (const auto& s : sides) {
        vtframebuffer one(12, 12);
        one.line(s[0], s[1], s[2], s[3], kInk);
        const std::set<Point> p = inked(one);
        total += p.size();
        all.insert(p.begin(), p.end());
    }
    EXPECT_EQ(total, all.size());
    vtframebuffer fb(12, 12);
    fb.frame(x1, y1, x2, y2, kInk);
    std::set<Point> border;
    for (int x = x1; x <= x2; ++x) border.insert({x, y1}), border.insert({x, y2});
    for (int y = y1; y <= y2; ++y) border.insert({x1, y}), border.insert({x2, y});
    EXPECT_EQ(inked(fb), border);
    EXPECT_EQ(all, border);
}

TEST(Frame, AtTheFramebufferEdgeDrawsOnlyWhatIsInside) {
    // The screen frames its areas out to x + w; at the right and bottom edges that
    // column and row lie outside.
    vtframebuffer fb(10, 6);
    fb.frame(4, 2, 10, 6, kInk);
    std::set<Point> expected;
    for (int x = 4; x < 10; ++x) expected.insert({x, 2});
    for (int y = 2; y < 6; ++y) expected.insert({4, y});
    EXPECT_EQ(inked(fb), expected);
}

// ---------------------------------------------------------------------------------
// copy image

vtimage pattern(int w, int h) {
    vtimage image;
    image.width = w;
    image.height = h;
    for (int i = 0; i < w * h; ++i) image.pixels.push_back(vtcolour(0.01f * (i + 1), 0.5f, 0.0f));
    return image;
}

TEST(CopyImage, CopiesRowByRowToItsPosition) {
    const vtimage image = pattern(3, 2);
    vtframebuffer fb(8, 8);
    fb.copyImage(image, 4, 5, -1);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(fb.at(4 + i, 5 + j), image.pixels[j * 3 + i]);
    EXPECT_EQ(inked(fb).size(), 6u);
}

TEST(CopyImage, PixelsWithTheKeysSumAreTransparent) {
    // Key index 0: black. Another colour with the same sum (0.2 + 0.1 + 0) is left out too.
    vtimage image;
    image.width = 4;
    image.height = 1;
    image.pixels = {vtcolour(0, 0, 0), vtcolour(1, 0, 0), vtcolour(0, 0, 0), vtcolour(0, 0.5f, 0)};
    vtframebuffer fb(4, 1);
    fb.fill(0, 0, 4, 1, kInk, false);
    fb.copyImage(image, 0, 0, 0);
    EXPECT_EQ(fb.at(0, 0), kInk);
    EXPECT_EQ(fb.at(1, 0), vtcolour(1, 0, 0));
    EXPECT_EQ(fb.at(2, 0), kInk);
    EXPECT_EQ(fb.at(3, 0), vtcolour(0, 0.5f, 0));

    vtimage same = image;
    same.pixels[1] = vtcolour(0.2f, 0.1f, 0.0f);
    same.pixels[0] = vtcolour(0.1f, 0.2f, 0.0f);
    vtframebuffer keyed(4, 1);
    keyed.copyImage(same, 0, 0, 0);
    EXPECT_TRUE(keyed.at(0, 0) == vtpixel{});
    EXPECT_TRUE(keyed.at(1, 0) == vtpixel{});
    EXPECT_EQ(keyed.at(2, 0), vtcolour(0, 0, 0));
    // Key index -1 copies everything, the key colour included.
    vtframebuffer all(4, 1);
    all.fill(0, 0, 4, 1, kInk, false);
    all.copyImage(image, 0, 0, -1);
    EXPECT_EQ(all.at(0, 0), vtcolour(0, 0, 0));
}

TEST(CopyImage, IsClippedAtEveryEdge) {
    const vtimage image = pattern(4, 3);
    struct Case {
        const char* name;
        int x, y;
        int count;
    };
    const Case cases[] = {
        {"inside", 2, 2, 12}, {"left", -2, 1, 6},     {"right", 8, 1, 6},      {"top", 1, -1, 8},
        {"bottom", 1, 6, 8},  {"corner", -3, -2, 1}, {"far corner", 9, 7, 1}, {"outside", 10, 0, 0},
        {"far outside", -1000000, 2000000000, 0},
    };
    for (const Case& c : cases) {
        vtframebuffer fb(10, 8);
        fb.copyImage(image, c.x, c.y, -1);
        EXPECT_EQ(static_cast<int>(inked(fb).size()), c.count) << c.name;
        for (const Point& p : inked(fb))
            EXPECT_EQ(fb.at(p.first, p.second), image.pixels[(p.second - c.y) * 4 + (p.first - c.x)]) << c.name;
    }
}

TEST(CopyImage, RowsAdvanceByTheReportedPitch) {
    // With a pitch wider than the width, rows are that far apart in memory, and the
    // last rows that no longer fit in the storage are not written.
    vtframebuffer fb(4, 3);
    fb.setRowPitch(5);
    EXPECT_EQ(fb.rowPitch(), 5);
    const vtimage image = pattern(4, 3);
    fb.copyImage(image, 0, 0, -1);
    EXPECT_EQ(fb.data()[0], image.pixels[0]);
    EXPECT_EQ(fb.data()[5], image.pixels[4]);
    EXPECT_EQ(fb.data()[10], image.pixels[8]);
    EXPECT_EQ(fb.data()[11], image.pixels[9]);
    EXPECT_FALSE(fb.contains(2, 2));  // 2 * 5 + 2 lies beyond the 12 pixels
    fb.setRowPitch(0);
    EXPECT_EQ(fb.rowPitch(), 4);
}

// The fill as a plain walk, pixel by pixel with a bounds check each: what the fill must
// give, bit for bit, however it goes about it.
void referenceFill(std::vector<vtpixel>& px, int width, int height, int x, int y, int w, int h,
                   const vtpixel& colour, bool add) {
    auto carried = [](float& value, float& amount) {
        if (value + amount < 0.0f)
            amount = -value;
        else if (value + amount > 1.0f)
            amount = 1.0f - value;
        value += amount;
    };
    float b = colour.b, g = colour.g, r = colour.r;
    for (long row = y; row < static_cast<long>(y) + h; ++row)
        for (long col = x; col < static_cast<long>(x) + w; ++col) {
            if (row < 0 || col < 0 || row >= height || col >= width) continue;
            vtpixel& p = px[static_cast<size_t>(row) * width + col];
            if (!add) {
                p = colour;
                continue;
            }
            carried(p.b, b);
            carried(p.g, g);
            carried(p.r, r);
        }
}

// Pixel values a frame may hold, the unusual ones included.
float someValue(std::mt19937& random) {
    static const float unusual[] = {0.0f, -0.0f, 1.0f, -0.5f, 1.5f, 0.05f,
                                    std::numeric_limits<float>::quiet_NaN()};
    std::uniform_int_distribution<int> kind(0, 9);
    const int k = kind(random);
    if (k < 7) return unusual[k];
    return std::uniform_real_distribution<float>(-0.2f, 1.2f)(random);
}

TEST(Fill, MatchesThePlainWalkBitForBit) {
    // Darkening and brightening fills over frames that are mostly black (where the
    // amount runs out early), mostly mid grey, or any values at all, in rectangles
    // inside, across and outside the edges.
    const vtpixel colours[] = {vtcolours::fade, vtcolours::shade, vtcolour(0.3f, -0.2f, 0.0f),
                               vtcolour(0.0f, 0.0f, 0.0f), vtcolours::green};
    std::mt19937 random(3);
    const int width = 37, height = 23;
    for (int round = 0; round < 3000; ++round) {
        vtframebuffer fb(width, height);
        std::vector<vtpixel> expected(static_cast<size_t>(width) * height);
        const int mix = round % 3;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                vtpixel v;
                if (mix == 0)
                    v = random() % 8 ? vtcolour(0, 0, 0) : vtcolour(someValue(random), someValue(random), someValue(random));
                else if (mix == 1)
                    v = random() % 16 ? vtcolour(0.5f, 0.5f, 0.5f) : vtcolour(0, 0, 0);
                else
                    v = vtcolour(someValue(random), someValue(random), someValue(random));
                v.a = someValue(random);
                fb.at(x, y) = v;
                expected[static_cast<size_t>(y) * width + x] = v;
            }
        // Many fills on one frame, narrow ones among them: what a fill learnt about a
        // region must not outlive a later fill that writes there.
        std::uniform_int_distribution<int> pos(-10, 45), size(-3, 50), narrow(1, 3);
        for (int op = 0; op < 12; ++op) {
            const int x = pos(random), y = pos(random);
            const int w = op % 3 == 1 ? narrow(random) : size(random), h = size(random);
            const vtpixel& c = colours[random() % std::size(colours)];
            const bool add = random() % 4 != 0;
            fb.fill(x, y, w, h, c, add);
            referenceFill(expected, width, height, x, y, w, h, c, add);
            ASSERT_EQ(std::memcmp(fb.data(), expected.data(), expected.size() * sizeof(vtpixel)), 0)
                << "round " << round << " op " << op << ": fill(" << x << ", " << y << ", " << w << ", "
                << h << ", " << c.b << ", " << add << ")";
        }
    }
}

TEST(Fill, AnAmountRunOutStillMeetsAPixelSetOutsideTheRangeSince) {
    // A darkening fill that has run out (amount 0) passes over pixels inside 0..1, and
    // remembers where it found them; a pixel set below 0 there afterwards must still
    // take the exact step: it becomes 0 and the amount it leaves brightens the rest.
    struct Case { int x, w; };
    const Case cases[] = {{4, 1}, {0, 1}, {9, 1}, {3, 2}, {0, 10}};
    for (const Case& c : cases) {
        vtframebuffer fb(10, 2);
        fb.fill(0, 0, 10, 2, vtcolours::fade, true);  // all black: runs out at once
        fb.fill(c.x, 0, c.w, 1, vtcolours::shade, false);
        fb.fill(0, 0, 10, 2, vtcolours::fade, true);
        EXPECT_EQ(fb.at(c.x, 0).b, 0.0f) << c.x;
        const int after = c.x + 1;
        if (after < 10) {
            EXPECT_FLOAT_EQ(fb.at(after, 0).b, c.w == 1 ? 0.3f : 0.0f) << c.x;
        }
        EXPECT_FLOAT_EQ(fb.at(0, 1).b, 0.3f) << c.x;  // the amount runs on into the next row
    }
}

// The spans of changed rows let a window show only what changed: every pixel whose
// bits differ from the last clearChanges() must lie inside its row's span.
TEST(Changes, EveryChangedPixelLiesInsideItsRowsSpan) {
    vtimage image;
    image.width = 9;
    image.height = 7;
    std::mt19937 random(9);
    for (int i = 0; i < 63; ++i)
        image.pixels.push_back(i % 3 ? vtcolour(0, 0, 0) : vtcolour(0.1f * (i % 10), 0.5f, 1.0f));
    const int width = 40, height = 30;
    vtframebuffer fb(width, height);
    for (int round = 0; round < 2000; ++round) {
        const std::vector<vtpixel> before(fb.data(), fb.data() + static_cast<size_t>(width) * height);
        fb.clearChanges();
        EXPECT_FALSE(fb.anyChanged());
        std::uniform_int_distribution<int> pos(-12, 45), size(-2, 30);
        const int x = pos(random), y = pos(random), x2 = pos(random), y2 = pos(random);
        const vtpixel ink = vtcolour(someValue(random), someValue(random), someValue(random));
        switch (round % 6) {
            case 0: fb.fill(x, y, size(random), size(random), ink, false); break;
            case 1: fb.fill(x, y, size(random), size(random), vtcolours::fade, true); break;
            case 2: fb.line(x, y, x2, y2, ink); break;
            case 3: fb.frame(x, y, x2, y2, ink); break;
            case 4: fb.copyImage(image, x, y, -1); break;
            case 5: fb.copyImage(image, x, y, 1); break;
        }
        int changedPixels = 0;
        for (int row = 0; row < height; ++row) {
            const vtrowspan s = fb.changedRows()[row];
            for (int col = 0; col < width; ++col) {
                const size_t i = static_cast<size_t>(row) * width + col;
                if (std::memcmp(&before[i], &fb.data()[i], sizeof(vtpixel)) == 0) continue;
                ++changedPixels;
                ASSERT_TRUE(col >= s.begin && col < s.end)
                    << "round " << round << ": (" << col << ", " << row << ") changed outside [" << s.begin
                    << ", " << s.end << ")";
            }
        }
        if (changedPixels > 0) {
            EXPECT_TRUE(fb.anyChanged()) << round;
        }
    }
}

TEST(Changes, ANewFrameAndWritableAccessCountAsChanged) {
    vtframebuffer fb(6, 4);
    ASSERT_TRUE(fb.anyChanged());
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(fb.changedRows()[y].begin, 0) << y;
        EXPECT_EQ(fb.changedRows()[y].end, 6) << y;
    }
    fb.clearChanges();
    fb.at(3, 2) = vtcolours::grey;
    EXPECT_EQ(fb.changedRows()[2].begin, 3);
    EXPECT_EQ(fb.changedRows()[2].end, 4);
    EXPECT_GE(fb.changedRows()[1].begin, fb.changedRows()[1].end);
    // Setting a pixel to the value it has is no change; a fill that adds nothing to
    // pixels inside 0..1 is none either.
    fb.clearChanges();
    fb.line(3, 2, 4, 2, vtcolours::grey);
    fb.fill(0, 0, 6, 2, vtcolours::black, true);
    EXPECT_FALSE(fb.anyChanged());
    static_cast<void>(fb.data());
    EXPECT_TRUE(fb.anyChanged());
    EXPECT_EQ(fb.changedRows()[3].end, 6);
}

TEST(Backdrop, PuttingBackWhatWasDrawnEqualsAWholeCopy) {
    // Two frames given the same drawing: one puts its backdrop back with copyBackdrop,
    // the other copies the picture whole every time; they must stay equal bit for bit,
    // also when the picture changes in place (with forgetBackdrop) or another one is
    // used.
    const int width = 31, height = 19;
    std::mt19937 random(21);
    vtimage pictures[2];
    for (vtimage& p : pictures) {
        p.width = width;
        p.height = height;
        for (int i = 0; i < width * height; ++i)
            p.pixels.push_back(vtcolour(someValue(random), someValue(random), someValue(random)));
    }
    vtimage glyph;
    glyph.width = 5;
    glyph.height = 4;
    for (int i = 0; i < 20; ++i) glyph.pixels.push_back(i % 3 ? vtcolour(0, 0, 0) : vtcolour(0.9f, 0.1f, 0.4f));
    vtframebuffer lighter(width, height), whole(width, height);
    int picture = 0;
    for (int round = 0; round < 3000; ++round) {
        std::uniform_int_distribution<int> pos(-8, 35), size(-2, 25);
        const int x = pos(random), y = pos(random), x2 = pos(random), y2 = pos(random);
        const int w = size(random), h = size(random);
        const vtpixel ink = vtcolour(someValue(random), someValue(random), someValue(random));
        const int op = static_cast<int>(random() % 10);
        for (vtframebuffer* fb : {&lighter, &whole}) {
            switch (op) {
                case 0: fb->fill(x, y, w, h, ink, false); break;
                case 1: fb->fill(x, y, w, h, vtcolours::shade, true); break;
                case 2: fb->line(x, y, x2, y2, ink); break;
                case 3: fb->frame(x, y, x2, y2, ink); break;
                case 4: fb->copyImage(glyph, x, y, 1); break;
                case 5:
                    if (x >= 0 && x < width && y >= 0 && y < height) fb->at(x, y) = ink;
                    break;
                case 6: fb->data()[static_cast<size_t>(std::abs(x * y)) % (width * height)] = ink; break;
                default: break;
            }
        }
        if (op == 7) {  // the picture changes in place
            pictures[picture].pixels[static_cast<size_t>(std::abs(x2 * y2)) % (width * height)] = ink;
            lighter.forgetBackdrop();
        }
        if (op == 8) picture = 1 - picture;  // another picture
        if (round % 3 == 0 || op == 9) {
            lighter.copyBackdrop(pictures[picture]);
            whole.copyImage(pictures[picture], 0, 0, -1);
            // Read through const references: writable access would count as drawing.
            const vtframebuffer &l = lighter, &wh = whole;
            ASSERT_EQ(std::memcmp(l.data(), wh.data(), sizeof(vtpixel) * width * height), 0)
                << "round " << round << " after op " << op;
        }
    }
}

}  // namespace
