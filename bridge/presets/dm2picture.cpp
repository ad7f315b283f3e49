/*
 * Renders a mapping as an SVG drawing of the controller, with each control captioned by the looper
 * action it sends. describe turns a button or parameter into that caption through looperNote and
 * looperController, and Svg collects the drawn elements into one string. dm2Picture places
 * everything at fixed pixel positions: the two rings with eight pads each, a grid of keys, the
 * macros, the joystick and the fader, then a legend. A section that is not in button mode gets
 * empty captions on its keys. Each call builds a new Svg, and nothing is kept between calls.
 */
#include "bridge/presets/dm2picture.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace korvex {

// Notes 60-67 are deck A's loop points 1-8 and notes 68-75 are deck B's; e.g. note 70 is deck B,
// and 70 - 68 + 1 = 3 gives "B loop 3".
std::string looperNote(int note) {
  if (note >= 60 && note <= 75) {
    const bool deckB = note >= 68;
    return std::string(deckB ? "B" : "A") + " loop " + std::to_string(note - (deckB ? 68 : 60) + 1);
  }
  // Notes 40-43 become FX 1-4 (note - 39), so 40 is "FX 1".
  if (note >= 40 && note <= 43) return "FX " + std::to_string(note - 39);
  switch (note) {
    case 0: return "stop";
    case 1: return "restart";
    case 2: return "next track";
    case 38: return "deck A";
    case 39: return "deck B";
    case 80: return "Shift";
    // Any other note, negative ones included, gives "", which callers treat as doing nothing.
    default: return "";
  }
}

// Unlisted controllers, e.g. 4-6 or 11, give "".
std::string looperController(int controller) {
  switch (controller) {
    case 1: return "filter A";
    case 2: return "filter A+B";
    case 3: return "filter B";
    case 7: return "delay A";
    case 8: return "delay A+B";
    case 9: return "delay B";
    case 10: return "delay time";
    case 12: return "jog A";
    case 13: return "jog B";
    default: return "";
  }
}

namespace {

// Only what reaches the looper: notes and controllers on MIDI channel 1.
bool onChannel1(const mapping_t& m, int vchannel) {
  // A negative or out-of-range index counts as not reaching the looper, so ch is never read
  // outside its nchannels entries.
  return vchannel >= 0 && vchannel < m.vchannel.nchannels && m.vchannel.ch[vchannel].cto == 0;
}

// A non-multi button is described only when it is on channel 1 and in key or ctrl mode; every
// other mode gives "".
std::string describe(const mapping_t& m, const button_t& b) {
  if (b.type == kind_t::multi) {
    // The warp buttons' kind: entries that point the joystick's axes at a bank.
    for (const auto& e : b.multi)
      if (e.button.mode == evmode_t::event && std::string(e.button.eventname) == "joy X") {
        // An entry that points at any other bank falls through to the generic rule below.
        std::string bank = e.button.eventtarget;
        if (bank == "bank 1") return "stick: A";
        if (bank == "bank 2") return "stick: A+B";
        if (bank == "bank 3") return "stick: B";
      }
    // Otherwise what it plays, when all its entries (nested ones too) play one thing,
    // as a pad that sends nothing on release does.
    std::string only;
    // E.g. a pad whose entries are "A loop 3" and a release that sends nothing gives "A loop 3";
    // entries "A loop 3" and "B loop 3" give "several" at the first difference.
    for (const auto& e : b.multi) {
      std::string d = describe(m, e.button);
      if (d.empty()) continue;
      if (!only.empty() && d != only) return "several";
      only = d;
    }
    // A multi whose entries all describe as empty is reported as "several", not "".
    return only.empty() ? "several" : only;
  }
  if (!onChannel1(m, b.vchannel)) return "";
  if (b.mode == evmode_t::key) return looperNote(b.key);
  if (b.mode == evmode_t::ctrl) return looperController(b.controller);
  return "";
}

// A multi parameter joins every non-empty entry in order, e.g. "filter A | delay A"; a bend-mode
// parameter never names a looper controller.
std::string describe(const mapping_t& m, const parameter_t& p) {
  if (p.type == kind_t::multi) {
    std::string out;
    for (const auto& e : p.multi) {
      std::string d = describe(m, e.parameter);
      if (d.empty()) continue;
      if (!out.empty()) out += " | ";
      out += d;
    }
    return out;
  }
  if (!onChannel1(m, p.vchannel) || p.mode == parmode_t::bend) return "";
  return looperController(p.controller);
}

// Only &, < and > are replaced, which covers text content, the one place text() uses it.
std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

class Svg {
 public:
  // The width and height equal the viewBox, so one drawing unit is one pixel and every coordinate
  // below is in pixels.
  Svg(int w, int h) {
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
            std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) +
            "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
  }
  void raw(const std::string& s) { out_ += s + "\n"; }
  // r becomes the corner radius rx; the stroke defaults to the grey outline.
  void rect(double x, double y, double w, double h, double r, const char* fill, const char* stroke = "#5a5f6b") {
    out_ += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" rx=\"%.1f\" fill=\"%s\" stroke=\"%s\"/>\n",
                x, y, w, h, r, fill, stroke);
  }
  void circle(double cx, double cy, double r, const char* fill, const char* stroke = "#5a5f6b") {
    out_ += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"%s\" stroke=\"%s\" stroke-width=\"2\"/>\n", cx, cy,
                r, fill, stroke);
  }
  // An anchor of "middle" centres the text on x; the legend passes "start" to left-align it.
  void text(double x, double y, const std::string& s, int size, const char* fill, bool bold = false,
            const char* anchor = "middle") {
    out_ += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"%d\" fill=\"%s\" text-anchor=\"%s\"%s>", x, y, size, fill,
                anchor, bold ? " font-weight=\"bold\"" : "") +
            esc(s) + "</text>\n";
  }
  std::string done() { return out_ + "</svg>\n"; }

 private:
  // fmt formats into a 512-byte buffer; text() keeps captions out of that buffer by appending
  // esc(s) after the formatted opening tag.
  template <class... T>
  static std::string fmt(const char* f, T... v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, v...);
    return buf;
  }
  std::string out_;
};

