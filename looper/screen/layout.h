// Where things stand on the looper's 800 by 600 screen: the layout table every drawing
// step reads its positions from, and the geometry of the loop point boxes. Kept apart
// from the screen object so that a program looking at the window (a test reading its
// pixels) finds the boxes where the screen draws them.
#pragma once

#include <map>
#include <string>

// The layout table: "margin", "spectrum_w", "spectrum_h", "scope_y", "spectrum_A_x",
// "spectrum_A_y", "spectrum_B_x", "spectrum_B_y", "deck_A_x", "deck_A_y", "deck_B_x",
// "deck_B_y", "lp_margin_x1", "lp_margin_x2", "lp_margin_y", "lp_width", "lp_height".
std::map<std::string, int> screenLayout();

struct vtrect {
  int x, y, w, h;
};

// Deck d's (0: A, 1: B) box of loop point k (0 for the first), one under the other with
// 10 pixels between them.
vtrect loopPointBox(const std::map<std::string, int>& layout, int deck, int k);

// The three bars a box of the current (green) or next (dim) loop point shows: columns
// counted from the box's left edge, drawn from kBoxBarInset below its top to
// kBoxBarInset above its bottom (that last row not included).
inline constexpr int kBoxBarColumns[3] = {5, 8, 11};
inline constexpr int kBoxBarInset = 5;
