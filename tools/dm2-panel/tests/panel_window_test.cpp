// The virtual DM2's window, headless: mouse and keys play the controls, and the ring
// lights are drawn from the light reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/dm2-panel/panel_window.h"

namespace {

// Where the window draws things (its fixed layout).
const QPointF kLeftRing(200, 240);
const QPointF kLeftUpperPad(200, 240 - 150);  // left track pad 8, bit 7
const QPointF kLeftUpperLight(200, 240 - 106);
const QPointF kLeftLowerLight(200, 240 + 106);
const QPointF kJoystickTopLeft(416, 196);
const QPointF kStopButton(376 + 32, 70 + 14);
// Left track pad k (bit k): 150 from the ring's centre, counter-clockwise from
// upper-left.
QPointF leftPad(int bit) {
  const double degrees[8] = {135, 180, 225, 270, 315, 0, 45, 90};
  const double r = degrees[bit] * 3.14159265358979 / 180.0;
  return kLeftRing + QPointF(150 * std::cos(r), -150 * std::sin(r));
}
const QPointF kAButton(376 + 20, 345 + 14);
const QPointF kBButton(544 + 20, 345 + 14);

class PanelWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "panel_window_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }

  panel::PanelModel model;
  panel::PanelWindow window{model};

  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, at, window.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
                      button == Qt::RightButton ? Qt::MouseButtons(Qt::RightButton) : held, Qt::NoModifier);
    QApplication::sendEvent(&window, &event);
  }
  void key(QEvent::Type type, int code) {
    QKeyEvent event(type, code, Qt::NoModifier);
    QApplication::sendEvent(&window, &event);
  }
  // Runs the window's events for a while (the joystick's spring), noting each new
  // position of the stick's left-right axis.
  std::vector<int> springBack() {
    std::vector<int> seen;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 200) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      const int x = model.snapshot().axis[0];
      if (seen.empty() || seen.back() != x) seen.push_back(x);
    }
    return seen;
  }
  QColor pixel(QPointF at) { return window.grab().toImage().pixelColor(at.toPoint()); }
};

TEST_F(PanelWindowTest, ClickingAPadHoldsItUntilReleased) {
  mouse(QEvent::MouseButtonPress, kLeftUpperPad);
  EXPECT_EQ(model.snapshot().track[0], 0x80);
  mouse(QEvent::MouseButtonRelease, kLeftUpperPad);
  EXPECT_EQ(model.snapshot().track[0], 0x00);
  // A right click holds a button until the next right click.
  mouse(QEvent::MouseButtonPress, kStopButton, Qt::RightButton);
  EXPECT_EQ(model.snapshot().buttons, 0x0001);
  mouse(QEvent::MouseButtonPress, kStopButton, Qt::RightButton);
  EXPECT_EQ(model.snapshot().buttons, 0x0000);
}

TEST_F(PanelWindowTest, HoldingAOrBKeepsOtherPadsFree) {
  // A and B come last among the drawn controls: holding them must not hold a pad.
  struct Case {
    QPointF at;
    std::uint16_t mask;
  };
  for (const Case& c : {Case{kAButton, 0x0800}, Case{kBButton, 0x0400}}) {
    mouse(QEvent::MouseButtonPress, c.at, Qt::RightButton);
    EXPECT_EQ(model.snapshot().buttons, c.mask);
    for (int bit = 0; bit < 8; ++bit) {
      mouse(QEvent::MouseButtonPress, leftPad(bit));
      EXPECT_EQ(model.snapshot().track[0], 1 << bit);
      mouse(QEvent::MouseButtonRelease, leftPad(bit));
      EXPECT_EQ(model.snapshot().track[0], 0) << "pad " << bit << " still held after its release";
    }
    EXPECT_EQ(model.snapshot().buttons, c.mask) << "the held button stays held";
    mouse(QEvent::MouseButtonPress, c.at, Qt::RightButton);
    EXPECT_EQ(model.snapshot().buttons, 0);
  }
}

TEST_F(PanelWindowTest, KeysPlayPadsAndButtons) {
  struct Case {
    int key;
    std::uint16_t buttons;
    std::uint8_t left, right;
  };
  // Pads count clockwise from the top pad (bit 7, "upper"): keys 1-8 on the left ring,
  // Q W E R T Y U I on the right one.
  const Case cases[] = {
      {Qt::Key_1, 0, 0x80, 0},   {Qt::Key_2, 0, 0x40, 0},      {Qt::Key_3, 0, 0x20, 0},
      {Qt::Key_4, 0, 0x10, 0},   {Qt::Key_5, 0, 0x08, 0},      {Qt::Key_6, 0, 0x04, 0},
      {Qt::Key_7, 0, 0x02, 0},   {Qt::Key_8, 0, 0x01, 0},      {Qt::Key_Q, 0, 0, 0x80},
      {Qt::Key_W, 0, 0, 0x40},   {Qt::Key_E, 0, 0, 0x20},      {Qt::Key_R, 0, 0, 0x10},
      {Qt::Key_T, 0, 0, 0x08},   {Qt::Key_Y, 0, 0, 0x04},      {Qt::Key_U, 0, 0, 0x02},
      {Qt::Key_I, 0, 0, 0x01},   {Qt::Key_Z, 0x0001, 0, 0},    {Qt::Key_X, 0x0002, 0, 0},
      {Qt::Key_C, 0x0004, 0, 0}, {Qt::Key_V, 0x0020, 0, 0},    {Qt::Key_N, 0x0008, 0, 0},
      {Qt::Key_A, 0x0800, 0, 0}, {Qt::Key_S, 0x0400, 0, 0},    {Qt::Key_F1, 0x8000, 0, 0},
      {Qt::Key_F4, 0x1000, 0, 0}, {Qt::Key_P, 0x0200, 0, 0},   {Qt::Key_BracketLeft, 0x0080, 0, 0},
      {Qt::Key_BracketRight, 0x0040, 0, 0},
  };
  for (const Case& c : cases) {
    key(QEvent::KeyPress, c.key);
    const panel::Snapshot s = model.snapshot();
    EXPECT_EQ(s.buttons, c.buttons) << c.key;
    EXPECT_EQ(s.track[0], c.left) << c.key;
    EXPECT_EQ(s.track[1], c.right) << c.key;
    key(QEvent::KeyRelease, c.key);
    EXPECT_EQ(model.snapshot().buttons, 0) << c.key;
    EXPECT_EQ(model.snapshot().track[0] | model.snapshot().track[1], 0) << c.key;
  }
  key(QEvent::KeyPress, Qt::Key_Period);
  key(QEvent::KeyPress, Qt::Key_Left);
  EXPECT_EQ(model.snapshot().ringTurned[0], 4);
  EXPECT_EQ(model.snapshot().ringTurned[1], -4);
}

