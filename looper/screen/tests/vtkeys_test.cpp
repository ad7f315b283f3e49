// The key table, row by row: each key pressed in the window (through its event queue,
// handled at the next frame) and its effect on the engine. Deck B is selected wherever
// a key acts on the selected deck, so that a key acting on the wrong deck shows; both
// decks play tracks with loop points, deck A's folder holds three tracks and "FX"
// twelve samples whose lengths tell them apart.
#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/trackfiles.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtsettings.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/screen/vtgui.h"

namespace {

// Markers at frames 1000, 2000 … 10000 named m1 … m10, all inside the 11000-frame tracks, giving
// each deck more than the nine loop points the number row reaches.
std::vector<trackfiles::Marker> tenMarkers() {
  std::vector<trackfiles::Marker> m;
  for (int k = 1; k <= 10; ++k) m.push_back({1000 * k, "m" + std::to_string(k)});
  return m;
}

// Each FX sample gets its own length, so a playing sound can be traced back to its file: fx3 is
// 1300 frames and fx11 is 2100.
int fxFrames(int number) { return 1000 + 100 * number; }

class KeyTable : public RigFolder {
 public:
  void SetUp() override {
    RigFolder::SetUp();
    std::filesystem::copy_file(DEFAULT_BACKGROUND, dir_ / "vantor.gif");
    // Folder c only gets used as the folder picked by F2 and F3; b holds deck B's single track.
    for (const char* folder : {"a", "b", "c", "FX"}) std::filesystem::create_directories(dir_ / folder);
    for (const char* name : {"a/one.wav", "a/two.wav", "a/three.wav", "b/four.wav", "c/five.wav"})
      trackfiles::writeRampWav((dir_ / name).string(), 11000, tenMarkers());
    for (int i = 0; i < 12; ++i)
      trackfiles::writeRampWav((dir_ / "FX" / ("fx" + std::to_string(i) + ".wav")).string(), fxFrames(i), {});
  }
  void TearDown() override {
    ::unsetenv("VANTOR_FOLDER_ANSWER");
    destroyScreen();
    destroyEngine();
    RigFolder::TearDown();
  }

  // A fresh engine and window: both decks play, deck B is selected.
  void startRig() {
    // startRig runs once for each row, so it first throws away the previous row's screen and
    // engine.
    destroyScreen();
    destroyEngine();
    // A settings file naming a and b as the two decks' folders, written before init() reads it.
    writeFile("vantor.ini", "[settings]\nshowhelp=1\ndir1=a\ndir2=b\n");
    ASSERT_TRUE(getEngine()->init());
    e = getEngine();
    ASSERT_EQ(e->trackList[0].size(), 3u);
    ASSERT_EQ(e->fxList.size(), 12u);
    screen = getScreen();
    screen->open();
    ASSERT_TRUE(screen->display);
    // command(0) on each deck and then on the engine must leave both decks playing, which the next
    // assertion checks before any key is tested.
    for (int d = 0; d < 2; ++d) deck(d).command(0);
    e->command(0);
    ASSERT_TRUE(deck(0).isPlaying() && deck(1).isPlaying());
    // Deck B is selected, so any key that wrongly acts on deck A shows up as a change there.
    e->selected = 1;
  }
  vtchannel& deck(int d) { return *e->fmod->decks[d]; }
  int next(int d) { return e->fillSnapshot()->next[d]; }
  // Presses a key in the window; the next frame hands it to the looper.
  void key(SDL_Keycode sym) {
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.state = SDL_PRESSED;
    ev.key.keysym.sym = sym;
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
    screen->frame();
  }
  // The FX sample that plays now, by its place in the FX list (-1: none).
  int playingFx() {
    // -1 means no FX sound exists.
    if (!e->fmod->fxSound) return -1;
    unsigned bytes = 0;
    e->fmod->fxSound->getLength(&bytes);
    for (size_t place = 0; place < e->fxList.size(); ++place)
      if (static_cast<unsigned>(fxFrames(std::stoi(e->fxList[place].substr(2))) * 4) == bytes)
        return static_cast<int>(place);
    // -2 means a sound is playing but its length matches no listed sample.
    return -2;
  }

