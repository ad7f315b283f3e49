// The configuration dialog over Qt Widgets.
#include "looper/engine/vtconfigdialog.h"

#include "looper/engine/vtdialogapp.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/screen/inifile.h"

namespace {

// Dialog units: a quarter of the dialog font's average character width across, an
// eighth of its line height down, measured on the font actually used, so that a font
// standing in for the dialog's own scales the whole dialog with it.
struct DialogUnits {
  int baseX;
  int baseY;
  explicit DialogUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The alphabet holds 52 letters, so letters/26 is twice the average width, and halving it with
    // +1 rounds to the nearest pixel: 312 pixels give 312/26 = 12 and (12 + 1)/2 = 6. Both bases
    // stay at least 1.
    baseX = std::max(1, (letters / 26 + 1) / 2);
    baseY = std::max(1, fm.height());
  }
  // Both conversions round to the nearest pixel. With baseX 6, x(198) = (1188 + 2)/4 = 297; with
  // baseY 13, y(156) = (2028 + 4)/8 = 254.
  int x(int units) const { return (units * baseX + 2) / 4; }
  int y(int units) const { return (units * baseY + 4) / 8; }
  void place(QWidget* w, int left, int top, int width, int height) const {
    w->setGeometry(x(left), y(top), x(width), y(height));
  }
};

// A platform of offscreen or minimal counts as no display even when DISPLAY is set. Otherwise
// either display variable being non-empty is enough.
bool qtDisplayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0))
    return false;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// present is true only for a non-empty variable. applyScript skips a list index below -1 and a
// headphones value below 0. So the defaults touch nothing, while a list index of -1 is still
// passed on to the list.
struct Script {
  bool present = false;
  bool save = true;
  int midi = -2, deckA = -2, deckB = -2, headphones = -1;  // -2/-1: leave as is
};

Script readScript() {
  Script s;
  const char* env = std::getenv("VANTOR_CONFIG_ANSWER");
  if (!env || !*env) return s;
  s.present = true;
  std::string text = env;
  // The verb is the text before the first colon, or all of it without one. Any verb but "cancel"
  // saves. "save:midi=2,deckB=1" sets midi 2 and deckB 1 and leaves deckA at -2.
  const size_t colon = text.find(':');
  const std::string verb = text.substr(0, colon);
  s.save = verb != "cancel";
  if (colon == std::string::npos) return s;
  std::string rest = text.substr(colon + 1);
  size_t start = 0;
  // The <= bound visits an empty item after a trailing comma, which has no '=' and is ignored.
  // After the last item, start becomes rest.size() + 1 and ends the loop. Unknown keys are
  // skipped, and atoi turns a non-number into 0.
  while (start <= rest.size()) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string key = item.substr(0, eq);
      const int v = std::atoi(item.c_str() + eq + 1);
      if (key == "midi") s.midi = v;
      else if (key == "deckA") s.deckA = v;
      else if (key == "deckB") s.deckB = v;
      else if (key == "headphones") s.headphones = v;
    }
    start = end + 1;
  }
  return s;
}

// Widgets are found by the object names buildConfigDialog gives them. Clicking Save runs the same
// slot a user's click does, so the file is written and the dialog accepted.
void applyScript(QDialog& dialog, const Script& s) {
  auto select = [&dialog](const char* name, int index) {
    if (index < -1) return;
    if (auto* box = dialog.findChild<QComboBox*>(name)) box->setCurrentIndex(index);
  };
  select("1001", s.midi);
  select("1002", s.deckA);
  select("1003", s.deckB);
  if (s.headphones >= 0)
    if (auto* check = dialog.findChild<QCheckBox*>("1009")) check->setChecked(s.headphones != 0);
  if (s.save) {
    if (auto* button = dialog.findChild<QPushButton*>("1007")) button->click();
  } else {
    dialog.reject();
  }
}

}  // namespace

ConfigChoices listConfigChoices() {
  ConfigChoices c;
  {
    // The MIDI input object exists only inside this block. It is built without an owner and
    // initialised just to read its port names.
    vtmidiin midi(nullptr);
    midi.init();
    c.midiPorts = midi.portNames;
  }
  c.drivers = listAudioDrivers();
  return c;
}

