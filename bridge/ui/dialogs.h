// korvex's windows: the main window with its menu, the MIDI Settings dialog and the
// About box. All run on the main thread.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <string>

#include "bridge/mapping/mapping.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace korvex {

class KorvexApp;

// "MIDI Out Port" and "MIDI In Port" by device name, the tempo (20 to 200 BPM) and the
// note-off flag.
class MidiSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  MidiSettingsDialog(QWidget* parent, const std::string& outPort, const std::string& inPort, float tempo,
                     int noteoff);

  std::string outPort() const;
  std::string inPort() const;
  float tempo() const;
  int noteoff() const;

  // For tests and scripted use: choose a device by name ("" for none).
  void selectPorts(const std::string& outPort, const std::string& inPort);
  QSpinBox* tempoBox() const { return tempo_; }
  QCheckBox* noteoffBox() const { return noteoff_; }

 private:
  QComboBox* out_;
  QComboBox* in_;
  QSpinBox* tempo_;
  QCheckBox* noteoff_;
};

class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AboutDialog(QWidget* parent);
};

class PictureView;

// The mapping editors the main window opens, in the Settings menu's order.
enum class Editor {
  warpButtons,
  warpJoystick,
  playRec,
  scratchRings,
  trackControls,
  macroButtons,
  faderControls,
  virtualChannels,
  midiInput,
  lights,
};

// The main window: the controller picture with its hotspots, the menus, the three
// editor buttons, and the title naming the current file.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(KorvexApp& app);

  // "Korvex", or "Korvex - " and the current file's full path.
  void updateTitle(const std::string& fileName);
  static QString titleFor(const std::string& fileName);

  // Where the controller picture's top-left corner lies in the client area.
  static constexpr int kPictureX = 19;
  static constexpr int kPictureY = 29;
  PictureView* picture() const { return picture_; }

  // Opens an editor modally: the working copy is refreshed from the live mapping and
  // a snapshot taken; OK keeps the editor's copy, Cancel applies the snapshot again.
  // `side` chooses the ring of the Scratch Rings editor. Returns whether OK was chosen.
  bool openEditor(Editor editor, int side = 0);
  // The editor for a region of the picture; x decides the ring of region 7.
  void openRegion(int region, int x);
  // The mapping the editors start from.
  const mapping_t& working() const { return working_; }

  // The modified prompt: true when the caller may go on (nothing to save, saved, or
  // "No"); false after "Cancel" or when the save did not happen.
  bool maybeSave();

 public slots:
  // File > Reset, Open..., Save and Save As...: the modified prompt where it applies,
  // the file dialogs, then a load or a save; a failure is shown in a box.
  void resetSettings();
  void openSettings();
  void saveSettings();
  void saveSettingsAs();
  void showMidiSettings();
  void showMidiInfo();

 public:
  // What the file commands do once a file is chosen: a load or a save, with a box
  // when it fails. True on success.
  bool openFile(const std::string& path);
  bool saveFile(const std::string& path);

 public slots:
  void showAbout();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  KorvexApp& app_;
  QString lastDir_;  // the folder last used in a file dialog
  PictureView* picture_;
  mapping_t working_;
};

}  // namespace korvex
