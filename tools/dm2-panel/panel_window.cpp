// Drawing and input of the virtual DM2's window.
#include "tools/dm2-panel/panel_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <numbers>

namespace panel {
namespace {

// Panel geometry in pixels; the window is 70 px taller than kHeight to leave room for the keys
// text and the status row.
constexpr double kWidth = 960, kHeight = 470;
constexpr double kRingRadius = 95, kLightRadius = 106, kPadOrbit = 150, kPadRadius = 24;
// The left and right ring centres; the pads orbit each at kPadOrbit. That keeps the pads (inner
// edge at 126) clear of the lights (outer edge at 113).
const QPointF kRingCentre[2] = {{200, 240}, {760, 240}};
// The joystick's spring: back to the centre in 12 steps of 3 ms.
constexpr int kSpringSteps = 12;
// The spring takes 12 × 3 = 36 ms in all.
constexpr int kSpringStepMs = 3;
// Ring positions by bit: upper-left, left, lower-left, lower, lower-right, right,
// upper right, upper (degrees, counter-clockwise from the right).
constexpr double kPositionAngle[8] = {135, 180, 225, 270, 315, 0, 45, 90};
// Dragging a ring through 90 degrees gives 45 ticks. Painting uses the same factor, so the grip
// mark follows the pointer.
constexpr double kDegreesPerTick = 2.0;  // a ring turned by the mouse: one tick per 2 degrees

// The y term is subtracted because screen y grows downward, which puts 90 degrees straight up: the
// ring centre (200, 240) at radius 150 and 90 degrees gives (200, 90).
QPointF onCircle(QPointF centre, double radius, double degrees) {
  const double r = degrees * std::numbers::pi / 180.0;
  return {centre.x() + radius * std::cos(r), centre.y() - radius * std::sin(r)};
}

// The inverse of onCircle, in degrees from -180 to 180, counter-clockwise from the right.
double angleOf(QPointF centre, QPointF p) {
  return std::atan2(-(p.y() - centre.y()), p.x() - centre.x()) * 180.0 / std::numbers::pi;
}

// Only buttons have captions; pads, axes and rings get "".
const char* label(const Control& c) {
  static const std::pair<const char*, const char*> labels[] = {
      {"stop", "Stop"},     {"play", "Play"},   {"record", "Rec"},     {"warp1", "Warp 1"},
      {"warp2", "Warp 2"},  {"warp3", "Warp 3"}, {"left-lock", "L lock"}, {"right-lock", "R lock"},
      {"solo", "Solo"},     {"a", "A"},          {"b", "B"},          {"macro1", "M1"},
      {"macro2", "M2"},     {"macro3", "M3"},   {"macro4", "M4"},
  };
  for (auto& [name, text] : labels)
    if (std::string(name) == c.name) return text;
  return "";
}

}  // namespace

// A hit area for one control: round when radius > 0, otherwise the rectangle. index is the spot's
// place in spots_ and also its slot in latched_.
struct PanelWindow::Spot {
  const Control* control;
  QRectF rect;      // buttons, axes
  QPointF centre;   // pads and rings (round)
  double radius = 0;
  int index = 0;

  bool contains(QPointF p) const {
    if (radius > 0) return std::hypot(p.x() - centre.x(), p.y() - centre.y()) <= radius;
    return rect.contains(p);
  }
};

// The pads and rings are placed from the control table, and the buttons, joystick and crossfader
// by fixed coordinates. joyy gets no spot of its own because the joyx spot drives both axes.
PanelWindow::PanelWindow(PanelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle("DM2 panel: virtual controller");
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(false);
  spring_ = new QTimer(this);
  spring_->setInterval(kSpringStepMs);
  connect(spring_, &QTimer::timeout, this, &PanelWindow::springStep);

  auto add = [&](const char* name, QRectF rect, QPointF centre = {}, double radius = 0) {
    // Each name must exist in the control table, since painting and input dereference control
    // without a check.
    auto* s = new Spot{findControl(name), rect, centre, radius, static_cast<int>(spots_.size())};
    spots_.push_back(s);
  };
  for (const Control& c : controls()) {
    if (c.kind == ControlKind::track) {
      const int side = c.index / 8, bit = c.index % 8;
      add(c.name, {}, onCircle(kRingCentre[side], kPadOrbit, kPositionAngle[bit]), kPadRadius);
    } else if (c.kind == ControlKind::ring) {
      add(c.name, {}, kRingCentre[c.index], kRingRadius);
    }
  }
  // A 3 × 3 button grid with a 72 px column pitch and rows 40 px apart from y = 30.
  const double x0 = 376, w = 64, gap = 8;
  const char* rows[3][3] = {{"warp1", "warp2", "warp3"}, {"stop", "play", "record"}, {"left-lock", "solo", "right-lock"}};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) add(rows[row][col], QRectF(x0 + col * (w + gap), 30 + row * 40, w, 28));
  const char* macros[4] = {"macro1", "macro2", "macro3", "macro4"};
  for (int col = 0; col < 4; ++col) add(macros[col], QRectF(x0 + col * 54, 150, 46, 28));
  add("joyx", QRectF(415, 195, 130, 130));  // the joystick pad moves both axes
  add("a", QRectF(376, 345, 40, 28));
  add("crossfader", QRectF(424, 345, 112, 28));
  add("b", QRectF(544, 345, 40, 28));
  // Sized only after every spot is added, so each spot's index has a slot.
  latched_.assign(spots_.size(), false);

