/*
 * Tests the screen object returned by getScreen(): its layout table and size before any window
 * exists, opening the titled 800x600 window and presenting frames, key events queued through SDL
 * reaching the engine at the next frame, the fonts, background and help picture that open() loads,
 * the fatal exits for a missing or wrongly sized background, and the destructor's log line. Each
 * test starts from a rig folder holding a copy of the default background as vantor.gif, which is
 * where open() looks for it. The screen is destroyed before the engine because the screen holds a
 * pointer to that engine.
 */
#include "looper/screen/vtgui.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "looper/assets/gifwriter.h"
#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"

namespace {

class Screen : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    // open() reads vantor.gif from the rig folder and exits unless it is exactly 800x600, so every
    // test except the one that replaces it needs this copy.
    std::filesystem::copy_file(DEFAULT_BACKGROUND, dir_ / "vantor.gif");
  }
  void TearDown() override {
    // The screen goes first: it keeps the engine pointer that getEngine() hands out, and the
    // engine must still exist while the screen is torn down.
    destroyScreen();
    destroyEngine();
    RigFolder::TearDown();
  }
};

// The key only sits in SDL's event queue; nothing reacts until the next frame() drains that queue.
void pushKey(SDL_Keycode sym) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.state = SDL_PRESSED;
  ev.key.keysym.sym = sym;
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

TEST_F(Screen, LayoutTableFollowsItsRules) {
  VTgui* s = getScreen();
  // getScreen() hands back the same object on each call rather than building a new one.
  EXPECT_EQ(getScreen(), s);
  EXPECT_EQ(s->engine, getEngine());
  const std::map<std::string, int> expected = {
      {"margin", 25},        {"spectrum_w", 365},   {"spectrum_h", 60},   {"scope_y", 23},
      {"spectrum_A_x", 25},  {"spectrum_A_y", 25},  {"spectrum_B_x", 412}, {"spectrum_B_y", 25},
      {"deck_A_x", 25},      {"deck_A_y", 47},      {"deck_B_x", 412},    {"deck_B_y", 47},
      {"lp_margin_x1", 25},  {"lp_margin_x2", 412}, {"lp_margin_y", 135}, {"lp_width", 365},
      {"lp_height", 34},
  };
  EXPECT_EQ(s->layout, expected);
  EXPECT_EQ(s->width, 800);
  EXPECT_EQ(s->height, 600);
  EXPECT_FALSE(s->quit);
  EXPECT_FALSE(s->helpVisible);
  EXPECT_FALSE(s->display);
}

TEST_F(Screen, OpensTheTitledWindowAndPresentsUntilEscape) {
  VTgui* s = getScreen();
  // Without a display, frame() leaves the redraw request for area 0 pending, so the first real
  // frame after open() still draws everything.
  s->frame();  // nothing before open
  EXPECT_TRUE(redrawRequested(0));
  s->open();
  ASSERT_TRUE(s->display && s->display->isOpen());
  EXPECT_EQ(s->display->title(), "Vantor - live loopsystem (F1 for help)");
  EXPECT_EQ(s->display->width(), 800);
  EXPECT_EQ(s->display->height(), 600);
  ASSERT_EQ(s->framebuffer.width(), 800);
  ASSERT_EQ(s->framebuffer.height(), 600);
  EXPECT_EQ(s->framebuffer.rowPitch(), 800);
  // A newly opened framebuffer starts black, down to the last pixel.
  EXPECT_EQ(s->framebuffer.at(799, 599), vtcolour(0, 0, 0));
  s->frame();
  EXPECT_FALSE(s->quit);
  EXPECT_FALSE(redrawRequested(0));  // the frame has used the requests
  // The window shows what the frame drew, pixel for pixel.
  for (int i = 0; i < 800 * 600; ++i)
    ASSERT_EQ(s->display->shownPixels()[i],
              fbwin::toArgb(reinterpret_cast<const fbwin::Pixel*>(s->framebuffer.data())[i]))
        << "pixel " << i;
  // Escape sets quit only when the following frame handles it.
  pushKey(SDLK_ESCAPE);
  s->frame();
  EXPECT_TRUE(s->quit);
}

TEST_F(Screen, KeysReachTheKeyEntryBetweenFrames) {
  VTgui* s = getScreen();
  s->open();
  // Clearing the flags first means the later redrawRequested(0) can only come from this frame's
  // key handling.
  clearRedrawFlags();
  // Both keys are queued before a single frame and are handled in order, so one frame both
  // switches deck 0 to 1 and shows the help.
  pushKey(SDLK_TAB);
  pushKey(SDLK_F1);
  s->frame();
  EXPECT_EQ(getEngine()->selected, 1);
  EXPECT_TRUE(s->helpVisible);
  EXPECT_TRUE(redrawRequested(0));  // requested during the frame's event handling
  pushKey(SDLK_F1);
  pushKey(SDLK_TAB);
  s->frame();
  EXPECT_FALSE(s->helpVisible);
  EXPECT_EQ(getEngine()->selected, 0);
}

TEST_F(Screen, OpenLoadsFontsBackgroundAndHelp) {
  VTgui* s = getScreen();
  s->open();
  ASSERT_EQ(s->fonts.size(), 2u);
  EXPECT_EQ(s->fonts[0].cell, 8);
  EXPECT_EQ(s->fonts[0].spacing, 0);
  EXPECT_FALSE(s->fonts[0].glyphs.empty());
  EXPECT_EQ(s->fonts[1].cell, 36);
  EXPECT_EQ(s->fonts[1].spacing, -20);
  EXPECT_FALSE(s->fonts[1].glyphs.empty());
  EXPECT_EQ(s->background.width, 800);
  EXPECT_EQ(s->background.height, 600);
  EXPECT_EQ(s->helpImage.width, 757);
  EXPECT_EQ(s->helpImage.height, 443);
}

// Each case must exit with code 1 and leave exactly one message-box line naming the fault: a
// missing file, a width one short, or a height one over.
TEST_F(Screen, MissingOrWrongSizedBackgroundIsFatal) {
  struct Case { int width, height; const char* box; };
  const Case cases[] = {
      {0, 0, "error\tcould not load/find background 'vantor.gif'"},
      {799, 600, "error\tfile 'vantor.gif' doesn't match 800x600 dimensions"},
      {800, 601, "error\tfile 'vantor.gif' doesn't match 800x600 dimensions"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "vantor.gif");
    // Removing the box log ensures the case only sees its own message.
    std::filesystem::remove(boxLog_);
    if (c.width > 0) {
      // Every pixel uses palette index 1, so only the picture's size differs from a valid
      // background.
      const std::vector<uint8_t> pixels(static_cast<size_t>(c.width) * c.height, 1);
      ASSERT_TRUE(::writeFile((dir_ / "vantor.gif").string(),
                            writeGif(c.width, c.height, {{0, 0, 0}, {9, 9, 9}}, pixels)));
    }
    // The body runs in a child process; if open() returned instead of exiting, _Exit(4) would fail
    // the code-1 check.
    EXPECT_EXIT(
        {
          getScreen()->open();
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(1), "");
    // The message box is written to the log file by the child, which is how the parent can still
    // read it after the child has exited.
    EXPECT_EQ(boxes(), (std::vector<std::string>{c.box}));
  }
}

TEST_F(Screen, DestructionLogs) {
  getScreen()->open();
  ::testing::internal::CaptureStdout();
  // Only the destructor's output is captured, so the expected text must be the whole of stdout.
  destroyScreen();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "VTgui::destruct!\n");
}

}  // namespace