constexpr const char* kBody = "#2b2e35";
constexpr const char* kKey = "#3d414b";
constexpr const char* kLabel = "#aab0bd";
constexpr const char* kAction = "#ffffff";
constexpr const char* kDeckColour[2] = {"#e8912d", "#3d9be9"};

// What a joystick axis drives; an axis played from its centre names the push that
// moves it away from its resting value (X is inverted, so its positive side is left).
std::string axisLabel(const mapping_t& m, const parameter_t& axis, const char* name, const char* positiveSide) {
  // Half mode on the axis itself or on any of its multi entries counts; e.g. Y in half mode
  // driving "filter A" gives "Y, pushed down: filter A".
  bool fromCentre = axis.mode == parmode_t::half;
  for (const auto& e : axis.multi) fromCentre = fromCentre || e.parameter.mode == parmode_t::half;
  return std::string(name) + (fromCentre ? std::string(", pushed ") + positiveSide : std::string()) + ": " +
         describe(m, axis);
}

// A labelled key: the control's name above, what it does below.
void key(Svg& svg, double x, double y, double w, double h, const std::string& name, const std::string& action) {
  // The name sits 14 px below the key's top and the action 8 px above its bottom, in bold.
  svg.rect(x, y, w, h, 6, kKey);
  svg.text(x + w / 2, y + 14, name, 10, kLabel);
  svg.text(x + w / 2, y + h - 8, action, 11, kAction, true);
}

}  // namespace

