// korvex's application object: start-up (settings, mapping, MIDI ports, controller,
// processing thread, main window, last file), the main window's run, and shutdown in
// the reverse order. Owns the engine context and the main window.
#pragma once

#include <memory>
#include <string>

#include "bridge/mapping/settingsfile.h"
#include "bridge/ui/engine.h"

class QTimer;
class QWidget;

namespace korvex {

class MainWindow;

class KorvexApp {
 public:
  KorvexApp();
  ~KorvexApp();

  // Start-up up to and including the last file; needs a QApplication.
  void startup();
  // Shows the main window and runs the event loop until it closes.
  int exec();
  // Stops the processing thread, saves the settings and tears down.
  void shutdown();
  int run();

  // The MIDI Settings dialog: on OK, reopens the ports and takes over the tempo and
  // the note-off flag, with processing paused. Returns whether OK was chosen.
  bool midiSettings(QWidget* parent);

  // Loads a settings file into the live mapping, with the wait cursor shown: the file
  // is read and parsed while processing runs on, and processing is paused only to
  // install the result. On success it becomes the current file (and the title says
  // so); on failure nothing changes and `error` tells why.
  bool loadFile(const std::string& path, std::string& error);
  // Saves a copy of the live mapping (taken with processing paused; the writing runs
  // beside it); on success `path` becomes the current file, on failure `error` (when
  // given) says why and the file that was there stays as it was.
  bool saveFile(const std::string& path, std::string* error = nullptr);

  // The editors' access to the live mapping, each with processing paused: a copy of
  // it, a record applied through Link (which marks the settings modified when they
  // differ), and File > Reset (the defaults through Link, no current file).
  void readLive(mapping_t& into);
  void applyMapping(const mapping_t& m);
  void resetToDefaults();

  EngineContext& engine() { return ctx_; }
  MainWindow* mainWindow() { return window_.get(); }
  // The current file's full path, "" when none.
  const std::string& fileName() const { return fileName_; }
  // Present from start-up on.
  SettingsFile* settingsFile() { return settingsFile_.get(); }
  // Shows the first-start MIDI Settings dialog also where there is no screen (the
  // offscreen platform), for a caller that answers it itself. Without it, korvex asks
  // only where someone can answer, and otherwise says on its error output what it does.
  void setAskWithoutDisplay(bool ask) { askWithoutDisplay_ = ask; }
  // Replaces the clock the processing thread runs on (before startup).
  void setTimeSource(TimeSource* time) { ctx_.time = time; }

  // How often the main thread looks for a controller that went away or came back.
  static constexpr int kControllerWatchMs = 500;
  // One look: tells the user once when a working controller went away, and takes a
  // controller that is present again back into use (with processing paused).
  void watchController();

 private:
  void reportUnsavedSettings();
  // Says on the error output which MIDI ports are open.
  void tellPorts();

  EngineContext ctx_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SettingsFile> settingsFile_;
  std::string fileName_;
  // The port names chosen (stored, or picked in the MIDI Settings dialog), which are
  // what is stored again, also while a device is missing.
  std::string wantedOut_, wantedIn_;
  bool started_ = false;
  bool askWithoutDisplay_ = false;
  bool settingsFailureReported_ = false;
  std::unique_ptr<QTimer> controllerWatch_;
  bool controllerWorked_ = false;  // usable at some point since the last loss was told
  bool lossTold_ = false;
  bool watching_ = false;  // a box shown by the watch runs the event loop again
};

}  // namespace korvex
