// The configuration dialog of the cable: its controls and texts, the string table, and
// the rules of its buttons, as logic that runs without a display. `runConfigureDialog`
// shows it: an editable window where a display is available, otherwise through the
// rig's message boxes.
#pragma once

#include <string>
#include <vector>

#include "cable/shared.h"

namespace tandix {

// A text of the string table, filled with `arg` (for "%s") and `limit` (for "%d"),
// in one of three rotating per-process buffers of 256 characters.
const char* loadText(int number, const char* arg = nullptr, int limit = 0);

// Control IDs.
enum ControlId {
  kIdOk = 1,
  kIdCancel = 2,
  kIdPorts = 200,
  kIdHelp = 201,
  kIdCtrlId = 203,
  kIdVersion = 204,
  kIdModeNone = 205,
  kIdModeCtrl = 206,
  kIdModeRate = 207,
  kIdModeBoth = 208,
};

enum class ControlKind { Static, Edit, ReadOnlyEdit, Group, Radio, DefaultButton, Button };

// One control of the dialog template (positions in dialog units, 166 by 129 in all).
struct Control {
  int id;  // -1: none
  ControlKind kind;
  const char* text;
  int x, y, width, height;
};
const std::vector<Control>& dialogTemplate();
inline constexpr const char* kDialogCaption = "Configure";
inline constexpr int kDialogResource = 123;

// Shows a box: text, caption, MB_* type; answers the button.
using BoxFunction = int (*)(const char* text, const char* caption, unsigned type);

// The dialog's state and rules. Results of `ok`: 1 saved, 2 saved with a new port count
// (restart needed), -1 when a value was refused or the settings could not be written
// (a box says which; nothing is saved) and the dialog stays open.
class ConfigureDialog {
 public:
  ConfigureDialog(SharedBlock& b, BoxFunction box);

  // Before opening (installed mark) and on opening (values loaded and shown).
  void open();

  std::string text(int id) const;
  void setText(int id, const std::string& value);
  int selectedMode() const { return selectedRadio_ - kIdModeNone; }
  void selectRadio(int id);
  bool enabled(int id) const;

  int ok();
  int cancel();
  void help();

  static constexpr int kStayOpen = -1;

 private:
  SharedBlock& b_;
  BoxFunction box_;
  std::string version_;
  std::string ports_;
  std::string ctrlId_;
  int selectedRadio_ = kIdModeNone;
  bool ctrlIdEnabled_ = false;
  int oldCount_ = 0;
  int enabledBeforeOk_ = -1;  // the enabled flag as it was before a refused OK
};

// Reads an edit field's text as an unsigned number; text that is no number reads as 0.
unsigned readNumber(const std::string& text);

// What the windowed dialog sees of the dialog's logic: a plain table of functions,
// since the window lives in a library of its own (libtandixnt_dialog.so, Qt), loaded
// only when there is a display to show it on.
struct DialogBridge {
  void* dialog;
  const Control* controls;
  int controlCount;
  const char* (*text)(void* dialog, int id);  // valid until the next call
  void (*setText)(void* dialog, int id, const char* text);
  void (*selectRadio)(void* dialog, int id);
  int (*selectedRadio)(void* dialog);
  int (*enabled)(void* dialog, int id);
  int (*ok)(void* dialog);
  int (*cancel)(void* dialog);
  void (*help)(void* dialog);
};
DialogBridge bridgeTo(ConfigureDialog& dialog);
// The window library's entry: shows the dialog modally and answers its result.
using RunDialogFunction = long (*)(const DialogBridge* bridge);
inline constexpr const char* kDialogLibrary = "libtandixnt_dialog.so";
inline constexpr const char* kDialogEntry = "tandixntRunDialog";

// DRV_CONFIGURE: runs the dialog owned by `owner`; its result (0 when it could not be
// shown).
long runConfigureDialog(SharedBlock& b, HWND owner);

}  // namespace tandix
