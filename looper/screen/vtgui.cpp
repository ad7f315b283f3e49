// The screen object: construction with the layout table, opening the window, the frame
// and the key entry.
#include "looper/screen/vtgui.h"

#include <mutex>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"

const char* const kWindowTitle = "Vantor - live loopsystem (F1 for help)";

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

VTgui::VTgui() : engine(getEngine()) {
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
  framebuffer.clear();
}

void VTgui::open() {
  display = std::make_unique<fbwin::Display>();
  display->setListener(this);
  if (!display->open(kWindowTitle, width, height))
    vtfatal("could not open the window: %s", display->error().c_str());
  framebuffer.assign(static_cast<size_t>(width) * height, fbwin::Pixel{0, 0, 0, 0});
}

void VTgui::frame() {
  if (!display) return;
  clearRedrawFlags();
  display->update(framebuffer.data());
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
