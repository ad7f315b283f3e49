// The MIDI monitor ("MIDI Info"): while it is open the port keeps its log of sent
// MIDI, and a 100 ms timer moves that text into the window.
#pragma once

#include <QDialog>
#include <QTimer>

class QPlainTextEdit;

namespace korvex {

class MidiPort;

class MidiInfoDialog : public QDialog {
  Q_OBJECT
 public:
  // The text is emptied instead of growing past this many characters.
  static constexpr int kMaxText = 30000;
  static constexpr int kIntervalMs = 100;

  MidiInfoDialog(QWidget* parent, MidiPort& port);
  ~MidiInfoDialog() override;

  QPlainTextEdit* text() const { return text_; }
  // The text as taken from the port, line ends included.
  const QString& log() const { return log_; }

 public slots:
  // One timer step: takes the pending log text and appends it.
  void poll();

 private:
  MidiPort& port_;
  QPlainTextEdit* text_;
  QString log_;
  QTimer timer_;
};

}  // namespace korvex
