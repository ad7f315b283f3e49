#include "bridge/ui/dialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QSpinBox>
#include <QStatusBar>
#include <QVBoxLayout>

#include "bridge/midi/midiport.h"
#include "bridge/ui/app.h"
#include "platform/ui/messagebox.h"

namespace korvex {

namespace {

// Fills a list with the system's devices and selects the one named `current`
// (without regard to case; the last match, as opening does).
void fillPorts(QComboBox* box, bool output, const std::string& current) {
  int n = output ? MidiPort::outputDeviceCount() : MidiPort::inputDeviceCount();
  for (int i = 0; i < n; ++i) {
    std::string name = output ? MidiPort::outputDeviceNameAt(i) : MidiPort::inputDeviceNameAt(i);
    box->addItem(QString::fromStdString(name));
  }
  box->setCurrentIndex(-1);
  if (!current.empty()) {
    QString want = QString::fromStdString(current);
    for (int i = 0; i < box->count(); ++i)
      if (box->itemText(i).compare(want, Qt::CaseInsensitive) == 0) box->setCurrentIndex(i);
  }
}

void selectByName(QComboBox* box, const std::string& name) {
  box->setCurrentIndex(name.empty() ? -1 : box->findText(QString::fromStdString(name)));
}

std::string chosen(const QComboBox* box) {
  return box->currentIndex() < 0 ? std::string() : box->currentText().toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------

MidiSettingsDialog::MidiSettingsDialog(QWidget* parent, const std::string& outPort, const std::string& inPort,
                                       float tempo, int noteoff)
    : QDialog(parent) {
  setWindowTitle("Korvex - MIDI Settings");
  auto* grid = new QGridLayout(this);

  out_ = new QComboBox(this);
  out_->setObjectName("outPort");
  in_ = new QComboBox(this);
  in_->setObjectName("inPort");
  fillPorts(out_, true, outPort);
  fillPorts(in_, false, inPort);
  grid->addWidget(new QLabel("MIDI Out Port", this), 0, 0);
  grid->addWidget(out_, 0, 1, 1, 2);
  grid->addWidget(new QLabel("MIDI In Port", this), 1, 0);
  grid->addWidget(in_, 1, 1, 1, 2);

  tempo_ = new QSpinBox(this);
  tempo_->setObjectName("tempo");
  tempo_->setRange(20, 200);
  tempo_->setValue(static_cast<int>(tempo));
  grid->addWidget(new QLabel("Tempo:", this), 2, 0);
  grid->addWidget(tempo_, 2, 1);
  grid->addWidget(new QLabel("BPM", this), 2, 2);
  grid->addWidget(new QLabel("(used for start, stop, continue MIDI messages)", this), 3, 0, 1, 3);

  noteoff_ = new QCheckBox("On 'Note off', send 'note off' MIDI message", this);
  noteoff_->setObjectName("noteoff");
  noteoff_->setChecked(noteoff != 0);
  grid->addWidget(noteoff_, 4, 0, 1, 3);
  grid->addWidget(new QLabel("(if not ticked, a 'note on' MIDI message with velocity=0 is sent)", this), 5, 0, 1, 3);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  grid->addWidget(buttons, 6, 0, 1, 3);
}

std::string MidiSettingsDialog::outPort() const { return chosen(out_); }
std::string MidiSettingsDialog::inPort() const { return chosen(in_); }
float MidiSettingsDialog::tempo() const { return static_cast<float>(tempo_->value()); }
int MidiSettingsDialog::noteoff() const { return noteoff_->isChecked() ? 1 : 0; }

void MidiSettingsDialog::selectPorts(const std::string& outPort, const std::string& inPort) {
  selectByName(out_, outPort);
  selectByName(in_, inPort);
}

// ---------------------------------------------------------------------------

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Korvex");
  auto* box = new QVBoxLayout(this);

  // A small drawing of the controller's two rings stands in for a picture file.
  QPixmap picture(160, 72);
  picture.fill(Qt::black);
  {
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 140, 0), 5));
    p.drawEllipse(QRect(12, 8, 56, 56));
    p.drawEllipse(QRect(92, 8, 56, 56));
  }
  auto* pic = new QLabel(this);
  pic->setPixmap(picture);
  box->addWidget(pic, 0, Qt::AlignHCenter);
  box->addWidget(new QLabel("Korvex", this), 0, Qt::AlignHCenter);
  auto* version = new QLabel("Korvex Version 1.2 B7", this);
  version->setObjectName("version");
  box->addWidget(version, 0, Qt::AlignHCenter);
  box->addWidget(new QLabel("The controller bridge of the live loop rig:\n"
                            "turns the DM2 into MIDI notes, controllers and clock.",
                            this),
                 0, Qt::AlignHCenter);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  box->addWidget(buttons);
}