std::string dm2Picture(mapping_t& m) {
  const int width = 960, height = 600;
  Svg svg(width, height);
  // The body ends at y 510, and the legend below it fills y 532-586 within the 600 px height.
  svg.rect(10, 10, width - 20, 500, 60, kBody, "#16181c");

  // The rings with their eight pads, at the controller's positions: upper-left, left,
  // lower-left, lower, lower-right, right, upper right, upper.
  const double ringX[2] = {185, 775}, ringY = 250, ringR = 74, orbit = 140, padR = 30;
  // Degrees counter-clockwise from the right, indexed by the pad's bit.
  const double angle[8] = {135, 180, 225, 270, 315, 0, 45, 90};
  for (int side = 0; side < 2; ++side) {
    const scratch_t& s = m.scratch[side];
    svg.circle(ringX[side], ringY, ringR + 14, "#1d1f24");
    svg.circle(ringX[side], ringY, ringR, "#4a4f5a");
    svg.text(ringX[side], ringY - 8, side == 0 ? "left ring" : "right ring", 11, kLabel);
    svg.text(ringX[side], ringY + 12, describe(m, s.scratch), 15, kAction, true);
    svg.text(ringX[side], ringY + 30, "Shift: speed", 11, kLabel);
    for (int bit = 0; bit < 8; ++bit) {
      const double a = angle[bit] * M_PI / 180.0;
      // y subtracts the sine because SVG's y grows downward; e.g. bit 0 at 135° on the left ring
      // lands near (86, 151), up and left of the centre (185, 250).
      const double x = ringX[side] + orbit * std::cos(a), y = ringY - orbit * std::sin(a);
      // The left ring's pads are tracks 0-7, the right ring's 8-15.
      const button_t& pad = m.tracks.track[side * 8 + bit];
      svg.circle(x, y, padR, kDeckColour[side], "#16181c");
      std::string d = describe(m, pad);
      // "A loop 3" shows as a big 3 with "A loop" above it
      std::size_t space = d.rfind(' ');
      // A caption without a space, such as "stop" or "", leaves the small upper line empty and
      // shows whole in the big line.
      svg.text(x, y - 6, space == std::string::npos ? "" : d.substr(0, space), 9, "#16181c", true);
      svg.text(x, y + 14, space == std::string::npos ? d : d.substr(space + 1), 18, "#16181c", true);
    }
  }

  // The middle: three rows of three keys, the macros, the joystick, A / fader / B.
  const double x0 = 375, w = 64, h = 40, gap = 9;
  // The third row is drawn as L lock, Solo, R lock but reads tracks.button 0, 2, 1, so Solo is
  // button 2.
  struct Row {
    const char* names[3];
    const button_t* events[3];
  } rows[3] = {
      {{"warp 1", "warp 2", "warp 3"}, {&m.warp.button[0], &m.warp.button[1], &m.warp.button[2]}},
      {{"Stop", "Play", "Rec"}, {&m.playrec.button[0], &m.playrec.button[1], &m.playrec.button[2]}},
      {{"L lock", "Solo", "R lock"}, {&m.tracks.button[0], &m.tracks.button[2], &m.tracks.button[1]}},
  };
  // The warp row is always described; the transport and lock rows only when their section is in
  // button mode, and otherwise their keys are drawn with no action.
  const bool rowUsed[3] = {true, m.playrec.mode == playrecmode_t::button, m.tracks.mode == trackmode_t::button};
  // Rows are 50 px apart (40 high plus 10), at y 40, 90 and 140.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      key(svg, x0 + c * (w + gap), 40 + r * (h + 10), w, h, rows[r].names[c],
          rowUsed[r] ? describe(m, *rows[r].events[c]) : "");
  // (192 + 18 - 18) / 4 = 48, so four 48 px macros with three 6 px gaps span 210 px, the same as
  // three 64 px keys with two 9 px gaps.
  const double mw = (3 * w + 2 * gap - 3 * 6) / 4;
  for (int i = 0; i < 4; ++i)
    key(svg, x0 + i * (mw + 6), 190, mw, h, "macro " + std::to_string(i + 1),
        m.macro.mode == macromode_t::button ? describe(m, m.macro.button[i]) : "");

  const double jx = 420, jy = 250, js = 120;
  svg.rect(jx, jy, js, js, 12, "#1d1f24");
  svg.circle(jx + js / 2, jy + js / 2, 16, kKey);
  svg.text(jx + js / 2, jy + 14, "joystick", 10, kLabel);
  svg.text(jx + js / 2, jy + js + 16, axisLabel(m, m.joy.axis[0], "X", "left"), 10, kAction);
  svg.text(jx + js / 2, jy + js + 30, axisLabel(m, m.joy.axis[1], "Y", "down"), 10, kAction);

  // A and B are captioned only in button mode, while the crossfader's own caption is always drawn.
  const bool buttons = m.fader.mode == fadermode_t::button;
  key(svg, 360, 420, 56, h, "A", buttons ? describe(m, m.fader.a) : "");
  key(svg, 544, 420, 56, h, "B", buttons ? describe(m, m.fader.b) : "");
  svg.rect(424, 426, 112, 28, 4, "#1d1f24");
  svg.rect(474, 422, 12, 36, 3, kLabel);
  svg.text(480, 478, "crossfader: " + describe(m, m.fader.fader), 10, kAction);

  // What Shift changes, and the deck colours.
  const char* legend[] = {
      "Shift (hold L lock, Solo or R lock) with:  a pad: loop points 9-16  |  Play: speed back to normal  |  Rec: previous track",
      "A / B: loop mode of that deck  |  macro 1-4: choose FX bank 1-4  |  a ring: change that deck's speed",
      "Pads 1-8, clockwise from the top, choose the next loop point; the deck switches at the next marker. Rec: next track (stopped).",
      "The stick at rest: filter open, echo off. Rings: clockwise bends up, counter-clockwise down; with Shift, clockwise speeds up.",
  };
  // Legend lines are left-aligned at x 30 and 18 px apart.
  for (int i = 0; i < 4; ++i) svg.text(30, 532 + i * 18, legend[i], 12, "#333333", false, "start");
  svg.circle(width - 200, 536, 8, kDeckColour[0], "#16181c");
  svg.text(width - 186, 540, "deck A", 12, "#333333", false, "start");
  svg.circle(width - 110, 536, 8, kDeckColour[1], "#16181c");
  svg.text(width - 96, 540, "deck B", 12, "#333333", false, "start");
  // done() returns the text with the closing tag added and leaves out_ unchanged.
  return svg.done();
}

}  // namespace korvex
