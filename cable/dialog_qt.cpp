// The configuration dialog as a window (Qt), for when there is a display. Built as a
// library of its own so that programs loading the driver do not all load Qt; the
// driver loads it only to show the dialog. Every rule stays in the dialog's logic,
// reached through the bridge; this file only lays the controls out and forwards clicks.
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <memory>

#include "cable/config.h"

namespace {

using tandix::Control;
using tandix::ControlKind;

// Dialog units of the "MS Shell Dlg" 8 font in pixels, near enough.
QRect place(const Control& c) { return QRect(c.x * 3 / 2, c.y * 13 / 8, c.width * 3 / 2, c.height * 13 / 8); }

}  // namespace

extern "C" __attribute__((visibility("default"))) long tandixntRunDialog(const tandix::DialogBridge* bridge) {
  std::unique_ptr<QApplication> ownApp;
  if (!QApplication::instance()) {
    static int argc = 1;
    static char name[] = "tandixnt";
    static char* argv[] = {name, nullptr};
    ownApp = std::make_unique<QApplication>(argc, argv);
  }
  void* logic = bridge->dialog;
  QDialog dialog;
  dialog.setWindowTitle(tandix::kDialogCaption);
  dialog.setFixedSize(166 * 3 / 2, 129 * 13 / 8);

  QGroupBox* group = nullptr;
  QLineEdit* ctrlId = nullptr;
  std::vector<QRadioButton*> radios;
  QLabel* pendingLabel = nullptr;
  for (int k = 0; k < bridge->controlCount; ++k) {
    const Control& c = bridge->controls[k];
    const QString text = QString::fromUtf8(c.id >= 0 ? bridge->text(logic, c.id) : c.text);
    QWidget* w = nullptr;
    switch (c.kind) {
      case ControlKind::Static: {
        auto* label = new QLabel(text, &dialog);
        pendingLabel = c.id < 0 ? label : nullptr;
        w = label;
        break;
      }
      case ControlKind::Edit:
      case ControlKind::ReadOnlyEdit: {
        auto* edit = new QLineEdit(text, &dialog);
        edit->setReadOnly(c.kind == ControlKind::ReadOnlyEdit);
        if (pendingLabel) pendingLabel->setBuddy(edit);
        if (c.id == tandix::kIdCtrlId) ctrlId = edit;
        w = edit;
        break;
      }
      case ControlKind::Group:
        group = new QGroupBox(text, &dialog);
        w = group;
        break;
      case ControlKind::Radio: {
        auto* radio = new QRadioButton(text, &dialog);
        radio->setChecked(c.id == bridge->selectedRadio(logic));
        radios.push_back(radio);
        w = radio;
        break;
      }
      case ControlKind::DefaultButton:
      case ControlKind::Button: {
        auto* button = new QPushButton(text, &dialog);
        button->setDefault(c.kind == ControlKind::DefaultButton);
        button->setAutoDefault(c.kind == ControlKind::DefaultButton);
        const int id = c.id;
        QObject::connect(button, &QPushButton::clicked, &dialog, [&, id] {
          if (id == tandix::kIdHelp) {
            bridge->help(logic);
            return;
          }
          if (id == tandix::kIdCancel) {
            dialog.done(bridge->cancel(logic));
            return;
          }
          for (QRadioButton* r : radios)
            if (r->isChecked()) bridge->selectRadio(logic, r->objectName().toInt());
          if (ctrlId) bridge->setText(logic, tandix::kIdCtrlId, ctrlId->text().toUtf8().constData());
          const int result = bridge->ok(logic);
          if (result != tandix::ConfigureDialog::kStayOpen) dialog.done(result);
        });
        w = button;
        break;
      }
    }
    if (c.kind != ControlKind::Static) pendingLabel = nullptr;
    w->setObjectName(QString::number(c.id));
    w->setGeometry(place(c));
    w->setEnabled(c.id < 0 || bridge->enabled(logic, c.id));
  }
  if (group) group->lower();
  // Closing the window is Cancel.
  const int result = dialog.exec();
  return result == QDialog::Rejected ? bridge->cancel(logic) : result;
}
