#include "bridge/ui/picture.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <numbers>
#include <string_view>

namespace korvex {

namespace {

// One shape of a picture, painted over what lies below it, and the region its
// pixels belong to (0 for the backdrop). The hit map comes from the same shapes,
// pixel centre by pixel centre, so picture and hit map always agree. The picture is
// computed here pixel by pixel (4 x 4 samples at the edges) rather than through a
// painter: it needs no font and no painting threads.
struct Shape {
  enum Kind { rect, ellipse, triangle } kind;  // a triangle points right within its box
  QRectF box;
  int region;
  QColor fill;

  bool contains(double x, double y) const {
    if (!box.contains(x, y)) return false;
    const QPointF c = box.center();
    switch (kind) {
      case rect: return true;
      case ellipse: {
        const double dx = (x - c.x()) / (box.width() / 2), dy = (y - c.y()) / (box.height() / 2);
        return dx * dx + dy * dy <= 1.0;
      }
      case triangle: return std::abs(y - c.y()) <= (box.right() - x) * box.height() / (2 * box.width());
    }
    return false;
  }
};

// A control: a dark edge, its face, and marks telling which one it is (a row of dots
// for its number, or a stop, play or record symbol).
void control(std::vector<Shape>& out, Shape::Kind kind, QRectF box, int region, QColor face, int dots = 0,
             std::string_view symbol = {}) {
  out.push_back({kind, box, region, QColor(12, 12, 14)});
  out.push_back({kind, box.adjusted(1, 1, -1, -1), region, face});
  const QColor mark(230, 230, 230);
  const QPointF c = box.center();
  for (int i = 0; i < dots; ++i)
    out.push_back({Shape::ellipse, QRectF(c.x() + (i - (dots - 1) / 2.0) * 4.0 - 1.3, c.y() - 1.3, 2.6, 2.6), region, mark});
  if (symbol == "stop") out.push_back({Shape::rect, QRectF(c.x() - 3, c.y() - 3, 6, 6), region, mark});
  if (symbol == "play") out.push_back({Shape::triangle, QRectF(c.x() - 3, c.y() - 4, 7, 8), region, mark});
  if (symbol == "rec") out.push_back({Shape::ellipse, QRectF(c.x() - 3.5, c.y() - 3.5, 7, 7), region, mark});
}

HitPicture render(int w, int h, const std::vector<Shape>& shapes) {
  HitPicture p;
  p.picture = QImage(w, h, QImage::Format_RGB888);
  p.picture.fill(QColor(38, 40, 46));
  p.hit.assign(static_cast<size_t>(w) * h, 0);
  for (const Shape& s : shapes) {
    const QRect area = s.box.toAlignedRect().intersected(QRect(0, 0, w, h));
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        int inside = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) inside += s.contains(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
        if (inside == 0) continue;
        const QRgb below = p.picture.pixel(x, y);
        auto mix = [inside](int under, int over) { return (under * (16 - inside) + over * inside + 8) / 16; };
        p.picture.setPixel(x, y, qRgb(mix(qRed(below), s.fill.red()), mix(qGreen(below), s.fill.green()),
                                      mix(qBlue(below), s.fill.blue())));
        if (s.contains(x + 0.5, y + 0.5)) p.hit[static_cast<size_t>(y) * w + x] = static_cast<std::uint8_t>(s.region);
      }
  }
  return p;
}

// The eight pads around a ring, in ring order: upper left, left, lower left, lower,
// lower right, right, upper right, upper.
QPointF padCentre(QPointF ring, double radius, int i) {
  const double angle = (135.0 + 45.0 * i) * std::numbers::pi / 180.0;  // counter-clockwise
  return {ring.x() + radius * std::cos(angle), ring.y() - radius * std::sin(angle)};
}

QRectF around(QPointF c, double r) { return {c.x() - r, c.y() - r, 2 * r, 2 * r}; }

}  // namespace

int HitPicture::regionAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height()) return 0;
  return hit[static_cast<size_t>(y) * picture.width() + x];
}

