#include "bridge/ui/app.h"

#include <QApplication>

#include "bridge/ui/dialogs.h"
#include "bridge/ui/settings.h"
#include "platform/ui/messagebox.h"

namespace korvex {

KorvexApp::KorvexApp() = default;

KorvexApp::~KorvexApp() {
  if (started_) shutdown();
}

void KorvexApp::startup() {
  // 1. Handshakes and flags cleared, default tempo.
  ctx_.stopRequest = 0;
  ctx_.stopAck = 0;
  ctx_.pauseRequest = 0;
  ctx_.pauseAck = 0;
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

  // 4. MIDI ports by their stored names.
  ctx_.midi = std::make_unique<MidiPort>();
  ctx_.midi->open(st.outPort.c_str(), st.inPort.c_str());

  // 5. No output: ask for the ports first. The thread is not running yet.
  if (ctx_.midi->outputName()[0] == '\0') midiSettings(nullptr);

  // 6. The controller; its problems are reported once and the program carries on.
  ctx_.controller = std::make_unique<DM2Device>();
  if (std::uint32_t errors = ctx_.controller->lastError()) {
    // The message is in the Windows-1252 code page (its one non-ASCII character is
    // the superscript two); boxes here take UTF-8.
    QByteArray text = QString::fromLatin1(DM2Device::startupMessage(errors).c_str()).toUtf8();
    MessageBoxA(nullptr, text.constData(), DM2Device::kMessageCaption, MB_OK | MB_ICONERROR);
  }
  writePortNames(ctx_.midi->outputName(), ctx_.midi->inputName());

  // 7. The processing thread.
  startProcessing(ctx_);
  started_ = true;

  // 8. The main window.
  window_ = std::make_unique<MainWindow>(*this);

  // 9. The last settings file; a failure is silent and leaves no file name.
  std::string reason;
  if (!loadFile(readLastFile(), reason)) fileName_.clear();
  window_->updateTitle(fileName_);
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
  bool ok;
  {
    PauseGuard pause(ctx_);  // the load swaps the live mapping through Link
    ok = settingsFile_->loadFile(path, error);
  }
  if (ok) {
    fileName_ = path;
    if (window_) window_->updateTitle(fileName_);
  }
  return ok;
}

bool KorvexApp::saveFile(const std::string& path) {
  WaitCursor wait;
  // Only the processing thread's own execution changes the live mapping meanwhile
  // (virtual channels, entry states); pausing gives the writer a steady record.
  PauseGuard pause(ctx_);
  if (!settingsFile_->saveFile(path)) return false;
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
  applyMapping(defaults);
  settingsFile_->setModified(false);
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
  // 1. The current file ("" when none).
  writeLastFile(fileName_);
  // 2. Stop the processing thread.
  stopProcessing(ctx_);
  // 3. Settings.
  ProgramSettings st;
  st.outPort = ctx_.midi->outputName();
  st.inPort = ctx_.midi->inputName();
  st.tempo = ctx_.tempo;
  st.noteoff = ctx_.noteoff;
  writeSettings(st);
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
  PauseGuard pause(ctx_);  // does nothing before the thread runs
  ctx_.midi->open(out.c_str(), in.c_str());
  ctx_.tempo = dialog.tempo();
  ctx_.noteoff = dialog.noteoff();
  return true;
}

}  // namespace korvex