// Besides the four choices, fixed values are written for usefx, showhelp, bufferlength and
// numbuffers. A list index is written as given, so an empty list's -1 goes to the file.
bool writeConfigFile(int midiIndex, int deckADevice, int deckBDevice, bool headphones) {
  CIniFile ini(kSettingsFile);
  const char* s = kSettingsSection;
  ini.putInt(s, "midiInDevice", midiIndex);
  ini.putInt(s, "audioDevice1", deckADevice);
  ini.putInt(s, "audioDevice2", deckBDevice);
  ini.putInt(s, "useheadphones", headphones ? 1 : 0);
  ini.putInt(s, "usefx", 1);
  ini.putInt(s, "showhelp", 0);
  ini.putInt(s, "bufferlength", 1024);
  ini.putInt(s, "numbuffers", 4);
  if (ini.save()) return true;
  vtmessage("Could not save the configuration to '%s': %s.\n\nThe looper starts with the "
            "default settings and this dialog comes back on the next start.",
            kSettingsFile, ini.lastError().c_str());
  return false;
}

std::unique_ptr<QDialog> buildConfigDialog(const ConfigChoices& choices) {
  // The dialog has no parent. Every widget below is created with d as parent and is destroyed with
  // it.
  auto dialog = std::make_unique<QDialog>(nullptr);
  QDialog* d = dialog.get();
  d->setObjectName("1000");
  d->setWindowTitle("Vantor - configuration");
  d->setFont(QFont("MS Sans Serif", 8));
  const DialogUnits du(d->font());
  d->setFixedSize(du.x(198), du.y(156));

  auto* explanation = new QLabel(
      "Pick the MIDI input and the sound cards of both decks. This dialog will save "
      "settings to 'vantor.ini'. So you have to configure this only once. Delete this "
      "file to get this popup again.",
      d);
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  du.place(explanation, 6, 3, 186, 37);

  auto addList = [d, &du](const char* id, int x, int y, const std::vector<std::string>& items) {
    auto* box = new QComboBox(d);
    box->setObjectName(id);
    for (const std::string& item : items) box->addItem(QString::fromStdString(item));
    du.place(box, x, y, 130, 12);
    box->setMaxVisibleItems(30);
    return box;
  };
  auto addLabel = [d, &du](const char* id, const char* text, int x, int y) {
    auto* label = new QLabel(text, d);
    if (id) label->setObjectName(id);
    du.place(label, x, y, 52, 11);
  };

  QComboBox* midi = addList("1001", 62, 42, choices.midiPorts);
  QComboBox* deckA = addList("1002", 62, 66, choices.drivers);
  QComboBox* deckB = addList("1003", 62, 88, choices.drivers);
  addLabel("1004", "Select MIDI-IN", 6, 46);
  addLabel("1005", "Output deck A", 4, 68);
  addLabel(nullptr, "Output deck B", 4, 90);

  auto* headphones = new QCheckBox("Deck B on headphones", d);
  headphones->setObjectName("1009");
  du.place(headphones, 62, 106, 130, 12);

  auto* save = new QPushButton("Save", d);
  save->setObjectName("1007");
  save->setDefault(true);
  du.place(save, 141, 134, 50, 14);

  // Only non-empty lists get their first entry selected. An empty list stays at index -1, which
  // Save then writes.
  for (QComboBox* box : {midi, deckA, deckB})
    if (box->count() > 0) box->setCurrentIndex(0);

  // The slot captures the widget pointers, which live as long as d. It accepts whether or not
  // writeConfigFile succeeded, so a failed write still ends the dialog as saved.
  QObject::connect(save, &QPushButton::clicked, d, [=] {
    writeConfigFile(midi->currentIndex(), deckA->currentIndex(), deckB->currentIndex(),
                    headphones->isChecked());
    d->accept();
  });
  return dialog;
}

int showConfigDialog() {
  const ConfigChoices choices = listConfigChoices();
  const Script script = readScript();

  // Headless, nobody can choose: the dialog answers Cancel, so no file is written and
  // the dialog comes back on the next start that has a display.
  if (!script.present && !qtDisplayAvailable()) {
    std::fprintf(stderr,
                 "[Vantor - configuration] no display: cancelled (nothing written to '%s')\n",
                 kSettingsFile);
    return kConfigCancelled;
  }
  // Reached with no display only when a script is present. Qt is then sent to the offscreen
  // platform, unless QT_QPA_PLATFORM already names one.
  if (!qtDisplayAvailable() && !std::getenv("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  vtdialogapp app;

  std::unique_ptr<QDialog> dialog = buildConfigDialog(choices);
  if (script.present) {
    QDialog* d = dialog.get();
    // A zero timer fires once exec has started the dialog's event loop. Only then are the scripted
    // click or reject able to end that loop.
    QTimer::singleShot(0, d, [d, script] { applyScript(*d, script); });
  }
  // Only the Save slot accepts. A scripted reject, Escape or the close box all give
  // kConfigCancelled.
  const int result = dialog->exec() == QDialog::Accepted ? kConfigSaved : kConfigCancelled;
  // The dialog is destroyed here, while app still exists, because Qt widgets must not outlive
  // their application object.
  dialog.reset();
  return result;
}
