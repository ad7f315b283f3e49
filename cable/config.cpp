// The configuration dialog and the string table.
#include "cable/config.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "cable/settings.h"
#include "platform/ui/messagebox.h"

namespace tandix {
namespace {

struct TableText {
  int number;
  const char* text;
};
// Looked up by `loadText` through a linear scan. A number that is not in the table gives an empty
// string, and so does 417 unless it is asked for by number.
constexpr TableText kStringTable[] = {
    {410, "The Tandix driver cannot be removed because of a registry access problem."},
    {411, "You have insufficient privilege to install, remove or configure the Tandix driver."},
    {412,
     "The Tandix driver is busy.  Try closing down volume controls and retrying.  If this doesn't work remove the "
     "Tandix driver, reboot and re-install it."},
    {413,
     "Enter the number of ports you wish to enable (between 1 and %d).\rMIDI Feedback Detection:\r\t1) None. "
     "\r\t2) Sends the specified controller periodically.\r\t3) Calculates Data thru-rate.\r\t4) If Data thru-rate "
     "exceeds, sends controller."},
    {414, "Value too %s, number of ports must be between 1 and %d"},
    {415, "Value too %s, controller ID must be between 0 and %d"},
    {416, "Null Instance"},
    {417, "Unknown Error"},
};

// Three rotating result buffers, so up to three `loadText` results stay valid together. The fourth
// call overwrites the first one's text.
char g_textBuffers[3][256];

constexpr const char* kSaveFailedText =
    "The settings could not be saved: the registry could not be written. Nothing was changed.";

}  // namespace

// Calls 0, 1 and 2 of `loadText` use buffers 0, 1 and 2, and call 3 reuses buffer 0. For example,
// `loadText(414, "small", 8)` gives "Value too small, number of ports must be between 1 and 8".
// Output longer than 256 bytes is cut off by `snprintf`.
const char* loadText(int number, const char* arg, int limit) {
  static std::atomic<int> next{0};
  char* out = g_textBuffers[next.fetch_add(1) % 3];
  // Clearing the buffer first makes an unknown number return "" rather than a stale earlier text.
  out[0] = '\0';
  for (const TableText& t : kStringTable) {
    if (t.number != number) continue;
    // Each text takes a "%s" before a "%d", or a "%d" alone, or nothing.
    if (std::strstr(t.text, "%s"))
      std::snprintf(out, 256, t.text, arg ? arg : "", limit);
    else if (std::strstr(t.text, "%d"))
      std::snprintf(out, 256, t.text, limit);
    else
      std::snprintf(out, 256, "%s", t.text);
    break;
  }
  return out;
}

// Built once and shared by every dialog. Entries with id -1 are labels and the group box, which
// have no state in `ConfigureDialog`. Radio ids must stay consecutive from `kIdModeNone`, because
// the mode is the offset from it.
const std::vector<Control>& dialogTemplate() {
  static const std::vector<Control> controls = {
      {kIdVersion, ControlKind::Static, "", 7, 7, 100, 8},
      {-1, ControlKind::Static, "Number of &Ports:", 7, 22, 60, 8},
      {kIdPorts, ControlKind::ReadOnlyEdit, "", 70, 20, 30, 12},
      {-1, ControlKind::Group, "MIDI Feedback", 7, 38, 104, 64},
      {kIdModeNone, ControlKind::Radio, "Do&n't detect Feedback", 13, 50, 95, 10},
      {kIdModeCtrl, ControlKind::Radio, "Detect by &Controller ID", 13, 62, 95, 10},
      {kIdModeRate, ControlKind::Radio, "Detect by Data &Rate", 13, 74, 95, 10},
      {kIdModeBoth, ControlKind::Radio, "&Data Rate, then Ctrl ID", 13, 86, 95, 10},
      {-1, ControlKind::Static, "Feedback Ctrl &ID:", 7, 110, 60, 8},
      {kIdCtrlId, ControlKind::Edit, "", 70, 108, 30, 12},
      {kIdOk, ControlKind::DefaultButton, "OK", 115, 7, 44, 14},
      {kIdCancel, ControlKind::Button, "Cancel", 115, 24, 44, 14},
      {kIdHelp, ControlKind::Button, "Help", 115, 41, 44, 14},
  };
  return controls;
}

// Trims spaces and tabs at both ends, then accepts decimal digits only. An empty string, a sign,
// any other character, or a value above 0xFFFFFFFF reads as 0. For example, " 12\t" gives 12, and
// "4294967296" gives 0.
unsigned readNumber(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  size_t end = text.size();
  while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (at == end) return 0;
  std::uint64_t value = 0;
  for (size_t k = at; k < end; ++k) {
    if (text[k] < '0' || text[k] > '9') return 0;
    value = value * 10 + static_cast<unsigned>(text[k] - '0');
    // Checked after every digit, so the 64-bit value never exceeds 0xFFFFFFFF before the next
    // multiply and cannot overflow.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<unsigned>(value);
}

ConfigureDialog::ConfigureDialog(SharedBlock& b, BoxFunction box) : b_(b), box_(box) {}

// Refreshes the shared block from the saved settings, then copies its values into the strings and
// radio selection that the window or boxes read.
void ConfigureDialog::open() {
  if (b_.installed.load()) createSettingsKey();
  char line[64];
  std::snprintf(line, sizeof(line), "%s ver. %d.%2.2d %s", "Tandix NT", 1, 71, "Beta");
  version_ = line;
  loadSettingsInto(b_);
  oldCount_ = b_.settings[kMaxPort].load();
  // A stored count below 1 is shown as 8.
  ports_ = std::to_string(oldCount_ < 1 ? 8 : oldCount_);
  const int mode = b_.settings[kFeedBackDetect].load();
  // A stored mode outside 0..3 shows as "Don't detect". Mode 2, for example, selects control 207.
  selectedRadio_ = kIdModeNone + ((mode >= 0 && mode <= 3) ? mode : 0);
  ctrlId_ = std::to_string(b_.settings[kFeedBackID].load());
  // Fixed here: choosing another radio later does not change whether the controller ID can be
  // typed.
  ctrlIdEnabled_ = mode != 0;
}

// The three value fields come from the dialog's own strings. Any other id falls back to its
// template text, which is how radio labels are read; unknown ids give "".
std::string ConfigureDialog::text(int id) const {
  switch (id) {
    case kIdVersion:
      return version_;
    case kIdPorts:
      return ports_;
    case kIdCtrlId:
      return ctrlId_;
    default:
      for (const Control& c : dialogTemplate())
        if (c.id == id) return c.text;
      return {};
  }
}

void ConfigureDialog::setText(int id, const std::string& value) {
  // The port count is read-only: only the controller ID can be typed in.
  if (id == kIdCtrlId && ctrlIdEnabled_) ctrlId_ = value;
}

void ConfigureDialog::selectRadio(int id) {
  // Ids outside the four feedback radios are ignored.
  if (id >= kIdModeNone && id <= kIdModeBoth) selectedRadio_ = id;
}

bool ConfigureDialog::enabled(int id) const { return id != kIdCtrlId || ctrlIdEnabled_; }

// While the values are checked and saved, the shared enabled flag is 0, so every port answers "not
// enabled". The flag is restored on refusal and set to 1 after a successful save.
int ConfigureDialog::ok() {
  const int before = b_.enabled.exchange(0);
  auto stayOpen = [&](const char* text, unsigned icon) {
    box_(text, "Tandix NT", MB_OK | icon);
    // A refused OK leaves the driver as it was: the dialog stays open, and neither
    // it nor a Cancel after it should keep every port answering "not enabled".
    b_.enabled = before;
    return kStayOpen;
  };
  auto refuse = [&](int text, const char* which, int limit) {
    return stayOpen(loadText(text, which, limit), MB_ICONWARNING);
  };
  // Non-numeric text reads as 0 and is refused as "too small".
  const unsigned count = readNumber(ports_);
  if (count < 1) return refuse(414, "small", 8);
  if (count > 8) return refuse(414, "large", 8);
  const int mode = selectedRadio_ - kIdModeNone;
  unsigned id = readNumber(ctrlId_);
  if (id > 127) {
    // Only modes 1 and 3 send the controller, so only they refuse an out-of-range ID. Modes 0 and
    // 2 silently store 103 instead.
    if (mode == 1 || mode == 3) return refuse(415, "large", 127);
    id = 103;
  }
  // Snapshot of the shared settings, so a failed save can put back exactly what other processes
  // were seeing.
  int shared[kSettingCount];
  for (int i = 0; i < kSettingCount; ++i) shared[i] = b_.settings[i].load();
  b_.settings[kFeedBackDetect] = mode;
  b_.settings[kFeedBackID] = static_cast<int>(id);
  b_.settings[kMaxPort] = static_cast<int>(count);
  if (!saveSettings(b_)) {
    // Nothing was saved: the shared settings go back to what every process had.
    for (int i = 0; i < kSettingCount; ++i) b_.settings[i] = shared[i];
    return stayOpen(kSaveFailedText, MB_ICONERROR);
  }
  markCacheStale(b_);
  b_.enabled = 1;
  // For example, opening with 8 ports and confirming 4 returns 2; confirming 8 again returns 1.
  return static_cast<int>(count) == oldCount_ ? 1 : 2;
}

// Cancel writes nothing; whatever `open` loaded into the shared block stays.
int ConfigureDialog::cancel() { return 0; }

// Fills the help text's "%d" with 8, the largest port count that `ok` accepts.
void ConfigureDialog::help() { box_(loadText(413, nullptr, 8), "Tandix NT", MB_OK | MB_ICONINFORMATION); }

namespace {

// Adapts `MessageBoxA` to `BoxFunction` for both ways of showing the dialog.
int showBox(const char* text, const char* caption, unsigned type) { return MessageBoxA(nullptr, text, caption, type); }

// The dialog through message boxes: the values it would show, with OK to save them as
// they stand and Cancel (the default) to leave everything unchanged.
long runThroughBoxes(SharedBlock& b) {
  // The controller ID cannot be edited in this form, so OK saves the values as they were loaded. A
  // refused OK shows its box, then the listing again.
  ConfigureDialog dialog(b, showBox);
  dialog.open();
  for (;;) {
    std::string text = dialog.text(kIdVersion) + "\n" + "Number of Ports: " + dialog.text(kIdPorts) + "\n" +
                       "MIDI Feedback:\n";
    for (int id = kIdModeNone; id <= kIdModeBoth; ++id) {
      std::string label;
      // Drops the '&' mnemonic markers, which a plain message box would show literally.
      for (char c : dialog.text(id))
        if (c != '&') label += c;
      text += std::string(dialog.selectedMode() == id - kIdModeNone ? "  (*) " : "  ( ) ") + label + "\n";
    }
    text += "Feedback Ctrl ID: " + dialog.text(kIdCtrlId);
    const int answer = MessageBoxA(nullptr, text.c_str(), kDialogCaption, MB_OKCANCEL | MB_DEFBUTTON2);
    if (answer != IDOK) return dialog.cancel();
    const int result = dialog.ok();
    if (result != ConfigureDialog::kStayOpen) return result;
  }
}

// The window library beside this driver, when there is a display and it loads.
RunDialogFunction windowedDialog() {
  // Looks for the window library in the same directory as this library, found through `dladdr` on
  // this function. Any failure returns null, and the caller then falls back to message boxes.
  if (!rigui::displayAvailable()) return nullptr;
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&windowedDialog), &info) || !info.dli_fname) return nullptr;
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // Without a slash the bare name is passed, and `dlopen` searches the usual library path.
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kDialogLibrary;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  // Kept loaded: a window toolkit does not like to be unloaded.
  return reinterpret_cast<RunDialogFunction>(dlsym(lib, kDialogEntry));
}

}  // namespace

