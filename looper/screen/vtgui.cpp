// The screen object: construction with its colours and layout table, opening the
// window, and the frame with the deck texts, loop point boxes, speed and loop lines,
// the FX bank list and the help picture. The scope areas are drawn in vtscope.cpp, the
// keys handled in vtkeys.cpp.
#include "looper/screen/vtgui.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "looper/engine/vtchannel.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtsnapshot.h"
#include "looper/screen/builtin.h"
#include "looper/screen/gifdecoder.h"
#include "looper/screen/layout.h"

const char* const kWindowTitle = "Vantor - live loopsystem (F1 for help)";
const char* const kBackgroundFile = "vantor.gif";

// The window takes the framebuffer as it stands: both pixel types are four floats in
// the same order (ignored, blue, green, red).
static_assert(sizeof(vtpixel) == sizeof(fbwin::Pixel) && sizeof(vtpixel) == 4 * sizeof(float));
static_assert(offsetof(vtpixel, b) == offsetof(fbwin::Pixel, b) &&
              offsetof(vtpixel, g) == offsetof(fbwin::Pixel, g) &&
              offsetof(vtpixel, r) == offsetof(fbwin::Pixel, r));
// So do the spans of changed columns, one per row.
static_assert(sizeof(vtrowspan) == sizeof(fbwin::RowSpan) &&
              offsetof(vtrowspan, begin) == offsetof(fbwin::RowSpan, begin) &&
              offsetof(vtrowspan, end) == offsetof(fbwin::RowSpan, end));

namespace {
std::mutex screenMutex;
VTgui* screenInstance = nullptr;

// The longest track name shown; the rest is cut off.
constexpr size_t kNameShown = 22;
// The FX bank list shows at most this many FX names.
constexpr int kBankListNames = 16;
}  // namespace

VTgui* getScreen() {
  std::lock_guard<std::mutex> lock(screenMutex);
  if (!screenInstance) screenInstance = new VTgui();
  return screenInstance;
}

void destroyScreen() {
  VTgui* s;
  {
    std::lock_guard<std::mutex> lock(screenMutex);
    s = screenInstance;
    screenInstance = nullptr;
  }
  delete s;
}

VTgui::VTgui()
    : engine(getEngine()),
      framebuffer(0, 0),
      layout(screenLayout()),  // every position on the screen comes from this table
      black(vtcolours::black),
      fade(vtcolours::fade),
      shade(vtcolours::shade),
      grey(vtcolours::grey),
      dim(vtcolours::dim),
      green(vtcolours::green) {}

VTgui::~VTgui() {
  vtlog("VTgui::destruct!");
  if (display) display->close();
  layout.clear();
  fonts.clear();
  framebuffer = vtframebuffer(0, 0);
}

void VTgui::open() {
  display = std::make_unique<fbwin::Display>();
  display->setListener(this);
  if (!display->open(kWindowTitle, width, height))
    vtfatal("could not open the window: %s", display->error().c_str());
  framebuffer = vtframebuffer(width, height);
  framebuffer.setRowPitch(display->width());

  fonts.clear();
  fonts.emplace_back(std::string(kSmallFontPicture), 8, 0, vtfont::SmallSheet);
  fonts.emplace_back(std::string(kBigFontPicture), 36, -20, vtfont::BigSheet);

  if (!loadImage(kBackgroundFile, background, nullptr, 0, false))
    vtfatal("could not load/find background '%s'", kBackgroundFile);
  if (background.width != 800 || background.height != 600)
    vtfatal("file '%s' doesn't match 800x600 dimensions", kBackgroundFile);

  loadBuiltinPicture(kHelpPicture, helpImage);
}

void VTgui::text(int font, std::string_view s, int x, int y) {
  if (static_cast<size_t>(font) < fonts.size()) drawText(framebuffer, fonts[font], s, x, y);
}

void VTgui::frame() {
  if (!display) return;
  // The redraw requests are taken as the frame starts: one made from here on (a pad on
  // the MIDI thread, a switch at a marker on the audio thread) stays set and is drawn
  // by the next frame. Requests change state first and set their flag after, so the
  // snapshot filled below already holds every change whose request was taken.
  const vtredrawflags redraw = takeRedrawFlags();
  // The snapshot is refreshed five times a second, and at once when something changed
  // that needs a redraw; in between the frame shows the record as it stood.
  if (rateGate(5) || redraw.all || redraw.background || !snapshot) snapshot = engine->fillSnapshot();

  // The background over the whole frame; only what was drawn over it since the last
  // such copy needs putting back (the background never changes once loaded).
  if (redraw.all || redraw.background) framebuffer.copyBackdrop(background);
  drawScopes();
  drawOverviews();
  if (redraw.all || redraw.texts) drawDeckTexts();
  drawSpeedLines();
  drawLoopLines();
  if (bankIndicator() != -1) drawBankList();
  if (helpVisible) framebuffer.copyImage(helpImage, 23, 133, -1);

  // Only what the drawing touched is converted for the window, and only what then
  // differs from the shown image reaches it: a frame that changed nothing costs the
  // window nothing.
  const vtframebuffer& drawn = framebuffer;
  display->update(reinterpret_cast<const fbwin::Pixel*>(drawn.data()),
                  reinterpret_cast<const fbwin::RowSpan*>(drawn.changedRows()));
  framebuffer.clearChanges();
  if (!display->isOpen()) quit = true;
  blink = rateGate(19);
}

