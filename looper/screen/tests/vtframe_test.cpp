// The screen's frame on a flat grey background: every expected value below follows
// from the layout table, the colours and the drawing rules (the background's grey, the
// darkening by 0.1 a frame, the boxes' shade, the scope's rows), and glyphs are compared
// with the font sheets' own cells.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "looper/engine/vtsnapshot.h"
#include "looper/screen/tests/screenrig.h"

namespace {

class Frame : public ScreenRig {
 protected:
  // True when glyph `code` of `font` (0 small, 1 big) stands at (x, y): every pixel
  // that is not the glyph's transparent colour has the glyph's value.
  bool glyphAt(int font, unsigned char code, int x, int y) {
    const vtfont& f = screen->fonts[font];
    const vtimage& g = f.glyphs[glyphIndex(code)];
    const vtpixel& key = g.pixels[0];
    int inked = 0;
    for (int j = 0; j < g.height; ++j)
      for (int i = 0; i < g.width; ++i) {
        const vtpixel& p = g.pixels[static_cast<size_t>(j) * g.width + i];
        if (p.b + p.g + p.r == key.b + key.g + key.r) continue;
        if (x + i >= 800 || y + j >= 600) continue;
        ++inked;
        if (!(px(x + i, y + j) == p)) return false;
      }
    return inked > 0;
  }
  // True when every pixel of the rectangle has the value `v`.
  bool allAre(int x, int y, int w, int h, const vtpixel& v) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i)
        if (!near(px(i, j), v)) return false;
    return true;
  }
};

const float kBg = 128.0f / 255.0f;

TEST_F(Frame, EmptyFoldersShowTheBackgroundAndBothHints) {
  start("", "");
  frame();
  // Outside every drawn area the background stands as it is.
  EXPECT_TRUE(near(px(5, 5), grey(kBg)));
  EXPECT_TRUE(near(px(400, 590), grey(kBg)));
  // The hints at (deck x + 11, deck y + 15): (36, 62) and (423, 62).
  const std::string hint = "PRESS F2 TO PICK DIRECTORY";
  for (size_t i = 0; i < hint.size(); ++i) {
    if (hint[i] == ' ') continue;
    const unsigned char b = static_cast<unsigned char>(hint[i]);
    EXPECT_TRUE(glyphAt(0, b, 36 + 8 * static_cast<int>(i), 62)) << "A, char " << i;
    const unsigned char bb = i == 7 ? '3' : b;
    EXPECT_TRUE(glyphAt(0, bb, 423 + 8 * static_cast<int>(i), 62)) << "B, char " << i;
  }
  // Both spectrum areas (365 by 59 rows from (25, 25) and (412, 25)) lost 0.1 in the
  // overview pass, which ran before the hints were drawn; their outlines are grey.
  EXPECT_TRUE(near(px(30, 40), grey(kBg - 0.1f)));
  EXPECT_TRUE(near(px(700, 83), grey(kBg - 0.1f)));
  EXPECT_TRUE(near(px(30, 84), grey(kBg)));  // the area's last row is not darkened
  for (auto [x, y] : {std::pair{25, 25}, {390, 25}, {390, 85}, {25, 85}, {200, 85}, {412, 60}, {777, 60}})
    EXPECT_TRUE(near(px(x, y), grey(0.5f))) << x << ", " << y;
  // The hints are drawn only with a redraw: the next frame darkens them with the area.
  const vtpixel ink = px(37, 62);
  frame();
  EXPECT_TRUE(near(px(37, 62), grey(ink.b - 0.1f)));
  EXPECT_TRUE(near(px(30, 40), grey(kBg - 0.2f)));
}

