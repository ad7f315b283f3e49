/*
 * Tests the SDL-backed framebuffer window: how SDL key codes map to the kit's numeric codes, how
 * float pixels become ARGB words, and how update() presents a frame, delivers keys, closes and
 * toggles full screen. Fixture tests open a real 80×60 window on SDL's dummy video driver and
 * queue SDL events with SDL_PushEvent before calling update(). They then inspect the listener's
 * recorded keys, shownPixels() and the window surface itself. The partial-update tests compare
 * every pixel after each update with the whole frame converted by toArgb.
 */
#include "looper/platform/framewindow.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using fbwin::Display;
using fbwin::Key::Code;
namespace Key = fbwin::Key;

// Keeps each callback's keys in arrival order, so a test can compare whole sequences per kind of
// event.
struct Recorder : fbwin::Listener {
  std::vector<int> down, pressed, up;
  void onKeyDown(Display&, int key) override { down.push_back(key); }
  void onKeyPressed(Display&, int key) override { pressed.push_back(key); }
  void onKeyUp(Display&, int key) override { up.push_back(key); }
};

// Builds an SDL keyboard event and queues it; update() is what drains the queue. A failed
// ASSERT_EQ here ends only this helper, not the calling test.
void pushKey(Uint32 type, SDL_Keycode sym, Uint8 repeat = 0, Uint16 mod = KMOD_NONE) {
  SDL_Event ev{};
  ev.type = type;
  ev.key.type = type;
  ev.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  ev.key.repeat = repeat;
  ev.key.keysym.sym = sym;
  ev.key.keysym.mod = mod;
  ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
}

class FrameWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    // The dummy driver set just above lets the window open without a screen; the frame below
    // matches the 80×60 size, one Pixel per pixel, row by row.
    ASSERT_TRUE(display.open("test window", 80, 60)) << display.error();
    display.setListener(&rec);
    frame.assign(80 * 60, fbwin::Pixel{0, 0, 0, 0});
  }
  Display display;
  Recorder rec;
  std::vector<fbwin::Pixel> frame;
};

TEST(FrameWindowKeys, SdlKeysMapToTheKitCodes) {
  struct Case { SDL_Keycode sym; int code; };
  const Case cases[] = {
      {SDLK_a, Key::A}, {SDLK_z, Key::Z}, {SDLK_1, Key::One}, {SDLK_9, Key::Nine},
      {SDLK_0, Key::Zero}, {SDLK_KP_0, Key::NumPad0}, {SDLK_KP_9, Key::NumPad9},
      {SDLK_RETURN, 10}, {SDLK_KP_ENTER, 10}, {SDLK_INSERT, 155}, {SDLK_DELETE, 127},
      {SDLK_SEMICOLON, 59}, {SDLK_EQUALS, 61}, {SDLK_COMMA, 44}, {SDLK_MINUS, 108},
      {SDLK_PERIOD, 46}, {SDLK_SLASH, 47}, {SDLK_LEFTBRACKET, 91}, {SDLK_BACKSLASH, 92},
      {SDLK_RIGHTBRACKET, 93}, {SDLK_KP_MULTIPLY, 106}, {SDLK_KP_PLUS, 107},
      {SDLK_KP_MINUS, 109}, {SDLK_KP_PERIOD, 110}, {SDLK_KP_DIVIDE, 111}, {SDLK_F1, 112},
      {SDLK_F12, 123}, {SDLK_TAB, 9}, {SDLK_SPACE, 32}, {SDLK_UP, 38}, {SDLK_DOWN, 40},
      {SDLK_LEFT, 37}, {SDLK_RIGHT, 39}, {SDLK_ESCAPE, 27}, {SDLK_BACKSPACE, 8},
      {SDLK_LSHIFT, 16}, {SDLK_RCTRL, 17}, {SDLK_LALT, 18}, {SDLK_BACKQUOTE, 192},
      {SDLK_QUOTE, 222}, {SDLK_PAGEUP, 33}, {SDLK_HOME, 36}, {SDLK_NUMLOCKCLEAR, 144},
      {SDLK_F13, 0}, {SDLK_AUDIOPLAY, 0},
  };
  // Keys with no kit code, such as F13 or the play key, must come out as 0, and both Enter keys
  // must give the same code 10.
  for (const Case& c : cases)
    EXPECT_EQ(fbwin::keyCodeFromSdl(c.sym), c.code) << SDL_GetKeyName(c.sym);
}

