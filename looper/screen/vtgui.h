// VTgui: the looper's screen object and the window's key listener. It owns the
// 800 by 600 framebuffer, opens the window, presents a frame every 30 ms and sets its
// quit flag once the window is gone; the frame loop and both worker threads stop on it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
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
  // Presents one frame; sets quit when the window is no longer open. Nothing happens
  // before open().
  void frame();

  // Key entry: runs the command of a key pressed in the window (main thread, between
  // frames).
  void onKeyDown(fbwin::Display& display, int key) override;

  vtengine* engine;
  vtframebuffer framebuffer;  // width × height, rows from the top
  std::vector<vtfont> fonts;  // 0: smallFont, 1: bigFont
  vtimage background;
  vtimage helpImage;
  std::map<std::string, int> layout;
  int width = 800;
  int height = 600;
  bool blink = false;
  bool helpVisible = false;
  std::unique_ptr<fbwin::Display> display;
  std::atomic<bool> quit{false};  // read by the worker threads
  vtsnapshot* snapshot = nullptr;
};

// The screen object, created on first use (main thread).
VTgui* getScreen();
// Deletes the screen object (program end); the next getScreen() makes a new one.
void destroyScreen();

extern const char* const kWindowTitle;      // "Vantor - live loopsystem (F1 for help)"
extern const char* const kBackgroundFile;   // "vantor.gif"
