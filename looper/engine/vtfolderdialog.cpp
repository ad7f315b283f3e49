// The deck folder browser over Qt's directory picker.
#include "looper/engine/vtfolderdialog.h"

#include <QApplication>
#include <QFileDialog>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

const char* const kPickDirectoryTitle = "Pick a Directory";

bool pickDirectory(std::string& path) {
  if (const char* answer = std::getenv("VANTOR_FOLDER_ANSWER"); answer && *answer) {
    if (std::strcmp(answer, "cancel") == 0) return false;
    path = answer;
    return true;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool offscreen = platform && std::strcmp(platform, "offscreen") == 0;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (offscreen || !((x11 && *x11) || (wayland && *wayland))) {
    std::fprintf(stderr, "[%s] no display: cancelled\n", kPickDirectoryTitle);
    return false;
  }
  // Qt sets the user's locale as it starts; the looper keeps the C locale for numbers.
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  static int argc = 1;
  static char name[] = "vantor";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  std::setlocale(LC_ALL, locale.c_str());
  const QString chosen = QFileDialog::getExistingDirectory(
      nullptr, kPickDirectoryTitle, QString::fromStdString(std::filesystem::current_path().string()));
  app.reset();
  std::setlocale(LC_ALL, locale.c_str());
  if (chosen.isEmpty()) return false;
  path = chosen.toStdString();
  return true;
}