TEST_F(Frame, TrackNamesAreCutToTwentyTwoCharacters) {
  writeTrack("a/abcdefghijklmnopqrstuvwxyz.wav", 4410, 0);
  start("a", "");
  frame();
  // bigFont advances 16 pixels: character 21 ("v") at 30 + 21 × 16, and nothing of a
  // 23rd character, whose ink would lie in columns 392 to 406.
  EXPECT_TRUE(glyphAt(1, 'a', 30, 87));
  EXPECT_TRUE(glyphAt(1, 'v', 30 + 21 * 16, 87));
  EXPECT_TRUE(allAre(392, 87, 15, 36, grey(kBg)));
  // Deck B has no track: its name is "no file loaded", at (417, 87).
  EXPECT_TRUE(glyphAt(1, 'n', 417, 87));
  EXPECT_TRUE(glyphAt(1, 'l', 417 + 5 * 16, 87));
}

// Loop point boxes: deck A (selected) and deck B each with three loop points.
class Boxes : public Frame {
 protected:
  void SetUp() override {
    Frame::SetUp();
    writeTrack("a/groove.wav", 44100, 0, {{0.25, "hats"}, {0.5, "snare"}});
    writeTrack("b/chords.wav", 44100, 0, {{0.25, "f"}, {0.5, "g"}});
    start("a", "b");
    play(0, 1);
    play(1, 1);
    engine().setMarker(1, 2);  // deck B: loop point 3 follows
    engine().setMarker(0, 2);  // deck A: the same, and deck A is selected again
    ASSERT_EQ(engine().selected, 0);
    frame();
  }
  static int boxY(int k) { return 135 + k * 44; }
};

TEST_F(Boxes, SelectedDeckBoxesAreBlackWithOutlineAndBars) {
  // Box 1 is the current loop point: black, green bars at x + 5, 8, 11 from y + 5 to
  // y + 28 (the end point of a line is not set).
  for (int bx : {30, 33, 36}) {
    EXPECT_TRUE(near(px(bx, boxY(0) + 5), vtcolours::green)) << bx;
    EXPECT_TRUE(near(px(bx, boxY(0) + 28), vtcolours::green)) << bx;
    EXPECT_TRUE(near(px(bx, boxY(0) + 29), vtcolours::black)) << bx;
  }
  EXPECT_TRUE(near(px(31, boxY(0) + 10), vtcolours::black));
  // Box 2, a plain box of the selected deck, is set to -0.5 (shows as black).
  EXPECT_TRUE(near(px(200, boxY(1) + 25), grey(-0.5f)));
  // Box 3 is the next loop point: dim bars.
  EXPECT_TRUE(near(px(30, boxY(2) + 5), vtcolours::dim));
  EXPECT_TRUE(near(px(36, boxY(2) + 28), vtcolours::dim));
  // Black outlines from (25, y) to (390, y + 34).
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(near(px(200, boxY(k)), vtcolours::black)) << k;
    EXPECT_TRUE(near(px(390, boxY(k) + 20), vtcolours::black)) << k;
    EXPECT_TRUE(near(px(200, boxY(k) + 34), vtcolours::black)) << k;
  }
  // No fourth box.
  EXPECT_TRUE(near(px(200, boxY(3) + 20), grey(kBg)));
  // Captions "N.  LABEL" in upper case at (x + 20, y + 11).
  const std::string captions[3] = {"1.  BEGIN", "2.  HATS", "3.  SNARE"};
  for (int k = 0; k < 3; ++k)
    for (size_t i = 0; i < captions[k].size(); ++i)
      if (captions[k][i] != ' ') {
        EXPECT_TRUE(glyphAt(0, captions[k][i], 45 + 8 * static_cast<int>(i), boxY(k) + 11))
            << captions[k] << " char " << i;
      }
}

TEST_F(Boxes, OtherDeckBoxesDarkenTheBackgroundWithoutOutline) {
  // Deck B's plain box adds -0.3 to the background; its current and next boxes are
  // black with their bars; none has an outline.
  EXPECT_TRUE(near(px(600, boxY(1) + 25), grey(kBg - 0.3f)));
  EXPECT_TRUE(near(px(600, boxY(1)), grey(kBg - 0.3f)));
  EXPECT_TRUE(near(px(417, boxY(0) + 5), vtcolours::green));
  EXPECT_TRUE(near(px(417, boxY(2) + 5), vtcolours::dim));
  EXPECT_TRUE(near(px(600, boxY(0) + 20), vtcolours::black));
  EXPECT_TRUE(near(px(777, boxY(1) + 20), grey(kBg)));  // just right of the box
  EXPECT_TRUE(glyphAt(0, 'G', 432 + 8 * 4, boxY(2) + 11));
}

