// VTgui: the looper's screen object and the window's key listener. It owns the
// 800 by 600 framebuffer, draws both decks into it from the engine's snapshot every
// 30 ms (background, names, loop point boxes, speed and loop lines, scopes and track
// overviews, the FX bank list, the help picture), presents it, and sets its quit flag
// once the window is gone; the frame loop and both worker threads stop on it.
//
// The framebuffer is never cleared as a whole: the background is copied over it only
// when a redraw is requested, and between redraws the drawing lands on top of the
// previous frame (the scope areas fade by darkening a little every frame).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "looper/platform/framewindow.h"
#include "looper/screen/drawing.h"
#include "looper/screen/font.h"
#include "looper/screen/pixel.h"

class vtengine;
struct vtsnapshot;

class VTgui : public fbwin::Listener {
 public:
  VTgui();
  ~VTgui() override;

  // Opens the window titled kWindowTitle (width × height, windowed) with this object as
  // its listener, sizes the framebuffer (all components 0), builds the two fonts from
  // their built-in sheets, loads the background from "vantor.gif" in the working
  // directory and the built-in help picture. A window that cannot be made, a missing
  // background or one that is not exactly 800 by 600 ends the program (fatal box).
  void open();
  // Draws and presents one frame (see vtgui.cpp for the order of its steps); sets quit
  // when the window is no longer open. Nothing happens before open().
  void frame();

  // Key entry: runs the command of a key pressed in the window (main thread, between
  // frames). Key repeats and releases do nothing (the base's empty handlers).
  void onKeyDown(fbwin::Display& display, int key) override;

  // The drawing steps of a frame, in the order frame() runs them. Each reads the
  // snapshot the frame refreshed; they are public so that a test can run one alone.
  void drawScopes();
  void drawOverviews();
  void drawDeckTexts();
  void drawSpeedLines();
  void drawLoopLines();
  void drawBankList();

  // One loop point box: state 0 plain, 1 current (green bars), 2 next (dim bars).
  void drawLoopPointBox(int x, int y, int w, int h, int number, const std::string& label,
                        int state, bool selected);
  // The waveform of deck `deck`'s channel in the rectangle, grey 0.33 when bright, else
  // 0.07; nothing when the audio library has no wave data for it.
  void drawScope(int x, int y, int w, int h, int deck, bool bright);

  vtfont& smallFont() { return fonts[0]; }
  vtfont& bigFont() { return fonts[1]; }

  vtengine* engine;
  vtframebuffer framebuffer;  // width × height, rows from the top
  std::vector<vtfont> fonts;  // 0: smallFont, 1: bigFont
  // Loaded by open() and not changed after: a redraw puts back only the pixels drawn
  // over it since the last one. Whoever changes its pixels in place must call
  // framebuffer.forgetBackdrop() so that the next redraw copies it whole.
  vtimage background;
  vtimage helpImage;
  std::map<std::string, int> layout;
  int width = 800;
  int height = 600;
  bool blink = false;
  bool helpVisible = false;
  vtpixel black, fade, shade, grey, dim, green;
  std::unique_ptr<fbwin::Display> display;
  std::atomic<bool> quit{false};  // read by the worker threads
  vtsnapshot* snapshot = nullptr;

 private:
  // Layout values read once per frame step; the table itself never changes.
  int at(const char* key) const { return layout.at(key); }
  void text(int font, std::string_view s, int x, int y);
  // Picks deck d's folder through the folder picker, saves the settings and rescans.
  void pickFolder(int d);

  // What the overview reads from a deck's track, copied under the decks' guard so
  // that drawing never holds it. Reused from frame to frame (no allocation once grown).
  std::vector<int> shares_;
  std::vector<int> hidden_;
};

// The screen object, created on first use (main thread).
VTgui* getScreen();
// Deletes the screen object (program end); the next getScreen() makes a new one.
void destroyScreen();

extern const char* const kWindowTitle;      // "Vantor - live loopsystem (F1 for help)"
extern const char* const kBackgroundFile;   // "vantor.gif"