TEST(FrameWindowPixels, ComponentsAreClampedAndTheFirstIgnored) {
  struct Case { fbwin::Pixel p; std::uint32_t argb; };
  // The first component is ignored; the second is blue, the third green and the fourth red, each
  // clamped to 0..1 and scaled to 255, with alpha always 0xFF. So 0.5 becomes 0x80 and 0.2 becomes
  // 51, 0x33.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0xFF000000u},
      {{9, 1, 1, 1}, 0xFFFFFFFFu},
      {{0, 1, 0.5f, 0}, 0xFF0080FFu},   // blue full, green half, red none
      {{0, -0.3f, 2.0f, 0.2f}, 0xFF33FF00u},
      {{0, 0, 0, 1}, 0xFFFF0000u},
  };
  for (const Case& c : cases) EXPECT_EQ(fbwin::toArgb(c.p), c.argb);
}

TEST_F(FrameWindowTest, PresentsTheFrameAndReportsSize) {
  EXPECT_EQ(display.width(), 80);
  EXPECT_EQ(display.height(), 60);
  EXPECT_EQ(display.title(), "test window");
  // Index 80*59+79 = 4799 is the bottom-right pixel, so the two corners check the row-major
  // layout.
  frame[0] = {0, 1, 0, 0};
  frame[80 * 59 + 79] = {0, 0, 0, 1};
  ASSERT_TRUE(display.update(frame.data()));
  EXPECT_EQ(display.shownPixels()[0], 0xFF0000FFu);
  EXPECT_EQ(display.shownPixels()[80 * 59 + 79], 0xFFFF0000u);
  EXPECT_TRUE(display.isOpen());
}

TEST_F(FrameWindowTest, KeyDownOncePerPressAndPressedForRepeats) {
  pushKey(SDL_KEYDOWN, SDLK_UP);
  // A repeat flag of 1 marks auto-repeat: the test expects it to produce onKeyPressed but no
  // further onKeyDown.
  pushKey(SDL_KEYDOWN, SDLK_UP, 1);
  pushKey(SDL_KEYDOWN, SDLK_UP, 1);
  pushKey(SDL_KEYUP, SDLK_UP);
  pushKey(SDL_KEYDOWN, SDLK_KP_MINUS);
  ASSERT_TRUE(display.update(frame.data()));
  EXPECT_EQ(rec.down, (std::vector<int>{Key::Up, Key::Subtract}));
  EXPECT_EQ(rec.pressed, (std::vector<int>{Key::Up, Key::Up, Key::Up, Key::Subtract}));
  EXPECT_EQ(rec.up, (std::vector<int>{Key::Up}));
}

TEST_F(FrameWindowTest, EscapeReachesTheListenerThenCloses) {
  pushKey(SDL_KEYDOWN, SDLK_ESCAPE);
  // Escape is still delivered as a key down, then update() returns false, and later updates keep
  // returning false.
  EXPECT_FALSE(display.update(frame.data()));
  EXPECT_FALSE(display.isOpen());
  EXPECT_EQ(rec.down, (std::vector<int>{Key::Escape}));
  EXPECT_FALSE(display.update(frame.data()));
}

TEST_F(FrameWindowTest, CloseButtonCloses) {
  SDL_Event ev{};
  ev.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
  EXPECT_FALSE(display.update(frame.data()));
  EXPECT_FALSE(display.isOpen());
  EXPECT_TRUE(rec.down.empty());
}

// Either Alt with Return toggles full screen on the key down; neither that down nor the matching
// up reaches the listener.
TEST_F(FrameWindowTest, AltEnterTogglesFullScreenAndIsNotDelivered) {
  pushKey(SDL_KEYDOWN, SDLK_RETURN, 0, KMOD_LALT);
  pushKey(SDL_KEYUP, SDLK_RETURN, 0, KMOD_LALT);
  ASSERT_TRUE(display.update(frame.data()));
  EXPECT_TRUE(display.fullscreen());
  pushKey(SDL_KEYDOWN, SDLK_RETURN, 0, KMOD_RALT);
  ASSERT_TRUE(display.update(frame.data()));
  EXPECT_FALSE(display.fullscreen());
  EXPECT_TRUE(rec.down.empty());
  EXPECT_TRUE(rec.up.empty());
  pushKey(SDL_KEYDOWN, SDLK_RETURN);  // without Alt it is an ordinary key
  ASSERT_TRUE(display.update(frame.data()));
  EXPECT_EQ(rec.down, (std::vector<int>{Key::Enter}));
  EXPECT_FALSE(display.fullscreen());
}

// The window of this process (the tests open one at a time).
SDL_Window* theWindow() {
  // SDL window IDs start at 1; the first of IDs 1 to 63 that names a window is taken.
  for (Uint32 id = 1; id < 64; ++id)
    if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
  return nullptr;
}

// The window surface's pixel at (x, y), as a 0xRRGGBB word.
std::uint32_t onScreen(int x, int y) {
  SDL_Surface* s = SDL_GetWindowSurface(theWindow());
  // Assumes 4-byte pixels: pitch is in bytes, so pitch/4 is the row length in pixels. The mask
  // drops the top byte so the result compares with toArgb & 0xFFFFFF.
  return static_cast<const std::uint32_t*>(s->pixels)[y * (s->pitch / 4) + x] & 0xFFFFFFu;
}

