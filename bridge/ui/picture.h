// The controller pictures of the main window and the Track Controls editor, drawn
// here from simple shapes, with their hit maps: an 8-bit image of the same size whose
// pixel values are region numbers (0 nothing). A PictureView shows one picture, blends
// the region under the mouse toward blue and reports clicks by region.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <vector>

namespace korvex {

// Regions of the main window's picture.
enum Region : int {
  kRegionNone = 0,
  kRegionWarp = 1,
  kRegionJoystick = 2,
  kRegionPlayRec = 3,
  kRegionTracks = 4,
  kRegionMacro = 5,
  kRegionFader = 6,
  kRegionRings = 7,
};

struct HitPicture {
  QImage picture;                // 24-bit
  std::vector<std::uint8_t> hit;  // width * height region numbers, rows from the top
  int regionAt(int x, int y) const;
};

inline constexpr int kControllerWidth = 376;
inline constexpr int kControllerHeight = 213;
inline constexpr int kTrackPictureWidth = 280;
inline constexpr int kTrackPictureHeight = 162;

// The DM2 with regions 1 to 7.
HitPicture controllerPicture();
// The 16 track buttons, regions 1 to 16 (track button 0 to 15).
HitPicture trackPicture();

// The hover colour of one pixel: red and green (c + 128) / 2, blue (c + 224) / 2.
QRgb hoverBlend(QRgb c);
// `plain` with every pixel of `region` blended (a plain copy for region 0).
QImage highlighted(const HitPicture& p, int region);

class PictureView : public QWidget {
  Q_OBJECT
 public:
  PictureView(HitPicture picture, QWidget* parent);
  int hovered() const { return hovered_; }
  const HitPicture& picture() const { return picture_; }
  // What is shown now: the plain picture, or with the hovered region blended.
  const QImage& shown() const { return shown_; }

 signals:
  // A click in a region; x is the click's column in the picture.
  void clicked(int region, int x);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;

 private:
  void hover(int region);

  HitPicture picture_;
  QImage shown_;
  int hovered_ = 0;
};

}  // namespace korvex