  status_ = new QLabel(this);
  auto* calibrateButton = new QPushButton("Calibrate...", this);
  // NoFocus keeps keyboard focus on the panel, so a click on the button does not take away the
  // keys that play the controls.
  calibrateButton->setFocusPolicy(Qt::NoFocus);
  calibrateButton->setToolTip("Write the calibration values to the registry, as the calibration tool does");
  auto* keys = new QLabel(
      "Keys: left pads 1-8 and right pads Q-I, clockwise from the top; Stop/Play/Rec Z X C, Warp V B N, locks [ ], Solo P, A/B: A S, "
      "macros F1-F4, crossfader - =, left ring , . right ring \xE2\x86\x90 \xE2\x86\x92 (Shift: faster). "
      "Right click holds a button; the wheel turns a ring.",
      this);
  keys->setWordWrap(true);
  for (QLabel* text : {keys, status_}) text->setStyleSheet("color: #d0d2da;");
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(status_, 1);
  bottom->addWidget(calibrateButton);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(keys);
  layout->addLayout(bottom);
  setMinimumSize(int(kWidth), int(kHeight) + 70);
  resize(int(kWidth), int(kHeight) + 70);

  connect(calibrateButton, &QPushButton::clicked, this, [this] { calibrate(); });
  // About 30 times a second it repaints and refreshes the status, so lights set by the bridge and
  // the read counters show without any input event.
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    refreshStatus();
    update();
  });
  timer->start(33);
  refreshStatus();
}

PanelWindow::~PanelWindow() {
  for (Spot* spot : spots_) delete spot;
}

void PanelWindow::refreshStatus() {
  const Snapshot s = model_.snapshot();
  status_->setText(QString("Device %1 \xE2\x80\x94 %2 \xE2\x80\x94 %3 reads, %4 light reports")
                       .arg(QString::fromStdString(model_.devicePath()))
                       .arg(s.clientOpen ? "opened by the bridge" : "waiting for the bridge")
                       .arg(s.reads)
                       .arg(s.lightReports));
}

