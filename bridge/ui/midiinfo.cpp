/*
 * Shows the port's log of sent MIDI in a read-only box. Construction empties whatever text the
 * port still held and turns its monitor on. A timer then moves each tick's new text into the log
 * and the view. Destruction stops the timer before turning the monitor off. Clear empties both the
 * log and the view.
 */
#include "bridge/ui/midiinfo.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <string>

#include "bridge/midi/midiport.h"

namespace korvex {

MidiInfoDialog::MidiInfoDialog(QWidget* parent, MidiPort& port) : QDialog(parent), port_(port) {
  setWindowTitle("Korvex - MIDI Info");
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel("Transmitted MIDI data"), 0, 0, 1, 2);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setMinimumSize(360, 260);
  g->addWidget(text_, 1, 0, 1, 2);
  auto* clear = new QPushButton("Clear", this);
  auto* close = new QPushButton("Close", this);
  g->addWidget(clear, 2, 0);
  g->addWidget(close, 2, 1);
  g->addWidget(new QLabel("Note: merged MIDI data (MIDI thru) is not shown here!"), 3, 0, 1, 2);
  connect(clear, &QPushButton::clicked, this, [this] {
    log_.clear();
    text_->clear();
  });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);

  std::string stale;
  port_.takeMonitorText(stale);  // nothing from an earlier opening
  port_.setMonitor(true);
  connect(&timer_, &QTimer::timeout, this, &MidiInfoDialog::poll);
  timer_.start(kIntervalMs);
}

MidiInfoDialog::~MidiInfoDialog() {
  // Stopping the timer first means no poll reads the port after its monitor is off.
  timer_.stop();
  port_.setMonitor(false);
}

void MidiInfoDialog::poll() {
  std::string pending;
  if (!port_.takeMonitorText(pending)) return;
  log_ += QString::fromStdString(pending);
  // Past kMaxText the whole log, this tick's text included, is dropped rather than trimmed.
  if (log_.size() > kMaxText) log_.clear();
  // The log's lines end in CR LF, counted as two characters as the limit means; the
  // view shows plain line breaks.
  text_->setPlainText(QString(log_).remove('\r'));
  // Each refresh jumps to the bottom so the newest lines stay in sight.
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

}  // namespace korvex