void VTgui::drawDeckTexts() {
  static const char* const kPickHint[2] = {"PRESS F2 TO PICK DIRECTORY",
                                           "PRESS F3 TO PICK DIRECTORY"};
  const vtsnapshot& snap = *snapshot;
  for (int d = 0; d < 2; ++d) {
    const int x = at(d == 0 ? "deck_A_x" : "deck_B_x");
    const int y = at(d == 0 ? "deck_A_y" : "deck_B_y");
    text(1, std::string_view(snap.name[d]).substr(0, kNameShown), x + 5, y + 40);

    if (engine->folder[d].empty()) {
      text(0, kPickHint[d], x + 11, y + 15);
      continue;
    }
    const vtchannel* deck =
        engine->fmod && static_cast<size_t>(d) < engine->fmod->decks.size() ? engine->fmod->decks[d].get()
                                                                            : nullptr;
    if (!deck || !deck->hasLoopPoints) continue;
    for (int k = 0; k < snap.loopPoints[d]; ++k) {
      const int state = k == snap.current[d] ? 1 : k == snap.next[d] ? 2 : 0;
      const vtrect box = loopPointBox(layout, d, k);
      drawLoopPointBox(box.x, box.y, box.w, box.h, k + 1, engine->markerName(d, k), state, d == snap.selected);
    }
  }
}

void VTgui::drawLoopPointBox(int x, int y, int w, int h, int number, const std::string& label,
                             int state, bool selected) {
  char head[16];
  std::snprintf(head, sizeof head, "%i.  ", number);
  std::string caption = head + label;
  for (char& c : caption) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  if (state == 0) {
    // The selected deck's boxes are set below black, so that they show black; the
    // other deck's darken the background.
    if (selected)
      framebuffer.fill(x, y, w, h, vtcolour(-0.5f, -0.5f, -0.5f), false);
    else
      framebuffer.fill(x, y, w, h, shade, true);
  } else {
    framebuffer.fill(x, y, w, h, black, false);
    const vtpixel& bars = state == 1 ? green : dim;
    for (int column : kBoxBarColumns)
      framebuffer.line(x + column, y + kBoxBarInset, x + column, y + h - kBoxBarInset, bars);
  }
  if (selected) framebuffer.frame(x, y, x + w, y + h, black);
  text(0, caption, x + 20, y + 11);
}

void VTgui::drawSpeedLines() {
  const vtsnapshot& snap = *snapshot;
  const int s = engine->selected;
  const bool shift = engine->fmod && static_cast<size_t>(s) < engine->fmod->decks.size() &&
                     engine->fmod->decks[s]->shift;
  for (int d = 0; d < 2; ++d) {
    if (snap.name[d].empty()) continue;
    const char* sign;
    if (snap.bending[d])
      sign = snap.bendUp[d] ? "+" : "-";
    else if (shift && snap.playing[d])
      sign = " ";
    else
      continue;
    char line[64];
    std::snprintf(line, sizeof line, "PITCH %f %s", snap.speed[d], sign);
    text(1, line, at(d == 0 ? "deck_A_x" : "deck_B_x") + 5, at(d == 0 ? "deck_A_y" : "deck_B_y") + 5);
  }
}

void VTgui::drawLoopLines() {
  static const char* const kModes[3] = {"OFF", "ON", "ON++"};
  const vtsnapshot& snap = *snapshot;
  for (int d = 0; d < 2; ++d) {
    const int mode = snap.loopMode[d];
    char line[32];
    std::snprintf(line, sizeof line, "LOOP: %s", mode >= 0 && mode <= 2 ? kModes[mode] : "");
    text(0, line, at(d == 0 ? "deck_A_x" : "deck_B_x") + 280, at(d == 0 ? "deck_A_y" : "deck_B_y") + 15);
  }
}

void VTgui::drawBankList() {
  const int x = at("spectrum_A_x"), w = at("spectrum_w");
  const int top = at("lp_margin_y") - 30 + at("spectrum_A_y");
  framebuffer.fill(x + 200, top, w, 259, black, false);
  framebuffer.frame(x + 200, top, x + w + 200, top + 260, grey);
  text(1, "SELECT SAMPLEBANK", x + 212, top + 12);

  const int bank = bankIndicator();
  const std::vector<std::string>& names = engine->fxList;
  const int count = std::min(static_cast<int>(names.size()), kBankListNames);
  for (int i = 0; i < count; ++i) {
    const bool marked = bank >= 0 && bank < 4 && i / 4 == bank;
    char line[300];
    std::snprintf(line, sizeof line, "%s %i %s", marked ? ">>" : "  ", i % 4 + 1, names[i].c_str());
    text(0, line, x + 207, top + 57 + 12 * i);
  }
}