  // What the keys can change, for keys that must leave it alone.
  struct State {
    int selected;
    bool playing[2];
    int bendStep[2], loopMode[2], next[2], trackIndex[2];
    float speed[2];
    int fx;
    bool help;
    bool operator==(const State&) const = default;
  };
  State state() {
    State s{};
    s.selected = e->selected;
    for (int d = 0; d < 2; ++d) {
      s.playing[d] = deck(d).isPlaying();
      s.bendStep[d] = deck(d).bendStep;
      s.loopMode[d] = deck(d).loopMode;
      s.next[d] = next(d);
      s.trackIndex[d] = e->trackIndex[d];
      s.speed[d] = deck(d).speed;
    }
    s.fx = playingFx();
    s.help = screen->helpVisible;
    return s;
  }

  vtengine* e = nullptr;
  VTgui* screen = nullptr;
};

// The row text is given to SCOPED_TRACE, so a failure names the key being tested.
struct Row {
  const char* row;
  std::function<void(KeyTable&)> test;
};

TEST_F(KeyTable, EachKeyActsOnTheEngineAsItSays) {
  const float step = 0.005f;
  const std::vector<Row> rows = {
      {"Tab: toggle the selected deck", [](KeyTable& t) {
         t.key(SDLK_TAB);
         EXPECT_EQ(t.e->selected, 0);
         t.key(SDLK_TAB);
         EXPECT_EQ(t.e->selected, 1);
       }},
      {"Enter: play the selected deck", [](KeyTable& t) {
         // Both decks are stopped first, so Enter starting deck B alone is visible.
         for (int d = 0; d < 2; ++d) t.deck(d).command(1);
         t.key(SDLK_RETURN);
         EXPECT_TRUE(t.deck(1).isPlaying());
         EXPECT_FALSE(t.deck(0).isPlaying());
       }},
      {"Space: stop the selected deck", [](KeyTable& t) {
         t.key(SDLK_SPACE);
         EXPECT_FALSE(t.deck(1).isPlaying());
         EXPECT_TRUE(t.deck(0).isPlaying());
       }},
      {"Up: bend up", [](KeyTable& t) {
         t.key(SDLK_UP);
         EXPECT_GT(t.deck(1).bendStep, 0);
         EXPECT_EQ(t.deck(1).bendUp, 1);
         EXPECT_EQ(t.deck(0).bendStep, 0);
       }},
      {"Down: bend down", [](KeyTable& t) {
         t.key(SDLK_DOWN);
         EXPECT_GT(t.deck(1).bendStep, 0);
         EXPECT_EQ(t.deck(1).bendUp, 0);
         EXPECT_EQ(t.deck(0).bendStep, 0);
       }},
      {"keypad *: speed back to 0", [](KeyTable& t) {
         // Both decks are set to 0.25 first, so a reset that reaches deck A would show.
         for (int d = 0; d < 2; ++d) t.deck(d).speed = 0.25f;
         t.key(SDLK_KP_MULTIPLY);
         EXPECT_EQ(t.deck(1).speed, 0.0f);
         EXPECT_EQ(t.deck(0).speed, 0.25f);
       }},
      {"keypad +: speed + 0.005, then bend up", [step](KeyTable& t) {
         t.key(SDLK_KP_PLUS);
         // A new rig starts at speed 0, so a single press lands exactly on one step.
         EXPECT_EQ(t.deck(1).speed, step);
         EXPECT_GT(t.deck(1).bendStep, 0);
         EXPECT_EQ(t.deck(1).bendUp, 1);
         EXPECT_EQ(t.deck(0).speed, 0.0f);
       }},
      {"keypad -: speed - 0.005, then bend down", [step](KeyTable& t) {
         t.key(SDLK_KP_MINUS);
         EXPECT_EQ(t.deck(1).speed, -step);
         EXPECT_GT(t.deck(1).bendStep, 0);
         EXPECT_EQ(t.deck(1).bendUp, 0);
         EXPECT_EQ(t.deck(0).speed, 0.0f);
       }},
      {"Comma: the track before, Period: the next track", [](KeyTable& t) {
         // Deck A's three tracks wrap at both ends: Comma goes from 0 to 2 and then 1, Period from
         // 1 to 2 and then round to 0.
         t.e->selected = 0;
         t.key(SDLK_COMMA);
         EXPECT_EQ(t.e->trackIndex[0], 2);
         t.key(SDLK_COMMA);
         EXPECT_EQ(t.e->trackIndex[0], 1);
         t.key(SDLK_PERIOD);
         EXPECT_EQ(t.e->trackIndex[0], 2);
         t.key(SDLK_PERIOD);
         EXPECT_EQ(t.e->trackIndex[0], 0);
       }},
      {"One to Nine (number row): loop points 0 to 8 of the selected deck", [](KeyTable& t) {
         for (int k = 0; k < 9; ++k) {
           // SDL keycodes for the digit keys are consecutive, so k = 0 is the 1 key and selects
           // loop point 0.
           t.key(SDLK_1 + k);
           EXPECT_EQ(t.next(1), k) << k;
         }
         EXPECT_EQ(t.next(0), 0);
       }},
      {"Q W E R / A S D F / Z X C V: FX samples 0 to 11 on the selected deck", [](KeyTable& t) {
         const SDL_Keycode keys[] = {SDLK_q, SDLK_w, SDLK_e, SDLK_r, SDLK_a, SDLK_s,
                                     SDLK_d, SDLK_f, SDLK_z, SDLK_x, SDLK_c, SDLK_v};
         for (int i = 0; i < 12; ++i) {
           // Switching the selected deck on each key checks that the sample plays on whichever
           // deck is selected at that moment.
           t.e->selected = i % 2;
           t.key(keys[i]);
           EXPECT_EQ(t.playingFx(), i) << i;
           EXPECT_EQ(t.e->fmod->fxDeck, i % 2) << i;
         }
       }},
      {"L: toggleLoop on the selected deck", [](KeyTable& t) {
         clearRedrawFlags();
         t.key(SDLK_l);
         // Only deck B moves from loop mode 1 to 2; deck A keeps mode 1.
         EXPECT_EQ(t.deck(1).loopMode, 2);
         EXPECT_EQ(t.deck(0).loopMode, 1);
       }},
      {"F1: the help picture on and off", [](KeyTable& t) {
         t.key(SDLK_F1);
         EXPECT_TRUE(t.screen->helpVisible);
         t.key(SDLK_F1);
         EXPECT_FALSE(t.screen->helpVisible);
       }},
      {"F2: deck A's folder", [](KeyTable& t) {
         ::setenv("VANTOR_FOLDER_ANSWER", "c", 1);
         // The environment variable answers the folder picker with "c". F2 selects deck A, stores
         // c as dir1, and rescans only deck A's list.
         t.key(SDLK_F2);
         EXPECT_EQ(t.e->selected, 0);
         EXPECT_EQ(t.e->settings->dir1, "c");
         EXPECT_EQ(t.e->settings->dir2, "b");
         EXPECT_EQ(t.e->trackList[0], (std::vector<std::string>{"five.wav"}));
         EXPECT_EQ(t.e->trackList[1], (std::vector<std::string>{"four.wav"}));
       }},
      {"F3: deck B's folder", [](KeyTable& t) {
         ::setenv("VANTOR_FOLDER_ANSWER", "c", 1);
         t.e->selected = 0;
         // F3 does the same for deck B even while deck A is selected, and leaves deck A's three
         // tracks alone.
         t.key(SDLK_F3);
         EXPECT_EQ(t.e->selected, 1);
         EXPECT_EQ(t.e->settings->dir2, "c");
         EXPECT_EQ(t.e->settings->dir1, "a");
         EXPECT_EQ(t.e->trackList[1], (std::vector<std::string>{"five.wav"}));
         EXPECT_EQ(t.e->trackList[0].size(), 3u);
       }},
  };
  // Each row runs on a fresh rig, so no row depends on what an earlier one changed.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.row);
    startRig();
    // A failed ASSERT inside startRig only returns from startRig, so the loop has to check for it
    // and stop here.
    if (HasFatalFailure()) return;
    r.test(*this);
    ::unsetenv("VANTOR_FOLDER_ANSWER");
  }
}

// Keys outside the table do nothing: the main keyboard's plus and minus, the keypad's
// digits and point, letters without a command.
TEST_F(KeyTable, OtherKeysDoNothing) {
  // One rig is shared by all the keys. Since none of them should change anything, each is compared
  // with the state just before it was pressed.
  startRig();
  const SDL_Keycode keys[] = {SDLK_EQUALS, SDLK_MINUS, SDLK_KP_0, SDLK_KP_1, SDLK_KP_5, SDLK_KP_9,
                              SDLK_KP_PERIOD, SDLK_KP_DIVIDE, SDLK_0, SDLK_b, SDLK_p, SDLK_F4};
  for (SDL_Keycode k : keys) {
    const State before = state();
    key(k);
    EXPECT_TRUE(state() == before) << SDL_GetKeyName(k);
  }
}

}  // namespace
