/*
 * Builds the table of screen positions by name and places loop point boxes from it. screenLayout
 * fills a map in which later entries are computed from earlier ones. loopPointBox reads that map
 * with at(), so any key the table lacks throws std::out_of_range instead of reading as 0.
 */
#include "looper/screen/layout.h"

std::map<std::string, int> screenLayout() {
  std::map<std::string, int> layout;
  // Filled in this order: later values are derived from earlier ones.
  layout["margin"] = 25;
  layout["spectrum_w"] = 365;
  layout["spectrum_h"] = 60;
  layout["scope_y"] = 23;
  layout["spectrum_A_x"] = layout["margin"];
  layout["spectrum_A_y"] = layout["margin"];
  // Integer division: 25 / 2 + 400 gives 412.
  layout["spectrum_B_x"] = layout["margin"] / 2 + 400;
  layout["spectrum_B_y"] = layout["margin"];
  layout["deck_A_x"] = layout["margin"];
  // 60 - 13 gives 47, and deck B uses the same row.
  layout["deck_A_y"] = layout["spectrum_h"] - 13;
  layout["deck_B_x"] = layout["spectrum_B_x"];
  layout["deck_B_y"] = layout["spectrum_h"] - 13;
  layout["lp_margin_x1"] = layout["spectrum_A_x"];
  layout["lp_margin_x2"] = layout["spectrum_B_x"];
  // 25 + 60 + 50 gives 135, the top of each deck's first loop point box.
  layout["lp_margin_y"] = layout["margin"] + layout["spectrum_h"] + 50;
  layout["lp_width"] = layout["spectrum_w"];
  layout["lp_height"] = 34;
  return layout;
}

vtrect loopPointBox(const std::map<std::string, int>& layout, int deck, int k) {
  // Boxes are 34 + 10 = 44 pixels apart. Deck 1, k = 2 gives x 412, y 135 + 88 = 223, w 365, h 34.
  const int step = layout.at("lp_height") + 10;
  return {layout.at(deck == 0 ? "lp_margin_x1" : "lp_margin_x2"), layout.at("lp_margin_y") + k * step,
          layout.at("lp_width"), layout.at("lp_height")};
}