// Each entry is a captureless lambda that casts the `void*` back to the dialog, so the dialog must
// outlive every use of the bridge.
DialogBridge bridgeTo(ConfigureDialog& dialog) {
  DialogBridge bridge{};
  bridge.dialog = &dialog;
  bridge.controls = dialogTemplate().data();
  bridge.controlCount = static_cast<int>(dialogTemplate().size());
  bridge.text = [](void* d, int id) {
    // A `thread_local` string keeps the returned pointer valid until the next `text` call on the
    // same thread.
    thread_local std::string text;
    text = static_cast<ConfigureDialog*>(d)->text(id);
    return text.c_str();
  };
  bridge.setText = [](void* d, int id, const char* text) { static_cast<ConfigureDialog*>(d)->setText(id, text); };
  bridge.selectRadio = [](void* d, int id) { static_cast<ConfigureDialog*>(d)->selectRadio(id); };
  // Answers a control id, not a mode: mode 1 gives 206.
  bridge.selectedRadio = [](void* d) { return static_cast<ConfigureDialog*>(d)->selectedMode() + kIdModeNone; };
  bridge.enabled = [](void* d, int id) { return static_cast<ConfigureDialog*>(d)->enabled(id) ? 1 : 0; };
  bridge.ok = [](void* d) { return static_cast<ConfigureDialog*>(d)->ok(); };
  bridge.cancel = [](void* d) { return static_cast<ConfigureDialog*>(d)->cancel(); };
  bridge.help = [](void* d) { static_cast<ConfigureDialog*>(d)->help(); };
  return bridge;
}

// `open` runs before the bridge is built, so the window's first reads already see the loaded
// values. The owner window is not used.
long runConfigureDialog(SharedBlock& b, HWND) {
  if (RunDialogFunction run = windowedDialog()) {
    ConfigureDialog dialog(b, showBox);
    dialog.open();
    const DialogBridge bridge = bridgeTo(dialog);
    return run(&bridge);
  }
  return runThroughBoxes(b);
}

}  // namespace tandix
