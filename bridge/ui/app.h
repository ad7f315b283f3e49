// korvex's application object: start-up (settings, mapping, MIDI ports, controller,
// processing thread, main window, last file), the main window's run, and shutdown in
// the reverse order. Owns the engine context and the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/ui/engine.h"

class QTimer;
class QWidget;

namespace korvex {

class MainWindow;

class KorvexApp {
 public:
  // Loads a settings file into a mapping record; false (with a reason) on failure.
  using Loader = std::function<bool(const std::string& path, mapping_t& into, std::string& reason)>;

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

  EngineContext& engine() { return ctx_; }
  MainWindow* mainWindow() { return window_.get(); }
  const std::string& fileName() const { return fileName_; }

  // The settings-file loader used for the last file at start-up. Without one, the
  // stored last file is kept as it is and nothing is loaded.
  void setLoader(Loader loader) { loader_ = std::move(loader); }
  // Replaces the clock the processing thread runs on (before startup).
  void setTimeSource(TimeSource* time) { ctx_.time = time; }

  // How often the main thread looks for a controller that went away or came back.
  static constexpr int kControllerWatchMs = 500;
  // One look: tells the user once when a working controller went away, and takes a
  // controller that is present again back into use (with processing paused).
  void watchController();

 private:
  void reportUnsavedSettings();

  EngineContext ctx_;
  std::unique_ptr<MainWindow> window_;
  std::string fileName_;
  std::string keptLastFile_;  // written back unchanged when no loader ran
  bool loaded_ = false;
  bool started_ = false;
  bool settingsFailureReported_ = false;
  Loader loader_;
  std::unique_ptr<QTimer> controllerWatch_;
  bool controllerWorked_ = false;  // usable at some point since the last loss was told
  bool lossTold_ = false;
  bool watching_ = false;  // a box shown by the watch runs the event loop again
};

}  // namespace korvex
