// The two spectrum areas at the top of the screen: a live scope of each playing deck,
// and over it the track overview (loop points as segments by their share of the track,
// the current one filled, hidden markers as ticks, the blinking position line). Every
// frame darkens both areas a little, so what is not drawn again fades away.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "looper/engine/vtchannel.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/engine/vttrack.h"
#include "looper/screen/vtgui.h"

namespace {

// The scope's grey for the selected deck and for the other one.
constexpr float kScopeBright = 0.33f;
constexpr float kScopeDim = 0.07f;
// The widest scope the stack buffer holds (the layout's areas are 365 wide).
constexpr int kScopeMaxWidth = 1024;

// The row of a wave value in a scope of h rows: -1 at the top, +1 at the bottom.
int scopeRow(float v, int h) {
  const float r = (v + 1.0f) * 0.5f * static_cast<float>(h);
  if (!(r >= 0.0f)) return 0;  // below the top, or not a number
  if (r >= static_cast<float>(h)) return h - 1;
  return std::min(static_cast<int>(r), h - 1);
}

}  // namespace

void VTgui::drawScopes() {
  const vtsnapshot& snap = *snapshot;
  const int w = at("spectrum_w"), h = at("spectrum_h");
  const int xs[2] = {at("spectrum_A_x"), at("spectrum_B_x")};
  const int ys[2] = {at("spectrum_A_y"), at("spectrum_B_y")};
  for (int d = 0; d < 2; ++d)
    if (snap.playing[d]) framebuffer.fill(xs[d], ys[d], w, h, black, false);
  for (int d = 0; d < 2; ++d)
    if (snap.playing[d]) drawScope(xs[d], at("scope_y"), w, h - 3, d, d == snap.selected);
}

void VTgui::drawScope(int x, int y, int w, int h, int deck, bool bright) {
  if (!engine->fmod || deck < 0 || static_cast<size_t>(deck) >= engine->fmod->decks.size()) return;
  if (w <= 0 || h <= 0) return;
  w = std::min(w, kScopeMaxWidth);
  vtaudio::Channel channel;
  {
    // The channel handle changes under the decks' guard; the wave data is read
    // outside it (the audio library answers from what it has mixed).
    std::lock_guard<std::mutex> hold(engine->fmod->guard);
    channel = engine->fmod->decks[deck]->channel;
  }
  std::array<float, kScopeMaxWidth> wave;
  if (channel.getWaveData(wave.data(), w, 0) != rigaudio::Result::Ok) return;

  const float level = bright ? kScopeBright : kScopeDim;
  const vtpixel ink = vtcolour(level, level, level);
  for (int i = 0; i < w; ++i) {
    // The last column has no value after it: it pairs the last value with itself.
    const int a = scopeRow(wave[i], h);
    const int b = scopeRow(wave[std::min(i + 1, w - 1)], h);
    const int top = std::min(a, b), bottom = std::max(a, b);
    framebuffer.fill(x + i, y + top, 1, bottom - top + 1, ink, false);
  }
}

void VTgui::drawOverviews() {
  if (!snapshot) return;
  const vtsnapshot& snap = *snapshot;
  const int w = at("spectrum_w"), h = at("spectrum_h");
  const int xs[2] = {at("spectrum_A_x"), at("spectrum_B_x")};
  const int ys[2] = {at("spectrum_A_y"), at("spectrum_B_y")};
  for (int d = 0; d < 2; ++d) framebuffer.fill(xs[d], ys[d], w, h - 1, fade, true);
  for (int d = 0; d < 2; ++d) framebuffer.frame(xs[d], ys[d], xs[d] + w, ys[d] + h, grey);

  if (!engine->fmod) return;
  const int unit = w / 100;
  for (int d = 0; d < 2; ++d) {
    if (static_cast<size_t>(d) >= engine->fmod->decks.size()) break;
    // The track may be replaced by another thread at any moment: what the overview
    // needs is copied under the decks' guard and drawn after letting go of it.
    shares_.clear();
    hidden_.clear();
    {
      std::lock_guard<std::mutex> hold(engine->fmod->guard);
      const vttrack* t = engine->fmod->decks[d]->track;
      if (!t || !t->loaded) continue;
      for (const vtlooppoint& lp : t->loopPoint) shares_.push_back(lp.percentage);
      for (const auto& [index, marker] : t->hiddenMarkers) hidden_.push_back(marker.percentage);
    }
    const int x0 = xs[d], y = ys[d];
    const int n = std::min(snap.loopPoints[d], static_cast<int>(shares_.size()));
    text(0, "1", x0 + 3, y + 2);
    int x = x0;
    for (int k = 0; k < n; ++k) {
      if (k == snap.current[d]) framebuffer.fill(x + 1, y + 1, unit * shares_[k] - 1, h / 2 - 1, dim, false);
      x += unit * shares_[k];
      if (k == n - 1) continue;
      framebuffer.line(x, y + 1, x, y + h / 2, green);
      char label[16];
      std::snprintf(label, sizeof label, "%i", k + 2);
      text(0, label, x + 3, y + 2);
    }
    for (int position : hidden_) {
      const int hx = x0 + unit * position;
      framebuffer.line(hx, y + 1, hx, y + h / 3, grey);
    }
    if (blink) {
      const int px = x0 + unit * snap.percentage[d];
      framebuffer.line(px, y + 1, px, y + h - 1, grey);
    }
  }
}