TEST_F(Boxes, DarkeningStopsAtTheFirstPixelDarkerThanTheShade) {
  // A black pixel in the first row of a plain box of the other deck ends the
  // darkening for the rest of the box: the fill's amount is carried.
  screen->background.pixels[static_cast<size_t>(boxY(1)) * 800 + 500] = vtcolours::black;
  screen->framebuffer.forgetBackdrop();  // the background changed in place
  requestRedraw(0);
  frame();
  EXPECT_TRUE(near(px(450, boxY(1) + 0), grey(kBg - 0.3f)));  // before it
  EXPECT_TRUE(near(px(501, boxY(1) + 0), grey(kBg)));         // after it
  EXPECT_TRUE(near(px(600, boxY(1) + 25), grey(kBg)));        // and below
}

TEST_F(Frame, EleventhBoxIsClippedAtTheBottom) {
  std::vector<Marker> markers;
  for (int k = 1; k <= 10; ++k) markers.push_back({k / 11.0, "m" + std::to_string(k)});
  writeTrack("a/eleven.wav", 44100, 0, markers);
  start("a", "");
  play(0, 1);
  ASSERT_EQ(engine().fillSnapshot()->loopPoints[0], 11);
  requestRedraw(0);
  frame();
  // Box 11 at y = 135 + 10 × 44 = 575: rows 575 to 599 drawn, the rest clipped.
  EXPECT_TRUE(near(px(200, 575), vtcolours::black));      // outline
  EXPECT_TRUE(near(px(200, 599), grey(-0.5f)));           // plain box of the selected deck
  EXPECT_TRUE(near(px(200, 574), grey(kBg)));             // the gap above it
  EXPECT_TRUE(glyphAt(0, '1', 45, 586));                  // "11.  M10"
}

TEST_F(Frame, SpeedLineShowsWhileBendingOrWithShiftOnAPlayingDeck) {
  writeTrack("a/loop.wav", 44100, 0);
  start("a", "");
  play(0, 1);
  struct Case {
    bool bending, up, shift, playing;
    char sign;  // 0: no speed line
  };
  const Case cases[] = {
      {true, true, false, true, '+'},  {true, false, false, true, '-'},
      {true, true, false, false, '+'}, {false, false, true, true, ' '},
      {false, false, true, false, 0},  {false, false, false, true, 0},
  };
  for (const Case& c : cases) {
    deck(0).bendStep = c.bending ? 1 : 0;
    deck(0).bendUp = c.up;
    deck(0).shift = c.shift;
    deck(0).playing = c.playing;
    deck(0).speed = 0.25f;
    requestRedraw(0);
    frame();
    // "PITCH 0.250000 +" in bigFont at (deck x + 5, deck y + 5) = (30, 52).
    const std::string text = std::string("PITCH 0.250000 ") + (c.sign ? c.sign : ' ');
    bool all = true;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] != ' ') all = all && glyphAt(1, text[i], 30 + 16 * static_cast<int>(i), 52);
    EXPECT_EQ(all, c.sign != 0) << c.bending << c.up << c.shift << c.playing;
    EXPECT_EQ(glyphAt(1, 'P', 30, 52), c.sign != 0) << c.bending << c.up << c.shift << c.playing;
  }
}

TEST_F(Frame, LoopLineFollowsTheLoopMode) {
  writeTrack("a/loop.wav", 44100, 0, {{0.5, "two"}});
  start("a", "");
  play(0, 1);  // two loop points: mode 1
  const std::string texts[3] = {"LOOP: ON", "LOOP: ON++", "LOOP: OFF"};
  for (const std::string& t : texts) {
    frame();
    // "LOOP: ..." in smallFont at (deck x + 280, deck y + 15) = (305, 62).
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] != ' ') {
        EXPECT_TRUE(glyphAt(0, t[i], 305 + 8 * static_cast<int>(i), 62)) << t << " " << i;
      }
    screen->onKeyDown(*screen->display, fbwin::Key::L);
  }
}