TEST_F(PanelWindowTest, DraggingTurnsTheRingAndMovesTheJoystick) {
  // A quarter turn clockwise, from the right of the ring to its bottom: 90 degrees at
  // two degrees a tick.
  mouse(QEvent::MouseButtonPress, kLeftRing + QPointF(60, 0));
  mouse(QEvent::MouseMove, kLeftRing + QPointF(42, 42));
  mouse(QEvent::MouseMove, kLeftRing + QPointF(0, 60));
  mouse(QEvent::MouseButtonRelease, kLeftRing + QPointF(0, 60));
  EXPECT_EQ(model.snapshot().ringTurned[0], 45);

  // The wheel turns it too: down is clockwise.
  QWheelEvent wheel(kLeftRing, window.mapToGlobal(kLeftRing), QPoint(), QPoint(0, -240), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&window, &wheel);
  EXPECT_EQ(model.snapshot().ringTurned[0], 47);

  mouse(QEvent::MouseButtonPress, kJoystickTopLeft);
  EXPECT_LE(model.snapshot().axis[0], 3);
  EXPECT_LE(model.snapshot().axis[1], 3);
  mouse(QEvent::MouseMove, kJoystickTopLeft + QPointF(300, 300));  // beyond the pad: held at the edge
  EXPECT_EQ(model.snapshot().axis[0], 255);
  EXPECT_EQ(model.snapshot().axis[1], 255);
  mouse(QEvent::MouseButtonRelease, kJoystickTopLeft);
  springBack();
  EXPECT_EQ(model.snapshot().axis[0], 127);  // springs back
  EXPECT_EQ(model.snapshot().axis[1], 127);
}

// Let go, the joystick glides back to the centre through the positions between, as a
// spring takes a real stick: a control whose centre changes nothing (the echo's) is
// still moved through the values around it.
TEST_F(PanelWindowTest, TheJoystickLetGoPassesThePositionsOnItsWayBack) {
  mouse(QEvent::MouseButtonPress, kJoystickTopLeft);
  mouse(QEvent::MouseMove, kJoystickTopLeft + QPointF(300, 0));  // right edge, top
  ASSERT_EQ(model.snapshot().axis[0], 255);
  mouse(QEvent::MouseButtonRelease, kJoystickTopLeft + QPointF(300, 0));
  const std::vector<int> seen = springBack();
  EXPECT_EQ(model.snapshot().axis[0], 127);
  EXPECT_EQ(model.snapshot().axis[1], 127);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i], seen[i - 1]) << "it only moves back";
  int between = 0;
  for (int v : seen) between += v > 127 && v < 255;
  EXPECT_GE(between, 6) << "the stick jumped back instead of gliding";
  EXPECT_TRUE(std::find_if(seen.begin(), seen.end(), [](int v) { return v > 140 && v < 160; }) != seen.end())
      << "nothing seen just right of the centre";

  // Caught on its way back, it stays where the hand holds it.
  mouse(QEvent::MouseButtonPress, kJoystickTopLeft);
  mouse(QEvent::MouseMove, kJoystickTopLeft + QPointF(300, 300));
  mouse(QEvent::MouseButtonRelease, kJoystickTopLeft + QPointF(300, 300));
  mouse(QEvent::MouseButtonPress, kJoystickTopLeft + QPointF(129, 129));  // the pad's far corner
  springBack();
  EXPECT_EQ(model.snapshot().axis[0], 255);
  EXPECT_EQ(model.snapshot().axis[1], 255);
  mouse(QEvent::MouseButtonRelease, kJoystickTopLeft + QPointF(300, 300));
}

TEST_F(PanelWindowTest, RingLightsFollowTheLightReport) {
  window.resize(960, 540);
  std::vector<std::uint8_t> report = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F, 0xFF, 0xFF};
  std::vector<std::uint8_t> answer;
  ASSERT_TRUE(model.answer(dm2::kSetLightsCode, report, answer));  // left ring, position 7 (upper)
  const QColor lit = pixel(kLeftUpperLight);
  const QColor dark = pixel(kLeftLowerLight);
  EXPECT_GT(lit.red(), 200);
  EXPECT_LT(lit.green(), 120);
  EXPECT_LT(dark.red(), 120);
  report[17] = 0xFF;  // all off
  ASSERT_TRUE(model.answer(dm2::kSetLightsCode, report, answer));
  EXPECT_LT(pixel(kLeftUpperLight).red(), 120);
}

}  // namespace
