// The virtual DM2's window: the controller drawn as it looks, played with the mouse
// and the keyboard, its ring lights lit from the light reports the bridge sends.
#pragma once

#include <QTimer>
#include <QWidget>
#include <vector>

#include "tools/dm2-panel/panel_model.h"

class QLabel;

namespace panel {

class PanelWindow : public QWidget {
 public:
  PanelWindow(PanelModel& model, QWidget* parent = nullptr);
  ~PanelWindow() override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void keyReleaseEvent(QKeyEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  struct Spot;  // a drawn control and where it is
  const Spot* spotAt(QPointF p) const;
  void dragTo(QPointF p);
  void springStep();
  void calibrate();
  void refreshStatus();

  PanelModel& model_;
  std::vector<Spot*> spots_;
  const Spot* held_ = nullptr;  // the control the mouse holds down or drags
  std::vector<bool> latched_;   // controls held by a right click, by spot index (more than 32 spots)
  double dragAngle_ = 0.0;
  double ringRemainder_ = 0.0;
  QLabel* status_ = nullptr;
  // The joystick let go glides back to its centre over a few reads of the bridge, as a
  // real stick's spring takes it, passing the positions in between.
  QTimer* spring_ = nullptr;
  int springFrom_[2] = {0, 0};
  int springStep_ = 0;
};

}  // namespace panel
