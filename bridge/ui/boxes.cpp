/*
 * Shows the platform layer's message boxes as Qt message boxes. installQtBoxes registers showInQt
 * as rigui's presenter. showInQt turns the type flags into Qt buttons and an icon, runs the box
 * modally and maps the clicked button back to its ID answer. Without a QApplication, or when
 * called off the GUI thread, it shows nothing and returns 0.
 */
#include "bridge/ui/boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include "platform/ui/messagebox.h"

namespace korvex {

namespace {

int showInQt(const char* caption, const char* text, UINT type, int defaultAnswer) {
  // Qt widgets may only be made on the application's thread, so any other caller gets 0 at once.
  if (!qApp || QThread::currentThread() != qApp->thread()) return 0;
  struct Choice { int id; QMessageBox::StandardButton button; };
  static const Choice all[] = {{IDOK, QMessageBox::Ok},       {IDCANCEL, QMessageBox::Cancel}, {IDABORT, QMessageBox::Abort},
                               {IDRETRY, QMessageBox::Retry}, {IDIGNORE, QMessageBox::Ignore}, {IDYES, QMessageBox::Yes},
                               {IDNO, QMessageBox::No}};
  std::vector<int> ids;
  // Only the button-set bits choose the buttons; any other set, MB_OK included, offers OK alone.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: ids = {IDOK, IDCANCEL}; break;
    case MB_ABORTRETRYIGNORE: ids = {IDABORT, IDRETRY, IDIGNORE}; break;
    case MB_YESNOCANCEL: ids = {IDYES, IDNO, IDCANCEL}; break;
    case MB_YESNO: ids = {IDYES, IDNO}; break;
    case MB_RETRYCANCEL: ids = {IDRETRY, IDCANCEL}; break;
    default: ids = {IDOK}; break;
  }
  QMessageBox box(QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow());
  box.setWindowTitle(QString::fromUtf8(caption));
  box.setText(QString::fromUtf8(text));
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  // Buttons are added in the order of `ids`, not of `all`, and the one matching defaultAnswer
  // becomes the Enter button.
  for (int id : ids)
    for (const Choice& c : all)
      if (c.id == id) {
        QAbstractButton* b = box.addButton(c.button);
        if (id == defaultAnswer) box.setDefaultButton(qobject_cast<QPushButton*>(b));
      }
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (const Choice& c : all)
    if (clicked && box.standardButton(clicked) == c.button) return c.id;
  // Closed without a button (the program is ending): the box's escape answer.
  for (int id : {IDCANCEL, IDNO, IDOK})
    for (int offered : ids)
      if (offered == id) return id;
  return defaultAnswer;
}

}  // namespace

void installQtBoxes() { rigui::setPresenter(&showInQt); }

}  // namespace korvex
