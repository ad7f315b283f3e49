// Display over SDL2: a window, a software frame surface scaled onto the window surface,
// and the key events turned into the listener's key codes.
#include "looper/platform/framewindow.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fbwin {

int keyCodeFromSdl(std::int32_t sym) {
  if (sym >= SDLK_a && sym <= SDLK_z) return Key::A + (sym - SDLK_a);
  if (sym >= SDLK_0 && sym <= SDLK_9) return Key::Zero + (sym - SDLK_0);
  if (sym >= SDLK_F1 && sym <= SDLK_F12) return Key::F1 + (sym - SDLK_F1);
  if (sym >= SDLK_KP_1 && sym <= SDLK_KP_9) return Key::NumPad1 + (sym - SDLK_KP_1);
  switch (sym) {
    case SDLK_KP_0: return Key::NumPad0;
    case SDLK_CANCEL: return Key::Cancel;
    case SDLK_BACKSPACE: return Key::BackSpace;
    case SDLK_TAB: return Key::Tab;
    case SDLK_RETURN:
    case SDLK_RETURN2:
    case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_CLEAR: return Key::Clear;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return Key::Shift;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return Key::Control;
    case SDLK_LALT:
    case SDLK_RALT: return Key::Alt;
    case SDLK_PAUSE: return Key::Pause;
    case SDLK_CAPSLOCK: return Key::CapsLock;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_MODE: return Key::ModeChange;
    case SDLK_SPACE: return Key::Space;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_END: return Key::End;
    case SDLK_HOME: return Key::Home;
    case SDLK_LEFT: return Key::Left;
    case SDLK_UP: return Key::Up;
    case SDLK_RIGHT: return Key::Right;
    case SDLK_DOWN: return Key::Down;
    case SDLK_COMMA: return Key::Comma;
    case SDLK_PERIOD: return Key::Period;
    case SDLK_SLASH: return Key::Slash;
    case SDLK_SEMICOLON: return Key::SemiColon;
    case SDLK_EQUALS:
    case SDLK_PLUS: return Key::Equals;
    case SDLK_MINUS: return Key::Separator;  // the main keyboard's minus, as the kit numbers it
    case SDLK_LEFTBRACKET: return Key::OpenBracket;
    case SDLK_BACKSLASH: return Key::BackSlash;
    case SDLK_RIGHTBRACKET: return Key::CloseBracket;
    case SDLK_KP_MULTIPLY: return Key::Multiply;
    case SDLK_KP_PLUS: return Key::Add;
    case SDLK_KP_MINUS: return Key::Subtract;
    case SDLK_KP_PERIOD:
    case SDLK_KP_DECIMAL: return Key::Decimal;
    case SDLK_KP_DIVIDE: return Key::Divide;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_NUMLOCKCLEAR: return Key::NumLock;
    case SDLK_SCROLLLOCK: return Key::ScrollLock;
    case SDLK_PRINTSCREEN: return Key::PrintScreen;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_HELP: return Key::Help;
    case SDLK_LGUI:
    case SDLK_RGUI: return Key::Meta;
    case SDLK_BACKQUOTE: return Key::BackQuote;
    case SDLK_QUOTE: return Key::Quote;
    default: return Key::Undefined;
  }
}

std::uint32_t toArgb(const Pixel& p) {
  auto channel = [](float v) -> std::uint32_t {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<std::uint32_t>(v * 255.0f + 0.5f);  // rounds half up, as lround here
  };
  return 0xFF000000u | (channel(p.r) << 16) | (channel(p.g) << 8) | channel(p.b);
}

