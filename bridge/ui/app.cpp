#include "bridge/ui/app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QStatusBar>
#include <QTimer>
#include <unistd.h>

#include <cstdio>

#include "bridge/ui/dialogs.h"
#include "bridge/ui/settings.h"
#include "platform/ui/messagebox.h"

namespace korvex {

namespace {
// What korvex says on its error output about the controller, so a user (or a script)
// can follow it.
const char kControllerConnected[] = "korvex: the DM2 controller is connected\n";

// One line per port on the error output, for a user or a script to read which port is
// really in use: "korvex: MIDI output port: NAME", or "none" with what was asked for.
// `device` is the opened device's own name (the name asked for matches it without
// regard to case), "" when none is open.
void tellPort(const char* which, const std::string& device, const std::string& wanted) {
  if (!device.empty())
    std::fprintf(stderr, "korvex: MIDI %s port: %s\n", which, device.c_str());
  else if (!wanted.empty())
    std::fprintf(stderr, "korvex: MIDI %s port: none (\"%s\" not found)\n", which, wanted.c_str());
  else
    std::fprintf(stderr, "korvex: MIDI %s port: none\n", which);
  std::fflush(stderr);
}

// The virtual DM2 (dm2-panel): beside korvex (an installed rig), else where the build
// put it; "" when neither can be started.
std::string virtualPanelPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string beside(self, static_cast<size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + "dm2-panel";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  if (::access(RIG_DM2_PANEL_PATH, X_OK) == 0) return RIG_DM2_PANEL_PATH;
  return {};
}

// A dialog waits for someone to answer it: only where windows reach a screen.
bool screenShowsDialogs() {
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}
}  // namespace

void KorvexApp::tellPorts() {
  const MidiPort& midi = *ctx_.midi;
  tellPort("output", midi.outputName()[0] ? MidiPort::outputDeviceNameAt(midi.outputDeviceIndex()) : "", wantedOut_);
  tellPort("input", midi.inputName()[0] ? MidiPort::inputDeviceNameAt(midi.inputDeviceIndex()) : "", wantedIn_);
}

KorvexApp::KorvexApp() = default;

KorvexApp::~KorvexApp() {
  if (started_) shutdown();
}

// Once a run: the profile could not be written, so the ports, tempo and last file
// chosen now will not be there at the next start.
void KorvexApp::reportUnsavedSettings() {
  if (settingsFailureReported_) return;
  settingsFailureReported_ = true;
  const std::string text = "Korvex could not save its settings to '" + profilePath() +
                           "'.\n\nThe ports, the tempo and the last settings file chosen in "
                           "this session will not be there at the next start.";
  MessageBoxA(nullptr, text.c_str(), DM2Device::kMessageCaption, MB_OK | MB_ICONWARNING);
}

void KorvexApp::startup() {
  // 1. Handshakes and flags cleared, default tempo.
  ctx_.stopRequest = 0;
  ctx_.stopAck = 0;
  ctx_.pauseRequest = 0;
  ctx_.pauseAck = 0;
  ctx_.pauseDepth = 0;
  ctx_.clockrunning = 0;
  ctx_.noteoff = 0;
  ctx_.tempo = 140.0f;

  // 2. Program settings.
  ProgramSettings st = readSettings(ctx_.tempo);
  ctx_.tempo = st.tempo;
  ctx_.noteoff = st.noteoff;

  // 3. The settings-file object, which puts the default mapping in place; then the
  //    defaults once more, with their names resolved.
  settingsFile_ = std::make_unique<SettingsFile>(ctx_.mapping);
  resetMapping(ctx_.mapping);
  resolveMapping(ctx_.mapping);

  // 4. MIDI ports by their stored names. The names stay as the user chose them (stored
  //    or picked in the dialog) even while a device is missing: a cancelled dialog or
  //    a signal never erases them, and the device may be back at the next start.
  wantedOut_ = st.outPort;
  wantedIn_ = st.inPort;
  ctx_.midi = std::make_unique<MidiPort>();
  ctx_.midi->open(st.outPort.c_str(), st.inPort.c_str());

  // 5. No output: ask for the ports first (the thread is not running yet), where
  //    someone can answer. Without a screen nobody could, and korvex would wait for
  //    good: it runs on sending nowhere and says so.
  if (ctx_.midi->outputName()[0] == '\0') {
    if (askWithoutDisplay_ || screenShowsDialogs())
      midiSettings(nullptr);
    else
      std::fputs("korvex: no display to ask for a MIDI output port; choose one under Options > MIDI Settings...\n",
                 stderr);
  }
  tellPorts();

  // 6. The controller; its problems are reported once, the port names now held are
  // stored, and the program carries on without it.
  ctx_.controller = std::make_unique<DM2Device>();
  if (std::uint32_t errors = ctx_.controller->lastError()) {
    // The message is in the Windows-1252 code page (its one non-ASCII character is
    // the superscript two); boxes here take UTF-8.
    QByteArray text = QString::fromLatin1(DM2Device::startupMessage(errors).c_str()).toUtf8();
    const std::string& detail = ctx_.controller->openDetail();
    if (!detail.empty()) text += QByteArray("\n") + QByteArray::fromStdString(detail) + "\n";
    // No controller at all: say how to play with the virtual one, which the watch
    // below takes up as soon as it runs.
    if (errors & dm2error::noDevice) {
      if (const std::string panel = virtualPanelPath(); !panel.empty())
        text += QByteArray("\nTo play without a DM2, start the virtual one: ") + QByteArray::fromStdString(panel) +
                "\nKorvex takes it up as soon as it runs.\n";
    }
    MessageBoxA(nullptr, text.constData(), DM2Device::kMessageCaption, MB_OK | MB_ICONERROR);
    if (!writePortNames(wantedOut_, wantedIn_)) reportUnsavedSettings();
  }
  controllerWorked_ = ctx_.controller->lastError() == 0;
  if (controllerWorked_) std::fputs(kControllerConnected, stderr);

  // The last settings file, read before the processing thread starts, so that its
  // first pass (which sends the state of every control) already plays it: started
  // mid-set, korvex must not play the default mapping at the looper while it reads
  // the file. A failure is silent and leaves no file name.
  std::string reason;
  if (!loadFile(readLastFile(), reason)) fileName_.clear();

  // 7. The processing thread.
  startProcessing(ctx_);
  started_ = true;

  // 8. The main window.
  window_ = std::make_unique<MainWindow>(*this);
  window_->updateTitle(fileName_);

  // A controller that is unplugged (or whose serving process ends) is taken up again
  // when it returns; one that was missing at start is taken up when it arrives.
  controllerWatch_ = std::make_unique<QTimer>();
  QObject::connect(controllerWatch_.get(), &QTimer::timeout, [this] { watchController(); });
  controllerWatch_->start(kControllerWatchMs);
}

void KorvexApp::watchController() {
  if (!started_ || watching_ || !ctx_.controller) return;
  watching_ = true;
  DM2Device& dm2 = *ctx_.controller;
  if (dm2.absent()) {
    if (controllerWorked_ && !lossTold_) {
      lossTold_ = true;
      std::fputs("korvex: the DM2 controller stopped answering; carrying on without it\n", stderr);
      window_->statusBar()->showMessage("DM2 controller lost: waiting for it to return");
      MessageBoxA(nullptr,
                  "The DM \xC2\xB2 controller stopped answering (unplugged, or its driver ended).\n"
                  "Korvex carries on without it and takes it up again as soon as it returns.",
                  DM2Device::kMessageCaption, MB_OK | MB_ICONWARNING);
    }
    if (DM2Device::anyPresent()) {
      bool usable = false;
      {
        PauseGuard pause(ctx_);
        usable = dm2.reopen();
      }
      if (usable) {
        controllerWorked_ = true;
        lossTold_ = false;
        std::fputs(kControllerConnected, stderr);
        window_->statusBar()->showMessage("DM2 controller connected");
      }
    }
  }
  watching_ = false;
}

namespace {
// The wait cursor while a file is read or written, removed on every path.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
}  // namespace

bool KorvexApp::loadFile(const std::string& path, std::string& error) {
  WaitCursor wait;
  // Reading and parsing run beside the processing thread, however long the file takes;
  // it is paused only to install the new mapping.
  mapping_t fresh;
  int version = 0;
  if (!readMappingFile(path, fresh, error, &version)) return false;
  {
    PauseGuard pause(ctx_);
    settingsFile_->adopt(fresh, version);
  }
  error.clear();
  fileName_ = path;
  if (window_) window_->updateTitle(fileName_);
  // Which mapping is playing, for whoever watches the program's output.
  std::printf("korvex: settings file loaded: %s\n", path.c_str());
  std::fflush(stdout);
  return true;
}

bool KorvexApp::saveFile(const std::string& path, std::string* error) {
  WaitCursor wait;
  // The processing thread changes the live mapping as it plays (virtual channels,
  // entry states): a copy taken while it is paused is what gets written, and the
  // writing runs beside it.
  mapping_t copy;
  readLive(copy);
  if (!settingsFile_->saveMapping(copy, path, error)) return false;
  fileName_ = path;
  if (window_) window_->updateTitle(fileName_);
  return true;
}

void KorvexApp::readLive(mapping_t& into) {
  PauseGuard pause(ctx_);
  into = ctx_.mapping;
}

void KorvexApp::applyMapping(const mapping_t& m) {
  PauseGuard pause(ctx_);
  settingsFile_->link(m);
}

void KorvexApp::resetToDefaults() {
  mapping_t defaults;
  resetMapping(defaults);
  applyMapping(defaults);  // marks the settings modified when they differ, as Link does
  fileName_.clear();
  if (window_) window_->updateTitle(fileName_);
}

int KorvexApp::exec() {
  window_->show();
  return QApplication::exec();
}

void KorvexApp::shutdown() {
  if (!started_) return;
  started_ = false;
  controllerWatch_.reset();
  // 1. The current file ("" when none).
  bool saved = writeLastFile(fileName_);
  // 2. Stop the processing thread.
  stopProcessing(ctx_);
  // 3. Settings.
  ProgramSettings st;
  st.outPort = wantedOut_;
  st.inPort = wantedIn_;
  st.tempo = ctx_.tempo;
  st.noteoff = ctx_.noteoff;
  saved = writeSettings(st) && saved;
  if (!saved) reportUnsavedSettings();
  // 4. Controller (lights off, closed), then the ports.
  window_.reset();
  ctx_.controller.reset();
  ctx_.midi.reset();
  settingsFile_.reset();
}

int KorvexApp::run() {
  startup();
  int r = exec();
  shutdown();
  return r;
}

bool KorvexApp::midiSettings(QWidget* parent) {
  MidiSettingsDialog dialog(parent, ctx_.midi->outputName(), ctx_.midi->inputName(), ctx_.tempo, ctx_.noteoff);
  if (dialog.exec() != QDialog::Accepted) return false;
  std::string out = dialog.outPort();
  std::string in = dialog.inPort();
  {
    PauseGuard pause(ctx_);  // does nothing before the thread runs
    ctx_.midi->open(out.c_str(), in.c_str());
    ctx_.tempo = dialog.tempo();
    ctx_.noteoff = dialog.noteoff();
  }
  wantedOut_ = out;
  wantedIn_ = in;
  if (started_) tellPorts();  // at start-up the ports are told once the dialog is done
  return true;
}

}  // namespace korvex