HitPicture controllerPicture() {
  const QColor pad(200, 110, 20), button(90, 94, 104), stick(70, 74, 84);
  const QPointF rings[2] = {{72, 108}, {304, 108}};
  std::vector<Shape> s;
  // the body and the dark surrounds of the rings
  s.push_back({Shape::rect, QRectF(2, 2, kControllerWidth - 4, kControllerHeight - 4), kRegionNone, QColor(58, 60, 68)});
  for (QPointF c : rings) s.push_back({Shape::ellipse, around(c, 66), kRegionNone, QColor(30, 31, 36)});
  for (QPointF c : rings) {
    control(s, Shape::ellipse, around(c, 38), kRegionRings, QColor(24, 24, 28));
    for (int i = 0; i < 8; ++i) control(s, Shape::ellipse, around(padCentre(c, 53, i), 10), kRegionTracks, pad);
  }
  control(s, Shape::rect, {8, 186, 30, 14}, kRegionTracks, button, 1);    // left lock
  control(s, Shape::rect, {338, 186, 30, 14}, kRegionTracks, button, 1);  // right lock
  control(s, Shape::rect, {176, 100, 24, 12}, kRegionTracks, button, 2);  // solo
  for (int i = 0; i < 3; ++i) control(s, Shape::rect, {150.0 + 28 * i, 12, 20, 14}, kRegionWarp, button, i + 1);
  control(s, Shape::ellipse, around({188, 62}, 26), kRegionJoystick, stick);
  const char* play[3] = {"stop", "play", "rec"};
  for (int i = 0; i < 3; ++i) control(s, Shape::rect, {150.0 + 28 * i, 122, 20, 14}, kRegionPlayRec, button, 0, play[i]);
  for (int i = 0; i < 4; ++i) control(s, Shape::rect, {144.0 + 23 * i, 146, 19, 14}, kRegionMacro, button, i + 1);
  control(s, Shape::rect, {140, 174, 96, 26}, kRegionFader, QColor(56, 58, 66));
  control(s, Shape::rect, {182, 177, 12, 20}, kRegionFader, QColor(210, 210, 215));
  return render(kControllerWidth, kControllerHeight, s);
}

HitPicture trackPicture() {
  const QPointF rings[2] = {{70, 81}, {210, 81}};
  std::vector<Shape> s;
  for (QPointF c : rings) s.push_back({Shape::ellipse, around(c, 34), kRegionNone, QColor(24, 24, 28)});
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 8; ++i) control(s, Shape::ellipse, around(padCentre(rings[r], 54, i), 14), 1 + 8 * r + i, QColor(200, 110, 20), i + 1);
  return render(kTrackPictureWidth, kTrackPictureHeight, s);
}

QRgb hoverBlend(QRgb c) {
  return qRgb((qRed(c) + 128) / 2, (qGreen(c) + 128) / 2, (qBlue(c) + 224) / 2);
}

QImage highlighted(const HitPicture& p, int region) {
  QImage out = p.picture.copy();
  if (region == 0) return out;
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x)
      if (p.regionAt(x, y) == region) out.setPixel(x, y, hoverBlend(out.pixel(x, y)));
  return out;
}

// ---------------------------------------------------------------------------

PictureView::PictureView(HitPicture picture, QWidget* parent)
    : QWidget(parent), picture_(std::move(picture)), shown_(picture_.picture.convertToFormat(QImage::Format_RGB32)) {
  setFixedSize(picture_.picture.size());
  setMouseTracking(true);
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter g(this);
  g.drawImage(0, 0, shown_);
}

void PictureView::hover(int region) {
  if (region == hovered_) return;
  hovered_ = region;
  // Kept in the screen's own 32-bit layout, so painting copies it as it is.
  shown_ = highlighted(picture_, region).convertToFormat(QImage::Format_RGB32);
  if (region) setCursor(Qt::PointingHandCursor);
  else unsetCursor();
  update();
}

void PictureView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  hover(picture_.regionAt(p.x(), p.y()));
}

void PictureView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint p = e->position().toPoint();
  if (int region = picture_.regionAt(p.x(), p.y())) emit clicked(region, p.x());
}

void PictureView::leaveEvent(QEvent*) { hover(0); }

}  // namespace korvex
