#include "looper/screen/vtgui.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"

namespace {

class Screen : public RigFolder {
 protected:
  void TearDown() override {
    destroyScreen();
    destroyEngine();
    RigFolder::TearDown();
  }
};

void pushKey(SDL_Keycode sym) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.state = SDL_PRESSED;
  ev.key.keysym.sym = sym;
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

TEST_F(Screen, LayoutTableFollowsItsRules) {
  VTgui* s = getScreen();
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
  s->frame();  // nothing before open
  EXPECT_TRUE(redrawRequested(0));
  s->open();
  ASSERT_TRUE(s->display && s->display->isOpen());
  EXPECT_EQ(s->display->title(), "Vantor - live loopsystem (F1 for help)");
  EXPECT_EQ(s->display->width(), 800);
  EXPECT_EQ(s->display->height(), 600);
  ASSERT_EQ(s->framebuffer.size(), 800u * 600u);
  s->framebuffer[0] = {0, 0, 0, 1};
  s->frame();
  EXPECT_FALSE(s->quit);
  EXPECT_FALSE(redrawRequested(0));  // the frame has used the requests
  EXPECT_EQ(s->display->shownPixels()[0], 0xFFFF0000u);
  pushKey(SDLK_ESCAPE);
  s->frame();
  EXPECT_TRUE(s->quit);
}

TEST_F(Screen, KeysReachTheKeyEntryBetweenFrames) {
  VTgui* s = getScreen();
  s->open();
  clearRedrawFlags();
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

TEST_F(Screen, DestructionLogs) {
  getScreen()->open();
  ::testing::internal::CaptureStdout();
  destroyScreen();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "VTgui::destruct!");
}

}  // namespace
