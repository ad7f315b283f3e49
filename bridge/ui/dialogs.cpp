/*
 * Builds korvex's windows and routes their commands to KorvexApp. The MIDI Settings dialog fills
 * its lists from MidiPort's devices and reads the choices back by name. The About box draws its
 * own picture. MainWindow lays out the controller picture, the three editor buttons and the menus.
 * Editors run modally on a working copy refreshed from the live mapping, and Cancel reapplies a
 * snapshot. The file commands pass through maybeSave, askForFile and the app's loadFile or
 * saveFile, and report failures through MessageBoxA.
 */
#include "bridge/ui/dialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QVBoxLayout>
#include <memory>

#include "bridge/midi/midiport.h"
#include "bridge/ui/app.h"
#include "bridge/ui/editors.h"
#include "bridge/ui/midiinfo.h"
#include "bridge/ui/picture.h"
#include "bridge/ui/settings.h"
#include "platform/ui/messagebox.h"

namespace korvex {

namespace {

// Fills a list with the system's devices and selects the one named `current`
// (without regard to case; the last match, as opening does).
void fillPorts(QComboBox* box, bool output, const std::string& current) {
  // Names are added in the system's index order, so row i of the list is device i.
  int n = output ? MidiPort::outputDeviceCount() : MidiPort::inputDeviceCount();
  for (int i = 0; i < n; ++i) {
    std::string name = output ? MidiPort::outputDeviceNameAt(i) : MidiPort::inputDeviceNameAt(i);
    box->addItem(QString::fromStdString(name));
  }
  // Nothing is selected first, so an empty or unmatched name leaves index -1, which chosen()
  // reports as no port.
  box->setCurrentIndex(-1);
  if (!current.empty()) {
    QString want = QString::fromStdString(current);
    for (int i = 0; i < box->count(); ++i)
      if (box->itemText(i).compare(want, Qt::CaseInsensitive) == 0) box->setCurrentIndex(i);
  }
}

void selectByName(QComboBox* box, const std::string& name) {
  // Unlike fillPorts this match is exact and case-sensitive (findText's default flags); an unknown
  // name gives -1, that is, no port.
  box->setCurrentIndex(name.empty() ? -1 : box->findText(QString::fromStdString(name)));
}

std::string chosen(const QComboBox* box) {
  // Index -1 yields "" rather than any shown text, so "no port" comes back as an empty name.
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
  // The float tempo is cut toward zero (120.9 shows as 120), and QSpinBox clamps a value outside
  // kMinTempo..kMaxTempo to the nearer end.
  tempo_->setRange(kMinTempo, kMaxTempo);
  tempo_->setValue(static_cast<int>(tempo));
  grid->addWidget(new QLabel("Tempo:", this), 2, 0);
  grid->addWidget(tempo_, 2, 1);
  grid->addWidget(new QLabel("BPM", this), 2, 2);
  grid->addWidget(new QLabel("(used for start, stop, continue MIDI messages)", this), 3, 0, 1, 3);

  noteoff_ = new QCheckBox("On 'Note off', send 'note off' MIDI message", this);
  noteoff_->setObjectName("noteoff");
  // Any nonzero flag counts as ticked; noteoff() gives back only 1 or 0.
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
    // The painter lives in its own block so painting is finished before the pixmap is handed to
    // the label.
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
  // statusBar() creates the bar on its first call, so the menu items' status tips have somewhere
  // to show.
  statusBar();

  auto* client = new QWidget(this);
  picture_ = new PictureView(controllerPicture(), client);
  picture_->move(kPictureX, kPictureY);
  connect(picture_, &PictureView::clicked, this, &MainWindow::openRegion);
  // The button row starts 12 pixels below the picture's bottom edge.
  const int buttonsY = kPictureY + kControllerHeight + 12;
  const struct { const char* text; const char* name; Editor editor; } buttons[] = {
      {"Channels...", "buttonChannels", Editor::virtualChannels},
      {"MIDI Input...", "buttonMidiInput", Editor::midiInput},
      {"Lights...", "buttonLights", Editor::lights}};
  int x = kPictureX;
  for (const auto& b : buttons) {
    auto* button = new QPushButton(b.text, client);
    button->setObjectName(b.name);
    button->setGeometry(x, buttonsY, 110, 26);
    // Each button is 110 wide and the next starts 133 further on, giving x = 19, 152, 285.
    x += 133;
    // The enum is copied out so the lambda holds a value, not a reference into the constructor's
    // local array.
    const Editor editor = b.editor;
    connect(button, &QPushButton::clicked, this, [this, editor] { openEditor(editor); });
  }
  // The fixed size gives kPictureX of margin on both sides, and the button row plus 12 pixels
  // below, so the absolute positions above stay inside the client area.
  client->setFixedSize(kPictureX * 2 + kControllerWidth, buttonsY + 26 + 12);
  setCentralWidget(client);

  // Any member slot QAction::triggered can connect to is accepted, QWidget::close for Exit
  // included.
  auto addItem = [this](QMenu* menu, const char* text, const char* name, const char* tip, auto slot) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    if (tip) a->setStatusTip(tip);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };

