// korvex's windows: the main window with its menu, the MIDI Settings dialog and the
// About box. All run on the main thread.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <string>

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

// The main window: title, menus and (later) the controller picture.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(KorvexApp& app);

  // "Korvex", or "Korvex - " and the current file's full path.
  void updateTitle(const std::string& fileName);
  static QString titleFor(const std::string& fileName);

 public slots:
  // File > Open..., Save and Save As...: the file dialogs, then a load or a save; a
  // failure is shown in a box.
  void openSettings();
  void saveSettings();
  void saveSettingsAs();
  void showMidiSettings();

 public:
  // What the file commands do once a file is chosen: a load or a save, with a box
  // when it fails.
  void openFile(const std::string& path);
  void saveFile(const std::string& path);

 public slots:
  void showAbout();

 private:
  KorvexApp& app_;
  QString lastDir_;  // the folder last used in a file dialog
};

}  // namespace korvex