TEST_F(Frame, ScopesDrawEachPlayingDecksWaveAtItsRows) {
  // Deck A holds 0.5 all along: row (1.5 × 0.5 × 57) = 42, y = 23 + 42 = 65. Deck B
  // holds -1: row 0, y = 23, above its area's black fill.
  writeTrack("a/half.wav", 44100, 16384);
  writeTrack("b/low.wav", 44100, -32768);
  start("a", "b");
  play(0, 0);
  play(1, 4);
  ASSERT_EQ(engine().selected, 0);
  frame();
  for (int x : {26, 200, 388}) {
    EXPECT_TRUE(near(px(x, 65), grey(0.33f))) << x;  // selected deck: bright
    EXPECT_TRUE(near(px(x, 64), grey(0.0f))) << x;   // the rest of the area is black
    EXPECT_TRUE(near(px(x, 66), grey(0.0f))) << x;
  }
  for (int x : {413, 600, 776}) {
    EXPECT_TRUE(near(px(x, 23), grey(0.07f))) << x;  // the other deck: dim
    EXPECT_TRUE(near(px(x, 24), grey(kBg))) << x;    // not in the scope, not in the area
  }
}

TEST_F(Frame, SilentPlayingDeckDrawsAFlatLineInTheMiddleRow) {
  writeTrack("a/silence.wav", 44100, 0);
  start("a", "");
  play(0, 4);
  frame();
  // Value 0: row 28, y = 51. The overview's current loop point rectangle covers
  // columns 26 to 321 above row 55, so look right of it.
  for (int x : {330, 388}) {
    EXPECT_TRUE(near(px(x, 51), grey(0.33f))) << x;
    EXPECT_TRUE(near(px(x, 50), grey(0.0f))) << x;
    EXPECT_TRUE(near(px(x, 52), grey(0.0f))) << x;
  }
}

TEST_F(Frame, OverviewShowsBoundariesLabelsHiddenMarksAndTheCurrentLoopPoint) {
  // Deck A's folder is empty; deck B's track has loop points of 25, 25 and 49 percent
  // (the end marker sits just before the end) and a hidden marker at 75 percent.
  std::filesystem::create_directories(dir_ / "a");
  writeTrack("b/track.wav", 44100, 0, {{0.25, "b"}, {0.5, "c"}, {0.75, "_hidden"}});
  start("a", "b");
  play(1, 1);
  frame();
  const int x0 = 412, y = 25;
  // unit = 365 / 100 = 3: boundaries at x0 + 75 and x0 + 150, green from y + 1 to
  // y + 29 (29 pixels), labels "2" and "3" at (x + 3, y + 2), no line at the end.
  for (int bx : {x0 + 75, x0 + 150}) {
    EXPECT_TRUE(near(px(bx, y + 1), vtcolours::green)) << bx;
    EXPECT_TRUE(near(px(bx, y + 29), vtcolours::green)) << bx;
    EXPECT_FALSE(near(px(bx, y + 30), vtcolours::green)) << bx;
  }
  EXPECT_FALSE(near(px(x0 + 75 + 75 + 147, y + 10), vtcolours::green));
  EXPECT_TRUE(glyphAt(0, '2', x0 + 75 + 3, y + 2));
  EXPECT_TRUE(glyphAt(0, '3', x0 + 150 + 3, y + 2));
  // The current loop point (the first) is filled dim: (x0 + 1, y + 1), 74 by 29.
  EXPECT_TRUE(near(px(x0 + 1, y + 1), vtcolours::dim));
  EXPECT_FALSE(near(px(x0, y + 10), vtcolours::dim));
  EXPECT_TRUE(near(px(x0 + 30, y + 20), vtcolours::dim));
  EXPECT_TRUE(near(px(x0 + 74, y + 29), vtcolours::dim));
  EXPECT_FALSE(near(px(x0 + 74, y + 30), vtcolours::dim));
  // The hidden marker's tick: grey at x0 + 225 from y + 1, 19 pixels.
  EXPECT_TRUE(near(px(x0 + 225, y + 1), vtcolours::grey));
  EXPECT_TRUE(near(px(x0 + 225, y + 19), vtcolours::grey));
  EXPECT_FALSE(near(px(x0 + 225, y + 20), vtcolours::grey));
  // Deck A has no track: its area only darkens.
  EXPECT_TRUE(near(px(100, 40), grey(kBg - 0.1f)));
}