void PanelWindow::paintEvent(QPaintEvent*) {
  // One snapshot serves the whole frame, so every control is drawn from the same moment.
  const Snapshot s = model_.snapshot();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(38, 40, 46));
  p.setBrush(QColor(24, 25, 29));
  p.setPen(QPen(QColor(70, 72, 80), 2));
  p.drawRoundedRect(QRectF(8, 8, kWidth - 16, kHeight - 16), 40, 40);

  auto pressed = [&](const Control& c) {
    if (c.kind == ControlKind::button) return (s.buttons & c.index) != 0;
    if (c.kind == ControlKind::track) return (s.track[c.index / 8] >> (c.index % 8) & 1) != 0;
    return false;
  };
  QFont small = font();
  small.setPointSizeF(8.5);
  p.setFont(small);

  // Spots are drawn in the order they were added: pads, rings, then buttons and axes.
  for (const Spot* spot : spots_) {
    const Control& c = *spot->control;
    if (c.kind == ControlKind::ring) {
      const QPointF centre = spot->centre;
      QRadialGradient g(centre, kRingRadius);
      g.setColorAt(0, QColor(90, 92, 100));
      g.setColorAt(1, QColor(50, 52, 58));
      p.setBrush(g);
      p.setPen(QPen(QColor(20, 20, 22), 3));
      p.drawEllipse(centre, kRingRadius, kRingRadius);
      // The grip mark turns with the motion put into the ring.
      const double turned = -s.ringTurned[c.index] * kDegreesPerTick + 90;
      p.setPen(QPen(QColor(200, 200, 210), 5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(onCircle(centre, kRingRadius * 0.45, turned), onCircle(centre, kRingRadius * 0.85, turned));
      p.setBrush(QColor(30, 31, 35));
      p.setPen(Qt::NoPen);
      p.drawEllipse(centre, 22, 22);
      // The lights use the same angles as the pads, so light bit k sits beside pad bit k.
      for (int bit = 0; bit < 8; ++bit) {
        const bool lit = (s.lights[c.index] >> bit & 1) != 0;
        const QPointF at = onCircle(centre, kLightRadius, kPositionAngle[bit]);
        p.setBrush(lit ? QColor(255, 60, 40) : QColor(70, 25, 22));
        p.setPen(QPen(lit ? QColor(255, 170, 150) : QColor(40, 20, 20), 1.5));
        p.drawEllipse(at, 7, 7);
      }
    } else if (c.kind == ControlKind::track) {
      const bool on = pressed(c);
      p.setBrush(on ? QColor(120, 190, 255) : QColor(64, 70, 84));
      p.setPen(QPen(on ? QColor(220, 240, 255) : QColor(100, 106, 120), 2));
      p.drawEllipse(spot->centre, kPadRadius, kPadRadius);
      p.setPen(QColor(230, 230, 235));
      p.drawText(QRectF(spot->centre.x() - kPadRadius, spot->centre.y() - kPadRadius, 2 * kPadRadius,
                        2 * kPadRadius),
                 Qt::AlignCenter, QString::number(padNumber(c)));
    } else if (c.kind == ControlKind::button) {
      const bool on = pressed(c);
      // A held (right-clicked) button gets a thicker orange outline, drawn apart from its pressed
      // fill.
      const bool latched = latched_[spot->index];
      p.setBrush(on ? QColor(255, 200, 90) : QColor(70, 74, 84));
      p.setPen(QPen(latched ? QColor(255, 120, 60) : QColor(110, 114, 126), latched ? 3 : 1.5));
      p.drawRoundedRect(spot->rect, 6, 6);
      p.setPen(on ? QColor(20, 20, 20) : QColor(230, 230, 235));
      p.drawText(spot->rect, Qt::AlignCenter, label(c));
    } else if (c.index == 0) {  // joystick pad (both axes)
      p.setBrush(QColor(46, 48, 56));
      p.setPen(QPen(QColor(110, 114, 126), 1.5));
      p.drawRoundedRect(spot->rect, 10, 10);
      p.setPen(QPen(QColor(70, 74, 84), 1, Qt::DashLine));
      p.drawLine(QPointF(spot->rect.center().x(), spot->rect.top()), QPointF(spot->rect.center().x(), spot->rect.bottom()));
      p.drawLine(QPointF(spot->rect.left(), spot->rect.center().y()), QPointF(spot->rect.right(), spot->rect.center().y()));
      // Raw 0 to 255 spans the whole pad, so the resting value 127 sits just left of and above the
      // middle.
      const QPointF knob(spot->rect.left() + spot->rect.width() * s.axis[0] / 255.0,
                         spot->rect.top() + spot->rect.height() * s.axis[1] / 255.0);
      p.setBrush(QColor(200, 205, 215));
      p.setPen(QPen(QColor(30, 30, 30), 2));
      p.drawEllipse(knob, 11, 11);
      p.setPen(QColor(160, 160, 170));
      p.drawText(spot->rect.adjusted(0, spot->rect.height() + 2, 0, 18), Qt::AlignHCenter | Qt::AlignTop,
                 QString("X %1  Y %2").arg(s.axis[0]).arg(s.axis[1]));
    } else {  // crossfader
      const QRectF r = spot->rect;
      p.setPen(QPen(QColor(15, 15, 15), 5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(r.left() + 6, r.center().y()), QPointF(r.right() - 6, r.center().y()));
      // Insets 6 px at each end, the same mapping dragTo inverts.
      const double x = r.left() + 6 + (r.width() - 12) * s.axis[2] / 255.0;
      p.setBrush(QColor(200, 205, 215));
      p.setPen(QPen(QColor(30, 30, 30), 2));
      p.drawRoundedRect(QRectF(x - 6, r.top(), 12, r.height()), 3, 3);
      p.setPen(QColor(160, 160, 170));
      p.drawText(r.adjusted(0, r.height() + 2, 0, 18), Qt::AlignHCenter | Qt::AlignTop,
                 QString("crossfader %1").arg(s.axis[2]));
    }
  }
}

// Non-ring spots are tried first, so a point inside both a ring and another spot goes to the other
// spot.
const PanelWindow::Spot* PanelWindow::spotAt(QPointF p) const {
  for (const Spot* spot : spots_)
    if (spot->control->kind != ControlKind::ring && spot->contains(p)) return spot;
  for (const Spot* spot : spots_)
    if (spot->control->kind == ControlKind::ring && spot->contains(p)) return spot;
  return nullptr;
}

void PanelWindow::mousePressEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  const Spot* spot = spotAt(pos);
  if (!spot) return;
  const Control& c = *spot->control;
  const bool pressable = c.kind == ControlKind::button || c.kind == ControlKind::track;
  // Right click toggles the hold of a button or pad. A right click elsewhere falls through to the
  // next test and is ignored.
  if (event->button() == Qt::RightButton && pressable) {
    latched_[spot->index] = !latched_[spot->index];  // right click holds the button until clicked again
    model_.setPressed(c, latched_[spot->index]);
    update();
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  held_ = spot;
  // Stops a spring already in progress, so grabbing the stick leaves it where the pointer puts it.
  if (c.kind == ControlKind::axis && c.index == 0) spring_->stop();  // caught on its way back
  if (pressable) {
    model_.setPressed(c, true);
  } else if (c.kind == ControlKind::ring) {
    // A ring drag keeps only the start angle and a fresh remainder; motion is added as the pointer
    // moves.
    dragAngle_ = angleOf(spot->centre, pos);
    ringRemainder_ = 0;
  } else {
    // An axis jumps to the click position right away, without waiting for a move.
    dragTo(pos);
  }
  update();
}

void PanelWindow::mouseMoveEvent(QMouseEvent* event) {
  // With mouse tracking off, moves arrive only while a button is held, and held_ is set only by a
  // left press.
  if (held_) dragTo(event->position());
}

void PanelWindow::dragTo(QPointF pos) {
  const Control& c = *held_->control;
  if (c.kind == ControlKind::ring) {
    const double angle = angleOf(held_->centre, pos);
    double step = angle - dragAngle_;
    // Unwraps the jump across ±180: moving from 170 to -170 gives a raw step of -340, which
    // becomes +20.
    if (step > 180) step -= 360;
    if (step < -180) step += 360;
    dragAngle_ = angle;
    // Angles count counter-clockwise; the model takes clockwise ticks.
    ringRemainder_ += -step / kDegreesPerTick;
    // The cast truncates toward zero and keeps the fraction: a -3 degree step adds 1.5 ticks,
    // turns the ring 1, and keeps 0.5 for the next move.
    const int ticks = static_cast<int>(ringRemainder_);
    if (ticks != 0) {
      model_.turnRing(c.index, ticks);
      ringRemainder_ -= ticks;
    }
  } else if (c.kind == ControlKind::axis) {
    const QRectF r = held_->rect;
    // Clamping pins a drag outside the rectangle to 0 or 255; the middle, 0.5, rounds to 128.
    auto raw = [](double f) { return static_cast<int>(std::lround(std::clamp(f, 0.0, 1.0) * 255.0)); };
    if (c.index == 0) {
      model_.setAxis(0, raw((pos.x() - r.left()) / r.width()));
      model_.setAxis(1, raw((pos.y() - r.top()) / r.height()));
    } else {
      model_.setAxis(2, raw((pos.x() - r.left() - 6) / (r.width() - 12)));
    }
  }
  update();
}

void PanelWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (!held_ || event->button() != Qt::LeftButton) return;
  const Control& c = *held_->control;
  // A held button stays pressed when the left button is released.
  if ((c.kind == ControlKind::button || c.kind == ControlKind::track) && !latched_[held_->index])
    model_.setPressed(c, false);
  if (c.kind == ControlKind::axis && c.index == 0) {  // the joystick springs back
    // The spring starts from wherever the stick was left.
    const Snapshot now = model_.snapshot();
    springFrom_[0] = now.axis[0];
    springFrom_[1] = now.axis[1];
    springStep_ = 0;
    spring_->start();
  }
  held_ = nullptr;
  update();
}

void PanelWindow::springStep() {
  // A stick that jumped straight to its centre would skip what lies on the way (the
  // bridge reads every 2 ms): the centre of an axis may be a value that changes nothing
  // while the values around it do (an echo's off zone).
  ++springStep_;
  for (int axis = 0; axis < 2; ++axis) {
    const int from = springFrom_[axis];
    // Integer steps from 255: the first gives 255 + (-128 × 1) / 12 = 245, and the twelfth lands
    // on exactly 127.
    model_.setAxis(axis, from + (kAxisCentre - from) * springStep_ / kSpringSteps);
  }
  if (springStep_ >= kSpringSteps) spring_->stop();
  update();
}

void PanelWindow::wheelEvent(QWheelEvent* event) {
  // The wheel over a ring turns it: one tick per wheel step (Shift: four), down is
  // clockwise.
  const Spot* spot = spotAt(event->position());
  if (!spot || spot->control->kind != ControlKind::ring) return;
  // A wheel notch is 120 units, and scrolling down is negative, so it turns the ring clockwise.
  // Smaller high-resolution deltas divide to 0 and are dropped.
  const int steps = -event->angleDelta().y() / 120;
  if (steps == 0) return;
  model_.turnRing(spot->control->index, steps * ((event->modifiers() & Qt::ShiftModifier) ? 4 : 1));
  update();
}

namespace {

// The button or pad a key plays, from the keys the control table gives (so that the
// help and the window never disagree).
const Control* controlForKey(int key) {
  // Compares the key's text form, such as "Q" or "F1", with the table's key strings. Only buttons
  // and pads are matched, so the multi-key entries of the axes and rings never match here.
  const std::string text = QKeySequence(key).toString().toStdString();
  if (text.empty()) return nullptr;
  for (const Control& c : controls())
    if ((c.kind == ControlKind::button || c.kind == ControlKind::track) && text == c.key) return &c;
  return nullptr;
}

}  // namespace

void PanelWindow::keyPressEvent(QKeyEvent* event) {
  // Ring keys turn by 4 ticks, or 16 with Shift; the crossfader keys use twice that.
  const int step = (event->modifiers() & Qt::ShiftModifier) ? 16 : 4;
  switch (event->key()) {
    // '<' and '>' are also accepted, so the left ring still turns when Shift changes the key
    // reported.
    case Qt::Key_Comma: case Qt::Key_Less: model_.turnRing(0, -step); return;
    case Qt::Key_Period: case Qt::Key_Greater: model_.turnRing(0, step); return;
    case Qt::Key_Left: model_.turnRing(1, -step); return;
    case Qt::Key_Right: model_.turnRing(1, step); return;
    case Qt::Key_Minus: case Qt::Key_Equal: case Qt::Key_Plus: {
      // Moves the crossfader 8 raw per press, or 32 with Shift; '=' and '+' both move it toward B,
      // and setAxis clamps the result.
      const int raw = model_.snapshot().axis[2] + (event->key() == Qt::Key_Minus ? -2 : 2) * step;
      model_.setAxis(2, raw);
      update();
      return;
    }
    default: break;
  }
  // Ring and crossfader keys have already returned, so they repeat while held, but a held button
  // key gives only one press.
  if (event->isAutoRepeat()) return;
  if (const Control* c = controlForKey(event->key())) {
    model_.setPressed(*c, true);
    update();
    return;
  }
  // Keys the panel does not use go to the base class.
  QWidget::keyPressEvent(event);
}

void PanelWindow::keyReleaseEvent(QKeyEvent* event) {
  // A repeat release is ignored so a held key does not flicker; the button is released only when
  // the key comes up.
  if (event->isAutoRepeat()) return;
  if (const Control* c = controlForKey(event->key())) {
    model_.setPressed(*c, false);
    update();
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void PanelWindow::calibrate() {
  QDialog dialog(this);
  dialog.setWindowTitle("Calibrate");
  auto* form = new QFormLayout(&dialog);
  form->addRow(new QLabel("Axis ranges to store (raw values; the centre is where the control rests):"));
  // The boxes start from the panel's own values, not from what is stored, and their range matches
  // the clamp in writeCalibration.
  const Calibration defaults;
  QSpinBox* boxes[9];
  for (int i = 0; i < 9; ++i) {
    boxes[i] = new QSpinBox(&dialog);
    boxes[i]->setRange(-32768, 32767);
    boxes[i]->setValue(defaults.values[i]);
    form->addRow(kCalibrationNames[i], boxes[i]);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return;
  // The boxes belong to the dialog, which is still alive here, so reading them after exec returns
  // is valid.
  Calibration c;
  for (int i = 0; i < 9; ++i) c.values[i] = boxes[i]->value();
  std::string error;
  if (writeCalibration(c, &error))
    QMessageBox::information(this, "Calibrate", "The calibration values are stored. Restart the bridge to use them.");
  else
    QMessageBox::warning(this, "Calibrate", QString::fromStdString("The calibration could not be stored: " + error));
}

}  // namespace panel