// ---------------------------------------------------------------------------

MainWindow::MainWindow(KorvexApp& app) : app_(app) {
  setWindowTitle(titleFor(""));
  setMinimumSize(420, 280);
  statusBar();

  QMenu* file = menuBar()->addMenu("&File");
  QAction* open = file->addAction("&Open...");
  open->setObjectName("actionOpen");
  open->setStatusTip("open settings");
  connect(open, &QAction::triggered, this, &MainWindow::openSettings);
  QAction* save = file->addAction("&Save");
  save->setObjectName("actionSave");
  save->setStatusTip("save current settings");
  connect(save, &QAction::triggered, this, &MainWindow::saveSettings);
  QAction* saveAs = file->addAction("Save &As...");
  saveAs->setObjectName("actionSaveAs");
  saveAs->setStatusTip("save current settings");
  connect(saveAs, &QAction::triggered, this, &MainWindow::saveSettingsAs);
  file->addSeparator();
  QAction* exit = file->addAction("E&xit");
  exit->setObjectName("actionExit");
  exit->setStatusTip("exit program");
  connect(exit, &QAction::triggered, this, &QWidget::close);

  QMenu* options = menuBar()->addMenu("&Options");
  QAction* midi = options->addAction("&MIDI Settings...");
  midi->setObjectName("actionMidiSettings");
  midi->setStatusTip("edit MIDI settings");
  connect(midi, &QAction::triggered, this, &MainWindow::showMidiSettings);

  QMenu* help = menuBar()->addMenu("&Help");
  QAction* about = help->addAction("&About...");
  about->setObjectName("actionAbout");
  connect(about, &QAction::triggered, this, &MainWindow::showAbout);
}

QString MainWindow::titleFor(const std::string& fileName) {
  return fileName.empty() ? QString("Korvex") : QString("Korvex - ") + QString::fromStdString(fileName);
}

void MainWindow::updateTitle(const std::string& fileName) { setWindowTitle(titleFor(fileName)); }

void MainWindow::showMidiSettings() { app_.midiSettings(this); }

namespace {

// The settings files' dialog: ".dm2" by default, starting in the last folder used.
std::string askForFile(QWidget* parent, bool save, QString& lastDir, const std::string& proposed) {
  QFileDialog d(parent, save ? "Save As" : "Open", lastDir, "DM2 Files (*.dm2);;All Files (*)");
  d.setObjectName("settingsFileDialog");
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setDefaultSuffix("dm2");
  if (save) {
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);  // asks before overwriting
    if (!proposed.empty()) d.selectFile(QString::fromStdString(proposed));
  } else {
    d.setAcceptMode(QFileDialog::AcceptOpen);
    d.setFileMode(QFileDialog::ExistingFile);
  }
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
  QString path = d.selectedFiles().first();
  lastDir = QFileInfo(path).absolutePath();
  return path.toStdString();
}

}  // namespace

void MainWindow::openSettings() {
  std::string path = askForFile(this, false, lastDir_, {});
  if (!path.empty()) openFile(path);
}

void MainWindow::openFile(const std::string& path) {
  std::string error;
  if (!app_.loadFile(path, error)) {
    std::string text = "Couldn't open file.\nReason: " + error;
    MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR);
  }
}

void MainWindow::saveSettings() {
  if (app_.fileName().empty()) {
    saveSettingsAs();
    return;
  }
  saveFile(app_.fileName());
}

void MainWindow::saveSettingsAs() {
  std::string path = askForFile(this, true, lastDir_, app_.fileName());
  if (!path.empty()) saveFile(path);
}

void MainWindow::saveFile(const std::string& path) {
  if (!app_.saveFile(path)) MessageBoxA(nullptr, "Error saving file", "Error", MB_OK | MB_ICONERROR);
}

void MainWindow::showAbout() {
  AboutDialog about(this);
  about.exec();
}

}  // namespace korvex
