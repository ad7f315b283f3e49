// The deck folder browser over Qt's directory picker.
#include "looper/engine/vtfolderdialog.h"

#include <QFileDialog>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "looper/engine/vtdialogapp.h"

const char* const kPickDirectoryTitle = "Pick a Directory";

bool pickDirectory(std::string& path) {
  // A nonempty answer in the environment skips the dialog; any value other than "cancel" is taken
  // as the path without checks.
  if (const char* answer = std::getenv("VANTOR_FOLDER_ANSWER"); answer && *answer) {
    if (std::strcmp(answer, "cancel") == 0) return false;
    path = answer;
    return true;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool offscreen = platform && std::strcmp(platform, "offscreen") == 0;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Offscreen Qt or neither display variable set counts as no display.
  if (offscreen || !((x11 && *x11) || (wayland && *wayland))) {
    std::fprintf(stderr, "[%s] no display: cancelled\n", kPickDirectoryTitle);
    return false;
  }
  QString chosen;
  {
    // Scoped so that the application ends, and the locale is restored, before the result is used.
    vtdialogapp app;
    chosen = QFileDialog::getExistingDirectory(
        nullptr, kPickDirectoryTitle, QString::fromStdString(std::filesystem::current_path().string()));
  }
  // An empty result is taken as cancelled.
  if (chosen.isEmpty()) return false;
  path = chosen.toStdString();
  return true;
}