void toArgb(const Pixel* pixels, std::uint32_t* words, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Per pixel the four floats (ignored, blue, green, red) become four bytes in one
  // 32-bit lane, lowest first; shifting the lane right by 8 drops the ignored byte and
  // leaves blue, green, red in the places 0xAARRGGBB gives them. Clamping with max
  // first turns a NaN into 0 (maxps answers its second operand then), as toArgb does;
  // adding 0.5 and truncating rounds half up, as toArgb does.
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  auto bytes = [&](const Pixel& p) {
    __m128 v = _mm_loadu_ps(&p.x);
    v = _mm_min_ps(_mm_max_ps(v, zero), one);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
  };
  for (; i + 4 <= count; i += 4) {
    const __m128i p01 = _mm_packs_epi32(bytes(pixels[i]), bytes(pixels[i + 1]));
    const __m128i p23 = _mm_packs_epi32(bytes(pixels[i + 2]), bytes(pixels[i + 3]));
    const __m128i packed = _mm_packus_epi16(p01, p23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i),
                     _mm_or_si128(_mm_srli_epi32(packed, 8), alpha));
  }
#endif
  for (; i < count; ++i) words[i] = toArgb(pixels[i]);
}

Display::~Display() { close(); }

bool Display::open(const std::string& title, int width, int height) {
  close();
  error_.clear();
  // The frame is drawn in software: the window surface is presented as an image
  // (shared memory on X11) rather than through an OpenGL texture, which costs several
  // times as much where OpenGL itself runs in software. The environment may say
  // otherwise (SDL_FRAMEBUFFER_ACCELERATION).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error_ = SDL_GetError();
    return false;
  }
  window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                             width, height, SDL_WINDOW_SHOWN);
  if (!window_) {
    error_ = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  // The converted frame takes the window surface's own 32-bit layout when it has one
  // (the ARGB words fit both ARGB8888 and RGB888, whose top byte is unused), so that
  // presenting it is a plain copy rather than a conversion from pixel to pixel.
  Uint32 format = SDL_PIXELFORMAT_ARGB8888;
  if (SDL_Surface* screen = SDL_GetWindowSurface(window_); screen && screen->format->format == SDL_PIXELFORMAT_RGB888)
    format = SDL_PIXELFORMAT_RGB888;
  frame_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, format);
  if (!frame_) {
    error_ = SDL_GetError();
    SDL_DestroyWindow(window_);
    window_ = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  SDL_FillRect(frame_, nullptr, 0xFF000000u);
  row_.assign(static_cast<size_t>(width), 0);
  showAll_ = true;
  title_ = title;
  width_ = width;
  height_ = height;
  fullscreen_ = false;
  if (listener_) listener_->onOpen(*this);
  return true;
}