TEST_F(Frame, PositionLineBlinksWithRateGateNineteen) {
  writeTrack("a/track.wav", 44100, 0);
  start("a", "");
  play(0, 40);  // 40 updates of 10 ms: 40 percent of the second
  engine().fillSnapshot();
  const int pct = engine().fillSnapshot()->percentage[0];
  ASSERT_GT(pct, 0);
  const int lineX = 25 + 3 * pct;
  // Frames 30 ms apart: gate 19 (more than 52 ms) opens on every second frame, and the
  // line follows the blink of the frame before.
  frame(60);  // the gate opens here: blink for the next frame
  bool seen[6];
  for (bool& s : seen) {
    frame(30);
    s = near(px(lineX, 26), vtcolours::grey) && near(px(lineX, 83), vtcolours::grey);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[i], i % 2 == 0) << "frame " << i;
  EXPECT_FALSE(near(px(lineX, 85), vtcolours::black));  // the area's outline below
}

TEST_F(Frame, BankListShowsSixteenNamesAndMarksTheChosenBank) {
  for (int i = 0; i < 18; ++i) writeFile("FX/fx" + std::to_string(100 + i) + ".wav", "");
  start("", "");
  ASSERT_EQ(engine().fxList.size(), 18u);
  frame();
  EXPECT_TRUE(near(px(300, 388), grey(kBg)));  // no list while the indicator is -1

  setBankIndicator(2);
  frame();
  // A black box at (225, 130), 365 by 259; a grey outline to (590, 390).
  EXPECT_TRUE(near(px(300, 388), vtcolours::black));
  EXPECT_TRUE(near(px(589, 200), vtcolours::black));
  EXPECT_TRUE(near(px(225, 130), vtcolours::grey));
  EXPECT_TRUE(near(px(590, 390), vtcolours::grey));
  EXPECT_TRUE(near(px(300, 389), grey(kBg)));  // between the box and the outline
  EXPECT_TRUE(glyphAt(1, 'S', 237, 142));      // "SELECT SAMPLEBANK"
  // Names 8 to 11 carry ">>" and the numbers 1 to 4; the others two blanks.
  for (int i = 0; i < 16; ++i) {
    const int y = 130 + 57 + 12 * i;
    const bool marked = i >= 8 && i < 12;
    EXPECT_EQ(glyphAt(0, '>', 232, y), marked) << i;
    EXPECT_TRUE(glyphAt(0, static_cast<unsigned char>('1' + i % 4), 232 + 3 * 8, y)) << i;
    EXPECT_TRUE(glyphAt(0, static_cast<unsigned char>(engine().fxList[i][0]), 232 + 5 * 8, y)) << i;
  }
  // The seventeenth name is not shown: its row stays black.
  EXPECT_TRUE(allAre(232, 130 + 57 + 12 * 16, 300, 8, vtcolours::black));

  setBankIndicator(4);  // no bank of four
  frame();
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(glyphAt(0, '>', 232, 187 + 12 * i)) << i;
}

TEST_F(Frame, HelpShowsWithF1AndLeavesNoTraceAfterTheSecond) {
  start("", "");
  frame();
  screen->onKeyDown(*screen->display, fbwin::Key::F1);
  frame();
  const vtimage& help = screen->helpImage;
  bool same = true;
  for (int j = 0; j < help.height; ++j)
    for (int i = 0; i < help.width; ++i)
      same = same && px(23 + i, 133 + j) == help.pixels[static_cast<size_t>(j) * help.width + i];
  EXPECT_TRUE(same);
  screen->onKeyDown(*screen->display, fbwin::Key::F1);
  frame();
  EXPECT_TRUE(allAre(23, 133, 757, 443, grey(kBg)));
}

}  // namespace

