// The looper's window: one window showing a floating-point framebuffer, with key input.
//
// A Display opens a window of a fixed pixel size and presents a whole frame at a time.
// A frame is width × height pixels, rows from the top; each pixel is four floats: a
// first component that is ignored, then blue, green and red, 0.0 dark to 1.0 full
// (values outside are clamped when shown). Window events are handled inside update(),
// so the listener's callbacks run on the thread that presents, between frames.
// Escape and the window's close button close the display (Escape still reaches the
// listener first); Alt+Enter switches between window and full screen and reaches no one.
// Built on SDL2 video; headless runs use SDL_VIDEODRIVER=offscreen or dummy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SDL_Window;
struct SDL_Surface;

namespace fbwin {

struct Pixel {
  float x;  // ignored
  float b;
  float g;
  float r;
};

// Key codes handed to the listener: the desktop's virtual-key numbers, with Return,
// Insert, Delete and the main keyboard's punctuation renumbered as below.
namespace Key {
enum Code : int {
  Undefined = 0,
  Cancel = 3, BackSpace = 8, Tab = 9, Enter = 10, Clear = 12, Shift = 16, Control = 17,
  Alt = 18, Pause = 19, CapsLock = 20, Kana = 21, Final = 24, Kanji = 25, Escape = 27,
  Convert = 28, NonConvert = 29, Accept = 30, ModeChange = 31, Space = 32, PageUp = 33,
  PageDown = 34, End = 35, Home = 36, Left = 37, Up = 38, Right = 39, Down = 40,
  Comma = 44, Period = 46, Slash = 47,
  Zero = 48, One, Two, Three, Four, Five, Six, Seven, Eight, Nine,
  SemiColon = 59, Equals = 61,
  A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  OpenBracket = 91, BackSlash = 92, CloseBracket = 93,
  NumPad0 = 96, NumPad1, NumPad2, NumPad3, NumPad4, NumPad5, NumPad6, NumPad7, NumPad8,
  NumPad9,
  Multiply = 106, Add = 107, Separator = 108, Subtract = 109, Decimal = 110, Divide = 111,
  F1 = 112, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Delete = 127, NumLock = 144, ScrollLock = 145, PrintScreen = 154, Insert = 155,
  Help = 156, Meta = 157, BackQuote = 192, Quote = 222,
};
}  // namespace Key

// The key code for an SDL key symbol; Key::Undefined when it has none.
int keyCodeFromSdl(std::int32_t sdlKeycode);

class Display;

// The columns [begin, end) of one row of a frame; empty when begin >= end.
struct RowSpan {
  int begin = 0;
  int end = 0;
};

// Receives the window's events. Only keys are delivered by this window; the other
// handlers exist so that listeners can be written against the full set.
class Listener {
 public:
  virtual ~Listener() = default;
  // Once per physical key press.
  virtual void onKeyDown(Display&, int /*key*/) {}
  // On the press and again for every auto-repeat.
  virtual void onKeyPressed(Display&, int /*key*/) {}
  virtual void onKeyUp(Display&, int /*key*/) {}
  virtual void onMouseButtonDown(Display&, int /*x*/, int /*y*/) {}
  virtual void onMouseButtonUp(Display&, int /*x*/, int /*y*/) {}
  virtual void onMouseMove(Display&, int /*x*/, int /*y*/) {}
  virtual void onActivate(Display&, bool /*active*/) {}
  virtual void onOpen(Display&) {}
  // Asked before the window closes from the close button; true lets it close.
  virtual bool onClose(Display&) { return true; }
};

class Display {
 public:
  Display() = default;
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Opens a window of width × height pixels titled `title` (windowed). False, with the
  // reason in error(), when no window can be made.
  bool open(const std::string& title, int width, int height);
  void close();
  bool isOpen() const { return window_ != nullptr; }

  void setListener(Listener* listener) { listener_ = listener; }
  Listener* listener() const { return listener_; }

  // Shows the frame (width() × height() pixels) and handles the window's events.
  // False when the display is not open (or closed while handling the events).
  bool update(const Pixel* frame);
  // The same for a frame of which only the given columns may have changed since the
  // last update: rows[y] for each of the height() rows (an empty span: nothing in that
  // row). Only those columns are converted, and only what then differs from the image
  // shown is handed to the window; with nothing different the window is left alone.
  // Everything is shown anew when the window asks for it (exposed, resized, the
  // first update after opening).
  bool update(const Pixel* frame, const RowSpan* rows);

  int width() const { return width_; }
  int height() const { return height_; }
  bool fullscreen() const { return fullscreen_; }
  const std::string& title() const { return title_; }
  const std::string& error() const { return error_; }

  // The frame as last presented, one 0xAARRGGBB word per pixel (alpha full).
  const std::uint32_t* shownPixels() const;

 private:
  void handleEvents();
  void toggleFullscreen();
  void present(const Pixel* frame, const RowSpan* rows);
  // Rows next to each other that changed, with the columns that changed in any of them.
  struct Band {
    int x0, x1, y0, y1;  // columns [x0, x1), rows [y0, y1)
  };
  static constexpr int kMaxBands = 32;  // more are merged into the last one

  SDL_Window* window_ = nullptr;
  SDL_Surface* frame_ = nullptr;  // width × height, 0xAARRGGBB words (ARGB8888 or RGB888)
  bool showAll_ = true;           // the window's image must be given anew as a whole
  std::vector<std::uint32_t> row_;        // one converted row, compared with the shown one
  Band bands_[kMaxBands];                 // what changed in one update
  int bandCount_ = 0;
  Listener* listener_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool fullscreen_ = false;
  std::string title_;
  std::string error_;
};

// One frame pixel as a 0xAARRGGBB word: each of blue, green and red clamped to 0..1 and
// scaled to 0..255 with rounding; the first component is ignored.
std::uint32_t toArgb(const Pixel& p);
// toArgb for `count` pixels, four at a time with SIMD where the processor has it; the
// words are the same as toArgb's, pixel for pixel.
void toArgb(const Pixel* pixels, std::uint32_t* words, std::size_t count);

}  // namespace fbwin