void Display::close() {
  if (!window_) return;
  SDL_FreeSurface(frame_);
  frame_ = nullptr;
  SDL_DestroyWindow(window_);
  window_ = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

const std::uint32_t* Display::shownPixels() const {
  return frame_ ? static_cast<const std::uint32_t*>(frame_->pixels) : nullptr;
}

bool Display::update(const Pixel* frame) { return update(frame, nullptr); }

bool Display::update(const Pixel* frame, const RowSpan* rows) {
  if (!window_) return false;
  if (frame) present(frame, rows);
  handleEvents();
  return window_ != nullptr;
}

void Display::present(const Pixel* frame, const RowSpan* rows) {
  const bool all = showAll_ || rows == nullptr;
  bandCount_ = 0;
  SDL_LockSurface(frame_);
  auto* base = static_cast<std::uint8_t*>(frame_->pixels);
  for (int y = 0; y < height_; ++y) {
    auto* shown = reinterpret_cast<std::uint32_t*>(base + static_cast<size_t>(y) * frame_->pitch);
    const Pixel* source = frame + static_cast<size_t>(y) * width_;
    if (all) {
      toArgb(source, shown, static_cast<size_t>(width_));
      continue;
    }
    const int begin = std::max(rows[y].begin, 0), end = std::min(rows[y].end, width_);
    if (begin >= end) continue;
    // Converted aside first and compared: a row drawn again as it was (a redraw of the
    // same picture, a fade that has run out) changes nothing on the screen.
    std::uint32_t* converted = row_.data();
    toArgb(source + begin, converted, static_cast<size_t>(end - begin));
    const size_t count = static_cast<size_t>(end - begin);
    if (std::memcmp(converted, shown + begin, count * 4) == 0) continue;
    int first = 0, last = end - begin - 1;
    while (converted[first] == shown[begin + first]) ++first;
    while (converted[last] == shown[begin + last]) --last;
    std::memcpy(shown + begin + first, converted + first, static_cast<size_t>(last - first + 1) * 4);
    const int x0 = begin + first, x1 = begin + last + 1;
    Band* band = bandCount_ > 0 ? &bands_[bandCount_ - 1] : nullptr;
    if (!band || (band->y1 != y && bandCount_ < kMaxBands)) {
      bands_[bandCount_++] = {x0, x1, y, y + 1};
    } else {
      band->x0 = std::min(band->x0, x0);
      band->x1 = std::max(band->x1, x1);
      band->y1 = y + 1;
    }
  }
  SDL_UnlockSurface(frame_);
  if (!all && bandCount_ == 0) return;  // the window shows this frame already

  SDL_Surface* screen = SDL_GetWindowSurface(window_);
  if (!screen) return;
  if (all || screen->w != width_ || screen->h != height_) {
    // A whole image, scaled when the window is not the frame's size (full screen).
    SDL_BlitScaled(frame_, nullptr, screen, nullptr);
    SDL_UpdateWindowSurface(window_);
    showAll_ = false;
    return;
  }
  SDL_Rect rects[kMaxBands];
  for (int i = 0; i < bandCount_; ++i) {
    const Band& b = bands_[i];
    rects[i] = SDL_Rect{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0};
    SDL_Rect target = rects[i];  // the blit may change its target rectangle
    SDL_BlitSurface(frame_, &rects[i], screen, &target);
  }
  SDL_UpdateWindowSurfaceRects(window_, rects, bandCount_);
}

void Display::toggleFullscreen() {
  const Uint32 flag = fullscreen_ ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (SDL_SetWindowFullscreen(window_, flag) == 0) fullscreen_ = !fullscreen_;
  showAll_ = true;
}

void Display::handleEvents() {
  SDL_Event ev;
  while (window_ && SDL_PollEvent(&ev)) {
    switch (ev.type) {
      case SDL_QUIT:
        if (!listener_ || listener_->onClose(*this)) close();
        break;
      case SDL_WINDOWEVENT:
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE) {
          if (!listener_ || listener_->onClose(*this)) close();
        } else if (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SHOWN ||
                   ev.window.event == SDL_WINDOWEVENT_RESTORED || ev.window.event == SDL_WINDOWEVENT_MAXIMIZED ||
                   ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          // The window's content was lost or its surface made anew: the next update
          // gives the whole image again.
          showAll_ = true;
        } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED && listener_) {
          listener_->onActivate(*this, true);
        } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST && listener_) {
          listener_->onActivate(*this, false);
        }
        break;
      case SDL_KEYDOWN: {
        const SDL_Keycode sym = ev.key.keysym.sym;
        const bool alt = (ev.key.keysym.mod & KMOD_ALT) != 0;
        if (alt && (sym == SDLK_RETURN || sym == SDLK_KP_ENTER)) {
          if (!ev.key.repeat) toggleFullscreen();
          break;
        }
        const int key = keyCodeFromSdl(sym);
        if (listener_) {
          if (!ev.key.repeat) listener_->onKeyDown(*this, key);
          if (window_ && listener_) listener_->onKeyPressed(*this, key);
        }
        if (sym == SDLK_ESCAPE && !ev.key.repeat) close();
        break;
      }
      case SDL_KEYUP: {
        const SDL_Keycode sym = ev.key.keysym.sym;
        if ((ev.key.keysym.mod & KMOD_ALT) && (sym == SDLK_RETURN || sym == SDLK_KP_ENTER)) break;
        if (listener_) listener_->onKeyUp(*this, keyCodeFromSdl(sym));
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
        if (listener_) listener_->onMouseButtonDown(*this, ev.button.x, ev.button.y);
        break;
      case SDL_MOUSEBUTTONUP:
        if (listener_) listener_->onMouseButtonUp(*this, ev.button.x, ev.button.y);
        break;
      case SDL_MOUSEMOTION:
        if (listener_) listener_->onMouseMove(*this, ev.motion.x, ev.motion.y);
        break;
      default:
        break;
    }
  }
}

}  // namespace fbwin
