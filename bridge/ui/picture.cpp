#include "bridge/ui/picture.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>
#include <functional>
#include <numbers>

namespace korvex {

namespace {

// One control of a picture: its outline (for drawing) and its region number. The hit
// map is computed from the same outline, pixel centre by pixel centre, so the two
// always agree.
struct Shape {
  enum Kind { rect, ellipse } kind;
  QRectF box;
  int region;
  QColor fill;
  QString label;

  bool contains(double x, double y) const {
    if (kind == rect) return box.contains(x, y);
    const QPointF c = box.center();
    const double dx = (x - c.x()) / (box.width() / 2), dy = (y - c.y()) / (box.height() / 2);
    return dx * dx + dy * dy <= 1.0;
  }
};

HitPicture render(int w, int h, const std::vector<Shape>& shapes, const std::function<void(QPainter&)>& backdrop) {
  HitPicture p;
  p.picture = QImage(w, h, QImage::Format_RGB888);
  p.picture.fill(QColor(38, 40, 46));
  {
    QPainter g(&p.picture);
    g.setRenderHint(QPainter::Antialiasing);
    backdrop(g);
    QFont f = g.font();
    f.setPixelSize(8);
    g.setFont(f);
    for (const Shape& s : shapes) {
      g.setPen(QPen(QColor(12, 12, 14), 1));
      g.setBrush(s.fill);
      if (s.kind == Shape::rect)
        g.drawRoundedRect(s.box.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
      else
        g.drawEllipse(s.box.adjusted(0.5, 0.5, -0.5, -0.5));
      if (!s.label.isEmpty()) {
        g.setPen(QColor(230, 230, 230));
        g.drawText(s.box, Qt::AlignCenter, s.label);
      }
    }
  }
  p.hit.assign(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (const Shape& s : shapes)  // later shapes lie on top
        if (s.contains(x + 0.5, y + 0.5)) p.hit[static_cast<size_t>(y) * w + x] = static_cast<std::uint8_t>(s.region);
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
  const QColor pad(200, 110, 20), button(90, 94, 104), ring(24, 24, 28), stick(70, 74, 84);
  const QPointF rings[2] = {{72, 108}, {304, 108}};
  std::vector<Shape> s;
  for (QPointF c : rings) {
    s.push_back({Shape::ellipse, around(c, 38), kRegionRings, ring, {}});
    for (int i = 0; i < 8; ++i) s.push_back({Shape::ellipse, around(padCentre(c, 53, i), 10), kRegionTracks, pad, {}});
  }
  s.push_back({Shape::rect, {8, 186, 30, 14}, kRegionTracks, button, "lock"});
  s.push_back({Shape::rect, {338, 186, 30, 14}, kRegionTracks, button, "lock"});
  s.push_back({Shape::rect, {176, 100, 24, 12}, kRegionTracks, button, "solo"});
  for (int i = 0; i < 3; ++i) s.push_back({Shape::rect, {150.0 + 28 * i, 12, 20, 14}, kRegionWarp, button, QString::number(i + 1)});
  s.push_back({Shape::ellipse, around({188, 62}, 26), kRegionJoystick, stick, {}});
  const char* play[3] = {"\u25a0", "\u25b6", "\u25cf"};
  for (int i = 0; i < 3; ++i) s.push_back({Shape::rect, {150.0 + 28 * i, 122, 20, 14}, kRegionPlayRec, button, QString::fromUtf8(play[i])});
  for (int i = 0; i < 4; ++i) s.push_back({Shape::rect, {144.0 + 23 * i, 146, 19, 14}, kRegionMacro, button, QString::number(i + 1)});
  s.push_back({Shape::rect, {140, 174, 96, 26}, kRegionFader, QColor(56, 58, 66), {}});
  s.push_back({Shape::rect, {182, 177, 12, 20}, kRegionFader, QColor(210, 210, 215), {}});
  return render(kControllerWidth, kControllerHeight, s, [&](QPainter& g) {
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(58, 60, 68));
    g.drawRoundedRect(QRectF(2, 2, kControllerWidth - 4, kControllerHeight - 4), 18, 18);
    g.setBrush(QColor(30, 31, 36));
    for (QPointF c : rings) g.drawEllipse(around(c, 66));
    g.setPen(QColor(170, 170, 175));
    g.drawText(QRectF(140, 200, 96, 12), Qt::AlignCenter, "A    B");
  });
}

HitPicture trackPicture() {
  const QPointF rings[2] = {{70, 81}, {210, 81}};
  std::vector<Shape> s;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 8; ++i)
      s.push_back({Shape::ellipse, around(padCentre(rings[r], 54, i), 14), 1 + 8 * r + i, QColor(200, 110, 20),
                   QString::number(8 * r + i + 1)});
  return render(kTrackPictureWidth, kTrackPictureHeight, s, [&](QPainter& g) {
    g.setPen(Qt::NoPen);
    g.setBrush(QColor(24, 24, 28));
    for (QPointF c : rings) g.drawEllipse(around(c, 34));
  });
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
    : QWidget(parent), picture_(std::move(picture)), shown_(picture_.picture) {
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
  shown_ = highlighted(picture_, region);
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