namespace {

// Frames and keys on the main thread while the audio thread updates both decks, as in
// the running looper: the screen reads the decks only through the snapshot, atomics and
// what it copies under the decks' guard.
TEST_F(Frame, FramesAndKeysWhileTheAudioThreadRuns) {
  writeTrack("a/one.wav", 44100, 1000, {{0.25, "b"}, {0.5, "c"}, {0.75, "_h"}});
  writeTrack("a/two.wav", 44100, -1000, {{0.5, "b"}});
  writeTrack("b/three.wav", 44100, 500, {{0.3, "x"}});
  start("a", "b");
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    while (!stop) {
      getEngine()->command(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  namespace Key = fbwin::Key;
  const int keys[] = {Key::Enter, Key::Tab, Key::Enter, Key::Two, Key::L, Key::Period,
                      Key::Enter, Key::Up,  Key::Three, Key::Comma, Key::Space, Key::F1};
  for (int i = 0; i < 120; ++i) {
    if (i % 10 == 0) screen->onKeyDown(*screen->display, keys[(i / 10) % std::size(keys)]);
    frame(17);
  }
  stop = true;
  audio.join();
  EXPECT_FALSE(screen->quit);
  EXPECT_EQ(engine().selected, 1);  // the Tab
  EXPECT_FALSE(deck(1).isPlaying());  // the Space
}

}  // namespace

namespace {

// Loop point changes made on other threads while the main thread draws frames back to
// back, as a pad on the MIDI thread or a switch at a marker on the audio thread makes
// them: a change requested while a frame is being drawn must be shown by the next one.
// After the last change and one more frame, the boxes show the deck's loop points as
// they stand, every time.
class Changes : public Frame {
 protected:
  // The box of deck A (the selected deck) that the frame shows in `state` (1 current:
  // green bars; 2 next: dim bars); -1 when no box or more than one does.
  int shownBox(int state) {
    const vtpixel& bars = state == 1 ? vtcolours::green : vtcolours::dim;
    int found = -1;
    for (int k = 0; k < 4; ++k) {
      const int y = 135 + k * 44;
      if (!near(px(30, y + 5), bars) || !near(px(36, y + 28), bars)) continue;
      if (found != -1) return -1;
      found = k;
    }
    return found;
  }
  void SetUp() override {
    Frame::SetUp();
    writeTrack("a/four.wav", 44100, 0, {{0.25, "b"}, {0.5, "c"}, {0.75, "d"}});
    start("a", "");
    play(0, 1);  // loads the track: four loop points, loop mode 1
  }
  // Short, uneven pauses between changes, so that they land at every point of a frame.
  static void pause(std::mt19937& random) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random));
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

TEST_F(Changes, PadChangesDuringFramesAreAllShown) {
  deck(0).command(1);  // stopped: a chosen loop point becomes the current one at once
  int missed = 0;
  for (int round = 0; round < 150; ++round) {
    const int last = round % 4;
    std::atomic<bool> done{false};
    std::thread pads([&] {
      std::mt19937 own(round);
      for (int i = 0; i < 4; ++i) {
        engine().setMarker(0, (last + 1 + i) % 4);
        pause(own);
      }
      engine().setMarker(0, last);
      done = true;
    });
    while (!done) frame(0);  // the clock stands: only requests refresh the snapshot
    pads.join();
    frame(0);
    if (shownBox(1) != last) ++missed;
  }
  EXPECT_EQ(missed, 0) << "rounds whose last change the screen did not show";
}

TEST_F(Changes, SwitchesAtMarkersDuringFramesAreAllShown) {
  int missed = 0;
  for (int round = 0; round < 60; ++round) {
    std::atomic<bool> done{false};
    std::thread audio([&] {
      std::mt19937 own(round);
      // Choose a next loop point now and then and let playback pass markers: the
      // deck switches to it at the next marker, on this thread.
      for (int u = 0; u < 40; ++u) {
        if (u % 8 == 0) engine().setMarker(0, std::uniform_int_distribution<int>(0, 3)(own));
        getEngine()->command(0);
        pause(own);
      }
      done = true;
    });
    while (!done) frame(0);
    audio.join();
    frame(0);
    const vttrack& t = *deck(0).track;
    if (shownBox(1) != t.current) ++missed;
    if (t.next != t.current && shownBox(2) != t.next) ++missed;
  }
  EXPECT_EQ(missed, 0) << "rounds whose last loop point the screen did not show";
}

}  // namespace

namespace {

// The lighter frame (only what was drawn over the background put back, only what
// changed converted and handed to the window) against the plain one (the background
// copied whole, the whole frame converted): each frame is drawn both ways from the same
// starting point, and the two must agree pixel for pixel, in the framebuffer and in
// what the window shows.
TEST_F(Frame, LighterFramesEqualWholeFramesPixelForPixel) {
  writeTrack("a/one.wav", 44100, 8000, {{0.25, "b"}, {0.5, "c"}, {0.75, "_h"}});
  writeTrack("b/two.wav", 44100, -12000, {{0.3, "x"}, {0.6, "y"}});
  for (int i = 0; i < 5; ++i) writeFile("FX/fx" + std::to_string(i) + ".wav", "");
  start("a", "b");
  namespace Key = fbwin::Key;
  const size_t count = 800 * 600;
  std::vector<vtpixel> before(count), lighter(count);
  std::vector<std::uint32_t> lighterShown(count);
  // What happens before each frame: keys (play, select, loop points, loop mode, help),
  // the bank list, audio updates, or nothing (the areas fade).
  const int steps[] = {Key::Enter, 0, 0, Key::Tab, Key::Enter, 0, Key::Two, 0, 'b', 0, 0, Key::F1, 0,
                       Key::Three, 0, Key::F1, 0, 'n', 0, Key::L, 0, Key::Space, 0, 0, 0, 0, Key::Tab,
                       Key::Space, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Key::Up, 0, 0};
  int step = 0;
  for (int key : steps) {
    ++step;
    if (key == 'b') {
      setBankIndicator(1);
    } else if (key == 'n') {
      setBankIndicator(-1);
      requestRedraw(0);
    } else if (key != 0) {
      screen->onKeyDown(*screen->display, key);
    }
    for (int u = 0; u < 3; ++u) engine().command(0);
    const bool flags[3] = {redrawRequested(0), redrawRequested(1), redrawRequested(2)};
    const bool blink = screen->blink;
    const vtframebuffer& fb = screen->framebuffer;
    std::copy(fb.data(), fb.data() + count, before.begin());

    frame(7);
    std::copy(fb.data(), fb.data() + count, lighter.begin());
    std::copy(screen->display->shownPixels(), screen->display->shownPixels() + count, lighterShown.begin());

    // The same frame the plain way: the starting frame written back (which counts as
    // all changed) and the background forgotten, so it is copied and converted whole.
    std::copy(before.begin(), before.end(), screen->framebuffer.data());
    screen->framebuffer.forgetBackdrop();
    for (int k = 0; k < 3; ++k)
      if (flags[k]) requestRedraw(k);
    screen->blink = blink;
    clock -= 7;
    frame(7);
    ASSERT_EQ(std::memcmp(fb.data(), lighter.data(), count * sizeof(vtpixel)), 0) << "step " << step;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(lighterShown[i], screen->display->shownPixels()[i]) << "step " << step << ", pixel " << i;
      ASSERT_EQ(lighterShown[i], fbwin::toArgb(reinterpret_cast<const fbwin::Pixel*>(fb.data())[i]))
          << "step " << step << ", pixel " << i;
    }
  }
  // Both decks were played and stopped again: the last frames were those of faded areas.
  EXPECT_FALSE(deck(0).isPlaying());
  EXPECT_FALSE(deck(1).isPlaying());
  EXPECT_EQ(engine().fillSnapshot()->loopMode[1], 2);
}

}  // namespace
