// The Qt application the looper's dialogs run in: made when none exists yet and
// ended with the dialog. Qt sets the user's locale as it starts; the looper formats and
// reads numbers in the C locale, so the locale in use before is put back at once and
// again at the end.
#pragma once

#include <QApplication>

#include <clocale>
#include <memory>
#include <string>

#include "platform/ui/messagebox.h"

class vtdialogapp {
 public:
  vtdialogapp() : locale_(std::setlocale(LC_ALL, nullptr)) {
    static int argc = 1;
    static char name[] = "vantor";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
      app_ = std::make_unique<QApplication>(argc, argv);
      // Ending the looper (a signal) ends the dialog as Cancel would.
      rigui::endQtLoopsWithBoxes();
    }
    std::setlocale(LC_ALL, locale_.c_str());
  }
  ~vtdialogapp() {
    app_.reset();
    std::setlocale(LC_ALL, locale_.c_str());
  }
  vtdialogapp(const vtdialogapp&) = delete;
  vtdialogapp& operator=(const vtdialogapp&) = delete;

 private:
  std::string locale_;
  std::unique_ptr<QApplication> app_;
};