  QMenu* file = menuBar()->addMenu("&File");
  addItem(file, "&Reset", "actionReset", "reset all settings", &MainWindow::resetSettings);
  addItem(file, "&Open...", "actionOpen", "open settings", &MainWindow::openSettings);
  addItem(file, "&Save", "actionSave", "save current settings", &MainWindow::saveSettings);
  addItem(file, "Save &As...", "actionSaveAs", "save current settings", &MainWindow::saveSettingsAs);
  file->addSeparator();
  // Exit goes through close(), so closeEvent's modified prompt can still stop it.
  addItem(file, "E&xit", "actionExit", "exit program", &QWidget::close);

  QMenu* settings = menuBar()->addMenu("&Settings");
  const struct { const char* text; const char* name; Editor editor; } editors[] = {
      {"&Warp Buttons...", "actionWarpButtons", Editor::warpButtons},
      {"Warp &Joystick...", "actionWarpJoystick", Editor::warpJoystick},
      {"&Play/Rec Buttons...", "actionPlayRec", Editor::playRec},
      {"&Scratch Rings...", "actionScratchRings", Editor::scratchRings},
      {"&Track Controls...", "actionTrackControls", Editor::trackControls},
      {"&Macro Buttons...", "actionMacroButtons", Editor::macroButtons},
      {"&Fader Controls...", "actionFaderControls", Editor::faderControls},
      {"&Virtual Channels...", "actionVirtualChannels", Editor::virtualChannels},
      {"MIDI &Input...", "actionMidiInput", Editor::midiInput},
      {"&Lights...", "actionLights", Editor::lights}};
  for (const auto& e : editors) {
    QAction* a = settings->addAction(e.text);
    a->setObjectName(e.name);
    const Editor editor = e.editor;
    connect(a, &QAction::triggered, this, [this, editor] { openEditor(editor); });
  }

  QMenu* options = menuBar()->addMenu("&Options");
  addItem(options, "&MIDI Settings...", "actionMidiSettings", "edit MIDI settings", &MainWindow::showMidiSettings);
  addItem(options, "MIDI &Info", "actionMidiInfo", "view MIDI status", &MainWindow::showMidiInfo);