TEST_F(FrameWindowTest, UpdatesOfChangedRowsShowWhatAWholeUpdateShows) {
  // Frames that change a few rectangles, each update told the columns of each row
  // that changed (and sometimes columns that were drawn again unchanged): the image
  // shown must equal the whole frame converted, pixel for pixel, every time.
  std::mt19937 random(4);
  std::vector<fbwin::RowSpan> rows(60);
  // Values from -0.3 to 1.3 reach past both ends of 0..1, so clamping is exercised in the partial
  // updates too.
  auto value = [&] { return std::uniform_real_distribution<float>(-0.3f, 1.3f)(random); };
  ASSERT_TRUE(display.update(frame.data(), rows.data()));
  for (int round = 0; round < 400; ++round) {
    std::fill(rows.begin(), rows.end(), fbwin::RowSpan{});
    const int rects = static_cast<int>(random() % 4);
    for (int r = 0; r < rects; ++r) {
      const int x = static_cast<int>(random() % 80), y = static_cast<int>(random() % 60);
      // w runs from 1 to 80-x, so x+w never passes 80; x=70 allows w from 1 to 10. h is bounded
      // the same way by y.
      const int w = 1 + static_cast<int>(random() % (80 - x)), h = 1 + static_cast<int>(random() % (60 - y));
      const bool same = random() % 4 == 0;  // drawn again as it was
      const fbwin::Pixel ink{value(), value(), value(), value()};
      for (int j = y; j < y + h; ++j) {
        for (int i = x; i < x + w; ++i)
          if (!same) frame[j * 80 + i] = ink;
        fbwin::RowSpan& s = rows[j];
        // A row touched twice gets one span covering both, columns between included: {10,20} then
        // x=30, w=5 gives {10,35}. An empty span (begin not below end) is simply replaced.
        s = s.begin < s.end ? fbwin::RowSpan{std::min(s.begin, x), std::max(s.end, x + w)}
                            : fbwin::RowSpan{x, x + w};
      }
    }
    ASSERT_TRUE(display.update(frame.data(), rows.data()));
    // Both the display's own copy and the window surface must match after every round.
    for (int i = 0; i < 80 * 60; ++i) {
      ASSERT_EQ(display.shownPixels()[i], fbwin::toArgb(frame[i])) << "round " << round << ", pixel " << i;
      ASSERT_EQ(onScreen(i % 80, i / 80), fbwin::toArgb(frame[i]) & 0xFFFFFFu) << "round " << round << ", pixel " << i;
    }
  }
}

TEST_F(FrameWindowTest, OnlyWhatDiffersReachesTheWindowUntilItIsExposed) {
  // Every row claims all 80 columns changed, so what reaches the window depends on what the
  // display finds actually different.
  std::vector<fbwin::RowSpan> rows(60, fbwin::RowSpan{0, 80});
  frame.assign(80 * 60, fbwin::Pixel{0, 0.5f, 0.5f, 0.5f});
  // The first updates also handle the window's own first events (shown, exposed).
  ASSERT_TRUE(display.update(frame.data(), rows.data()));
  ASSERT_TRUE(display.update(frame.data(), rows.data()));
  // 0.5 in each colour gives 0x80, so mid grey reads 0x808080.
  ASSERT_EQ(onScreen(10, 10), 0x808080u);
  // Mark the window's own image: an update that changes nothing leaves it alone, one
  // that changes a pixel puts just the changed part there.
  SDL_Surface* screen = SDL_GetWindowSurface(theWindow());
  // The marker is drawn directly on the window surface; it survives only if unchanged pixels are
  // not copied again.
  SDL_FillRect(screen, nullptr, 0x123456u);
  ASSERT_TRUE(display.update(frame.data(), rows.data()));
  EXPECT_EQ(onScreen(10, 10), 0x123456u);
  frame[20 * 80 + 30] = {0, 1, 1, 1};
  ASSERT_TRUE(display.update(frame.data(), rows.data()));
  EXPECT_EQ(onScreen(30, 20), 0xFFFFFFu);
  EXPECT_EQ(onScreen(10, 10), 0x123456u);
  // Exposed (its content lost): the next update gives the whole image again.
  SDL_Event ev{};
  ev.type = SDL_WINDOWEVENT;
  ev.window.event = SDL_WINDOWEVENT_EXPOSED;
  ev.window.windowID = SDL_GetWindowID(theWindow());
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
  // This update handles the queued event; the following one must redraw everything, covering the
  // marker at (10,10).
  ASSERT_TRUE(display.update(frame.data(), rows.data()));  // handles the event
  ASSERT_TRUE(display.update(frame.data(), rows.data()));
  EXPECT_EQ(onScreen(10, 10), 0x808080u);
  EXPECT_EQ(onScreen(30, 20), 0xFFFFFFu);
}

}  // namespace
