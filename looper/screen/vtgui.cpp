// The screen object: construction with the layout table, opening the window, the frame
// and the key entry.
#include "looper/screen/vtgui.h"

#include <cstddef>
#include <mutex>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/screen/builtin.h"
#include "looper/screen/gifdecoder.h"

const char* const kWindowTitle = "Vantor - live loopsystem (F1 for help)";
const char* const kBackgroundFile = "vantor.gif";

// The window takes the framebuffer as it stands: both pixel types are four floats in
// the same order (ignored, blue, green, red).
static_assert(sizeof(vtpixel) == sizeof(fbwin::Pixel) && sizeof(vtpixel) == 4 * sizeof(float));
static_assert(offsetof(vtpixel, b) == offsetof(fbwin::Pixel, b) &&
              offsetof(vtpixel, g) == offsetof(fbwin::Pixel, g) &&
              offsetof(vtpixel, r) == offsetof(fbwin::Pixel, r));

namespace {
std::mutex screenMutex;
VTgui* screenInstance = nullptr;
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

VTgui::VTgui() : engine(getEngine()), framebuffer(0, 0) {
  // Every position on the screen comes from this table, filled in this order.
  layout["margin"] = 25;
  layout["spectrum_w"] = 365;
  layout["spectrum_h"] = 60;
  layout["scope_y"] = 23;
  layout["spectrum_A_x"] = layout["margin"];
  layout["spectrum_A_y"] = layout["margin"];
  layout["spectrum_B_x"] = layout["margin"] / 2 + 400;
  layout["spectrum_B_y"] = layout["margin"];
  layout["deck_A_x"] = layout["margin"];
  layout["deck_A_y"] = layout["spectrum_h"] - 13;
  layout["deck_B_x"] = layout["spectrum_B_x"];
  layout["deck_B_y"] = layout["spectrum_h"] - 13;
  layout["lp_margin_x1"] = layout["spectrum_A_x"];
  layout["lp_margin_x2"] = layout["spectrum_B_x"];
  layout["lp_margin_y"] = layout["margin"] + layout["spectrum_h"] + 50;
  layout["lp_width"] = layout["spectrum_w"];
  layout["lp_height"] = 34;
}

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

void VTgui::frame() {
  if (!display) return;
  clearRedrawFlags();
  display->update(reinterpret_cast<const fbwin::Pixel*>(framebuffer.data()));
  if (!display->isOpen()) quit = true;
  blink = rateGate(19);
}

void VTgui::onKeyDown(fbwin::Display&, int key) {
  switch (key) {
    case fbwin::Key::Tab:
      engine->selected = (engine->selected + 1) % 2;
      requestRedraw(0);
      break;
    case fbwin::Key::F1:
      helpVisible = !helpVisible;
      requestRedraw(0);
      break;
    default:
      break;
  }
}