  QMenu* help = menuBar()->addMenu("&Help");
  addItem(help, "&About...", "actionAbout", nullptr, &MainWindow::showAbout);
  // Window managers here offer no way to add to a window's system menu; the About box
  // stays under Help, and the picture's context menu carries the same item.
  auto* about = new QAction("&About Korvex...", this);
  about->setObjectName("actionAboutSystem");
  connect(about, &QAction::triggered, this, &MainWindow::showAbout);
  // With ActionsContextMenu, the client's own actions (a separator, then About Korvex) form its
  // right-click menu.
  client->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  client->addAction(separator);
  client->addAction(about);
}

bool MainWindow::openEditor(Editor editor, int side) {
  // Editors change the live mapping as they go through apply, so the snapshot taken here is what
  // Cancel must push back to undo those changes.
  app_.readLive(working_);
  const mapping_t snapshot = working_;
  ApplyFn apply = [this](const mapping_t& m) { app_.applyMapping(m); };
  std::unique_ptr<MappingEditor> d;
  switch (editor) {
    case Editor::warpButtons: d = std::make_unique<WarpButtonsEditor>(this, working_, apply); break;
    case Editor::warpJoystick: d = std::make_unique<WarpJoystickEditor>(this, working_, apply); break;
    case Editor::playRec: d = std::make_unique<PlayRecEditor>(this, working_, apply); break;
    case Editor::scratchRings: d = std::make_unique<ScratchRingsEditor>(this, working_, apply, side); break;
    case Editor::trackControls: d = std::make_unique<TrackControlsEditor>(this, working_, apply); break;
    case Editor::macroButtons: d = std::make_unique<MacroEditor>(this, working_, apply); break;
    case Editor::faderControls: d = std::make_unique<FaderEditor>(this, working_, apply); break;
    case Editor::virtualChannels: d = std::make_unique<VirtualChannelsEditor>(this, working_, apply); break;
    case Editor::midiInput: d = std::make_unique<MidiInputEditor>(this, working_, apply); break;
    case Editor::lights: d = std::make_unique<LightsEditor>(this, working_, apply); break;
  }
  // exec() blocks until the editor closes. On OK the live mapping already holds the edits, so only
  // the working copy is updated.
  if (d->exec() == QDialog::Accepted) {
    working_ = d->copy();
    return true;
  }
  app_.applyMapping(snapshot);
  working_ = snapshot;
  return false;
}

void MainWindow::openRegion(int region, int x) {
  switch (region) {
    case kRegionWarp: openEditor(Editor::warpButtons); break;
    case kRegionJoystick: openEditor(Editor::warpJoystick); break;
    case kRegionPlayRec: openEditor(Editor::playRec); break;
    case kRegionTracks: openEditor(Editor::trackControls); break;
    case kRegionMacro: openEditor(Editor::macroButtons); break;
    case kRegionFader: openEditor(Editor::faderControls); break;
    // A click left of the controller's middle opens ring 0 (left); from the middle on it opens
    // ring 1 (right).
    case kRegionRings: openEditor(Editor::scratchRings, x < kControllerWidth / 2 ? 0 : 1); break;
    default: break;
  }
}

bool MainWindow::maybeSave() {
  // With no settings file object, or nothing changed, there is nothing to ask.
  if (!app_.settingsFile() || !app_.settingsFile()->modified()) return true;
  switch (MessageBoxA(nullptr, "Settings have been changed. Want to save first?", "Warning",
                      MB_YESNOCANCEL | MB_ICONWARNING)) {
    case IDYES: {
      // Going on after a save that did not happen would lose the changes.
      saveSettings();
      // saveSettings may open Save As, which can be cancelled, or the save can fail; either way
      // the modified flag stays set and the caller is told to stop.
      return !app_.settingsFile()->modified();
    }
    case IDNO: return true;
    // Cancel lands here, as does 0 from a box that could not be shown, so both keep the caller
    // from going on.
    default: return false;
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // An ignored close event keeps the window open and the program running.
  if (maybeSave()) e->accept();
  else e->ignore();
}

void MainWindow::resetSettings() {
  if (!maybeSave()) return;
  app_.resetToDefaults();
}

void MainWindow::showMidiInfo() {
  // engine().midi is dereferenced, so it must be set before this menu item is used.
  MidiInfoDialog d(this, *app_.engine().midi);
  d.exec();
}

QString MainWindow::titleFor(const std::string& fileName) {
  return fileName.empty() ? QString("Korvex") : QString("Korvex - ") + QString::fromStdString(fileName);
}

void MainWindow::updateTitle(const std::string& fileName) { setWindowTitle(titleFor(fileName)); }

void MainWindow::showMidiSettings() { app_.midiSettings(this); }

namespace {

// The settings files' dialog: ".dm2" by default, starting in the last folder used.
std::string askForFile(QWidget* parent, bool save, QString& lastDir, const std::string& proposed) {
  // The Qt dialog is used instead of the platform's, so it is a widget carrying the object name
  // set below.
  QFileDialog d(parent, save ? "Save As" : "Open", lastDir, "DM2 Files (*.dm2);;All Files (*)");
  d.setObjectName("settingsFileDialog");
  d.setOption(QFileDialog::DontUseNativeDialog);
  // A typed name with no suffix gets ".dm2", so "live" is saved as "live.dm2".
  d.setDefaultSuffix("dm2");
  if (save) {
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);  // asks before overwriting
    // Save As starts on the current file's full path when there is one.
    if (!proposed.empty()) d.selectFile(QString::fromStdString(proposed));
  } else {
    d.setAcceptMode(QFileDialog::AcceptOpen);
    d.setFileMode(QFileDialog::ExistingFile);
  }
  // An empty path means cancelled, and every caller takes "" as "no file chosen".
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
  QString path = d.selectedFiles().first();
  // The folder is remembered only when a file was accepted.
  lastDir = QFileInfo(path).absolutePath();
  return path.toStdString();
}

}  // namespace

void MainWindow::openSettings() {
  if (!maybeSave()) return;
  std::string path = askForFile(this, false, lastDir_, {});
  if (!path.empty()) openFile(path);
}

bool MainWindow::openFile(const std::string& path) {
  std::string error;
  if (app_.loadFile(path, error)) return true;
  std::string text = "Couldn't open file.\nReason: " + error;
  MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR);
  return false;
}

void MainWindow::saveSettings() {
  // With no current file there is no path to write to, so Save behaves as Save As.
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

bool MainWindow::saveFile(const std::string& path) {
  std::string why;
  if (app_.saveFile(path, &why)) return true;
  // The usual text, and below it why (the file that was there is kept).
  const std::string text = why.empty() ? "Error saving file" : "Error saving file\n\n" + why;
  MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR);
  return false;
}

void MainWindow::showAbout() {
  AboutDialog about(this);
  about.exec();
}

}  // namespace korvex
