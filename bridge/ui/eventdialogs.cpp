/*
 * Two modal editors, one for a button's MIDI event and one for a controller's MIDI parameter, each
 * with a single form and a multiple form chosen by a pair of radio buttons. Each constructor fills
 * its widgets from a private copy of the field and from the mapping given as context, and
 * `updateEnabled` reruns on every radio toggle so that only the chosen form's widgets can be used.
 * On OK, `accept` runs `CheckedDialog::validate`, then `collect` writes the widgets back into the
 * copy, and `editEvent`/`editParameter` hand that copy to the caller. The multi lists are
 * `VirtualGrid`s whose callbacks edit the copy's `multi` vector directly, and whose "..." buttons
 * open these same dialogs again for one entry.
 */
#include "bridge/ui/eventdialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "bridge/mapping/settingsfile.h"
#include "bridge/ui/summary.h"
#include "bridge/ui/codepage.h"
#include "platform/ui/messagebox.h"

namespace korvex {

// Row i is shown as "i+1: name", so a combo index equals the channel index that `collect` stores.
// For example, channel 0 named "Bass" appears as "1: Bass" at index 0.
QStringList vchannelChoices(const mapping_t& m) {
  QStringList out;
  for (int i = 0; i < m.vchannel.nchannels; ++i) out << QString("%1: %2").arg(i + 1).arg(fromCp1252(m.vchannel.ch[i].name));
  return out;
}

// Index 0 is shown as "1", so the value stored from this list (`cto`) counts from 0 while the
// display counts from 1.
QStringList midiChannelChoices() {
  QStringList out;
  for (int i = 1; i <= 16; ++i) out << QString::number(i);
  return out;
}

namespace {

// The tooltip is set only when one is given, since `addMode` passes nullptr.
QRadioButton* radio(const char* text, const char* tip, QWidget* parent) {
  auto* r = new QRadioButton(text, parent);
  if (tip) r->setToolTip(tip);
  return r;
}

// A stored index past the end of the list selects nothing (-1). For example, vchannel 5 with only
// 3 channels shows an empty box, and `collect` then keeps the old value because it writes only
// indices >= 0.
QComboBox* choices(const QStringList& items, int current, const char* tip, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->addItems(items);
  box->setCurrentIndex(current < box->count() ? current : -1);
  if (tip) box->setToolTip(tip);
  return box;
}

// Connecting to `&QDialog::accept` still reaches the overriding `accept` through virtual dispatch,
// so OK always validates before the dialog closes.
QDialogButtonBox* okCancel(QDialog* d) {
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
  QObject::connect(b, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(b, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return b;
}

// The bytes of a name shown in a field. The fields take only what the code page holds
// (checked when a dialog is confirmed, or as a grid cell is typed), so nothing is lost.
std::string nameBytes(const QString& text) {
  std::string bytes;
  toCp1252(text, bytes);
  return bytes;
}

// Works for both `multievent_t` and `multiparam_t` entries, because each has a `name` member; the
// grids' `setText` callbacks use it.
template <class Entry>
void setEntryName(Entry& e, const QString& text) {
  setName(e.name, nameBytes(text));
}

// A multi list takes no more entries than a settings file can count.
bool roomForEntry(std::size_t entries, const char* what) {
  // The test is strict, so a list already holding `kMaxFileListItems` entries refuses one more;
  // the grid's `append` then returns false and no row is added.
  if (entries < kMaxFileListItems) return true;
  const std::string text = std::string("A settings file holds at most ") + std::to_string(kMaxFileListItems) +
                           " entries in a " + what + ".";
  MessageBoxA(nullptr, text.c_str(), "Korvex", MB_OK | MB_ICONEXCLAMATION);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

EventDialog::EventDialog(QWidget* parent, const QString& label, const button_t& event, const mapping_t& context)
    : CheckedDialog(parent), event_(event), context_(context) {
  // Widgets are created before `updateEnabled` runs at the end, because it touches every one of
  // them; `fillEntries` likewise needs `eventname_` selected and `eventtarget_` created first.
  setWindowTitle("MIDI Event for " + label);
  auto* top = new QVBoxLayout(this);
  single_ = radio("Single event", "Transmit/process one single event only", this);
  multi_ = radio("Multiple events", "Process multiple events", this);
  auto* kinds = new QButtonGroup(this);
  kinds->addButton(single_);
  kinds->addButton(multi_);
  (event_.type == kind_t::multi ? multi_ : single_)->setChecked(true);
  auto* kindRow = new QHBoxLayout;
  kindRow->addWidget(single_);
  kindRow->addWidget(multi_);
  top->addLayout(kindRow);

  // Single event
  singleBox_ = new QGroupBox("Single Event Settings", this);
  auto* g = new QGridLayout(singleBox_);
  g->addWidget(new QLabel("Virtual channel:"), 0, 0);
  // The virtual-channel list comes from the stored copy `context_`, the same list `vcfrom_` uses
  // below.
  vchannel_ = choices(vchannelChoices(context_), event_.vchannel, "Sets the virtual MIDI channel this event will be sent to", this);
  g->addWidget(vchannel_, 0, 1, 1, 4);

  modes_ = new QButtonGroup(this);
  // Each mode radio gets the enum value as its button id, so `checkedId` maps straight back to
  // `evmode_t` in `updateEnabled` and `collect`. If the stored mode matches no radio, none is
  // checked, and every mode field stays disabled.
  auto addMode = [&](evmode_t mode, const char* text, int row) {
    auto* r = radio(text, nullptr, this);
    modes_->addButton(r, static_cast<int>(mode));
    g->addWidget(r, row, 0, 1, 5);
    if (event_.mode == mode) r->setChecked(true);
  };
  addMode(evmode_t::ctrl, "Output MIDI controller", 1);
  // `numberField` registers the range 0..127, which `validate` checks on OK while the field is
  // enabled.
  controller_ = numberField(0, 127, event_.controller);
  on_ = numberField(0, 127, event_.onvalue);
  on_->setToolTip("This controller value will be transmitted when the button is pressed");
  off_ = numberField(0, 127, event_.offvalue);
  off_->setToolTip("This controller value will be transmitted when the button is released");
  g->addWidget(new QLabel("number:"), 2, 0, Qt::AlignRight);
  g->addWidget(controller_, 2, 1);
  g->addWidget(new QLabel("on value:"), 2, 2, Qt::AlignRight);
  g->addWidget(on_, 2, 3);
  g->addWidget(new QLabel("off value:"), 3, 2, Qt::AlignRight);
  g->addWidget(off_, 3, 3);

  addMode(evmode_t::key, "Output MIDI note", 4);
  note_ = numberField(0, 127, event_.key);
  note_->setToolTip("A note on/off event for this note is transmitted when the button is pressed/released");
  g->addWidget(new QLabel("note:"), 5, 0, Qt::AlignRight);
  g->addWidget(note_, 5, 1);

  addMode(evmode_t::prg, "Output program change", 6);
  program_ = numberField(0, 127, event_.program);
  program_->setToolTip("Sets the program of the current channel when the button is pressed");
  g->addWidget(new QLabel("program:"), 7, 0, Qt::AlignRight);
  g->addWidget(program_, 7, 1);

  addMode(evmode_t::midimsg, "Output System Real Time Message", 8);
  // The combo index is cast to and from `rtmsg_t`, so the order of these three items stands for
  // the enum's values.
  realtime_ = choices({"start", "stop", "continue"}, static_cast<int>(event_.midimsg),
                      "Transmits a global MIDI message. Note: After a play or continue message has been sent, "
                      "Korvex will send midiclock messages (See Options - MIDI Settings to set tempo)",
                      this);
  g->addWidget(realtime_, 9, 1, 1, 2);

  addMode(evmode_t::vchannel, "Redefine virtual channel", 10);
  vcfrom_ = choices(vchannelChoices(context_), event_.vcfrom, "Redefines a virtual midi channel when the button is pressed", this);
  // The box shows "1".."16" but `cto` stores the index, so MIDI channel 1 is stored as 0.
  cto_ = choices(midiChannelChoices(), event_.cto, "The MIDI channel that this virtual channel will be set to", this);
  g->addWidget(new QLabel("set"), 11, 0, Qt::AlignRight);
  g->addWidget(vcfrom_, 11, 1, 1, 2);
  g->addWidget(new QLabel("to"), 11, 3, Qt::AlignRight);
  g->addWidget(cto_, 11, 4);

  addMode(evmode_t::event, "Redefine multi-event", 12);
  eventname_ = new QComboBox(this);
  eventname_->setToolTip("Redefines a multi-event when the button is pressed");
  // Each item shows the quoted name but carries the bare name as data; lookups and `collect` use
  // the data.
  for (const std::string& n : multiNames(context_)) eventname_->addItem(QString("'%1'").arg(fromCp1252(n)), fromCp1252(n));
  // `findData` gives -1 when the stored name is not among the multi names, which leaves the box
  // empty and keeps the stored name on OK.
  eventname_->setCurrentIndex(eventname_->findData(fromCp1252(event_.eventname)));
  eventtarget_ = new QComboBox(this);
  eventtarget_->setToolTip("The state that this multi-event will be set to");
  // Fills the target list for the multi name just selected; later changes of that name refill it
  // through the signal connected below.
  fillEntries();
  g->addWidget(new QLabel("set"), 13, 0, Qt::AlignRight);
  g->addWidget(eventname_, 13, 1, 1, 2);
  g->addWidget(new QLabel("to"), 13, 3, Qt::AlignRight);
  g->addWidget(eventtarget_, 13, 4);
  top->addWidget(singleBox_);

  // Multiple events
  multiBox_ = new QGroupBox("Multiple Events Settings", this);
  auto* mg = new QGridLayout(multiBox_);
  mg->addWidget(new QLabel("Name of this multi-event:"), 0, 0);
  // `nameField` registers the length limit for `validate`, and `setMaxLength` also stops typing
  // past it.
  name_ = CheckedDialog::nameField(static_cast<int>(kNameLen), fromCp1252(event_.multiname));
  name_->setMaxLength(static_cast<int>(kNameLen));
  name_->setToolTip("Will be needed for redefining this multi-event");
  mg->addWidget(name_, 0, 1);
  multimodes_ = new QButtonGroup(this);
  // The radios get these enum values as button ids, so `collect` casts `checkedId` straight back
  // to `multimode_t`.
  const struct { multimode_t mode; const char* text; const char* tip; } mm[] = {
      {multimode_t::one, "Execute active event only",
       "Multi-event can be redefined, only current event will be executed when this event is triggered."},
      {multimode_t::all, "Always execute all events", "All events in the list will be executed when this event ist triggered."},
      {multimode_t::cycle, "Cycle through events (execute, then go to next)",
       "Current event will be executed and current position advances by one when this event is triggered."}};
  int row = 1;
  for (const auto& m : mm) {
    auto* r = radio(m.text, m.tip, this);
    multimodes_->addButton(r, static_cast<int>(m.mode));
    if (event_.multimode == m.mode) r->setChecked(true);
    mg->addWidget(r, row++, 0, 1, 2);
  }
  mg->addWidget(new QLabel("Possible events:"), row++, 0, 1, 2);
  // The callbacks capture `this` and work on `event_.multi`, so grid edits change only the
  // dialog's copy and are lost on Cancel, including edits made in nested dialogs.
  GridSource src;
  src.count = [this] { return static_cast<int>(event_.multi.size()); };
  src.text = [this](int r, int c) {
    // Column 0 shows the entry name; column 1 shows the summary of the entry's event.
    return c == 0 ? fromCp1252(event_.multi[r].name) : fromCp1252(eventSummary(event_.multi[r].button));
  };
  src.setText = [this](int r, int, const QString& t) { setEntryName(event_.multi[r], t); };
  // Opens a nested event dialog on the entry's own button. It writes back into `event_.multi[r]`
  // only on OK and returns whether OK was chosen.
  src.open = [this](int r, int) { return editEvent(this, fromCp1252(event_.multi[r].name), event_.multi[r].button, context_); };
  // A new entry is a default `multievent_t` named after its position. For example, with 2 entries
  // the new one is "Event 3".
  src.append = [this] {
    if (!roomForEntry(event_.multi.size(), "multi-event")) return false;
    multievent_t e;
    setName(e.name, "Event " + std::to_string(event_.multi.size() + 1));
    event_.multi.push_back(e);
    return true;
  };
  // The name column is edited in place, limited to `kNameLen` characters; the event column shows
  // the summary with a "..." button that calls `open`.
  grid_ = new VirtualGrid({{"Name", 120, GridColumn::name, static_cast<int>(kNameLen), {}}, {"Event", 260, GridColumn::dialog, 0, {}}},
                          std::move(src), this);
  grid_->setMinimumSize(400, 160);
  mg->addWidget(grid_, row, 0, 1, 2);
  top->addWidget(multiBox_);
  top->addWidget(okCancel(this));

  // `buttonToggled` fires both for the button being unchecked and for the one being checked;
  // `updateEnabled` only reads the current state, so running twice gives the same result.
  connect(kinds, &QButtonGroup::buttonToggled, this, &EventDialog::updateEnabled);
  connect(modes_, &QButtonGroup::buttonToggled, this, &EventDialog::updateEnabled);
  connect(eventname_, &QComboBox::currentIndexChanged, this, &EventDialog::fillEntries);
  updateEnabled();
}

// Looks the radio up by its enum id; `QButtonGroup::button` gives nullptr for an id no button has.
QRadioButton* EventDialog::modeButton(evmode_t mode) const {
  return qobject_cast<QRadioButton*>(modes_->button(static_cast<int>(mode)));
}

QRadioButton* EventDialog::multimodeButton(multimode_t mode) const {
  return qobject_cast<QRadioButton*>(multimodes_->button(static_cast<int>(mode)));
}

// `clear` empties the list and drops the selection before the entries of the chosen multi name are
// added. A name found as a multi-event lists its event entries, one found as a multi-parameter
// lists its parameter entries, and otherwise the list stays empty. The stored target is then
// selected if present, or nothing (-1) if not.
void EventDialog::fillEntries() {
  eventtarget_->clear();
  const QString name = eventname_->currentData().toString();
  if (multi_ref ref = findMulti(context_, nameBytes(name)); ref.event) {
    for (const multievent_t& e : ref.event->multi) eventtarget_->addItem(QString("'%1'").arg(fromCp1252(e.name)), fromCp1252(e.name));
  } else if (ref.param) {
    for (const multiparam_t& e : ref.param->multi) eventtarget_->addItem(QString("'%1'").arg(fromCp1252(e.name)), fromCp1252(e.name));
  }
  eventtarget_->setCurrentIndex(eventtarget_->findData(fromCp1252(event_.eventtarget)));
}

// Only the fields of the checked mode are enabled. Because `validate` skips disabled number
// fields, a bad value left in a mode that is not chosen does not block OK.
void EventDialog::updateEnabled() {
  const bool single = single_->isChecked();
  singleBox_->setEnabled(single);
  multiBox_->setEnabled(!single);
  const int mode = modes_->checkedId();
  controller_->setEnabled(mode == int(evmode_t::ctrl));
  on_->setEnabled(mode == int(evmode_t::ctrl));
  off_->setEnabled(mode == int(evmode_t::ctrl));
  note_->setEnabled(mode == int(evmode_t::key));
  program_->setEnabled(mode == int(evmode_t::prg));
  realtime_->setEnabled(mode == int(evmode_t::midimsg));
  vcfrom_->setEnabled(mode == int(evmode_t::vchannel));
  cto_->setEnabled(mode == int(evmode_t::vchannel));
  eventname_->setEnabled(mode == int(evmode_t::event));
  eventtarget_->setEnabled(mode == int(evmode_t::event));
  // Fields of a choice not taken are not checked on OK, so a disabled group counts.
  if (!single)
    for (QLineEdit* f : {controller_, on_, off_, note_, program_}) f->setEnabled(false);
}

// Every field is written back whatever mode is chosen, so the values of other modes are kept for
// later. A combo with no selection, a missing radio choice, or an invalid or out-of-range number
// keeps the old value. For example, a disabled controller field holding "200" leaves
// `event_.controller` unchanged.
void EventDialog::collect() {
  event_.type = multi_->isChecked() ? kind_t::multi : kind_t::single;
  if (vchannel_->currentIndex() >= 0) event_.vchannel = vchannel_->currentIndex();
  if (modes_->checkedId() >= 0) event_.mode = static_cast<evmode_t>(modes_->checkedId());
  event_.controller = numberOf(controller_, event_.controller);
  event_.onvalue = numberOf(on_, event_.onvalue);
  event_.offvalue = numberOf(off_, event_.offvalue);
  event_.key = numberOf(note_, event_.key);
  event_.program = numberOf(program_, event_.program);
  if (realtime_->currentIndex() >= 0) event_.midimsg = static_cast<rtmsg_t>(realtime_->currentIndex());
  if (vcfrom_->currentIndex() >= 0) event_.vcfrom = vcfrom_->currentIndex();
  if (cto_->currentIndex() >= 0) event_.cto = cto_->currentIndex();
  // The stored names are taken from the item data, so the quotes shown in the list are not saved.
  if (eventname_->currentIndex() >= 0) setName(event_.eventname, nameBytes(eventname_->currentData().toString()));
  if (eventtarget_->currentIndex() >= 0)
    setName(event_.eventtarget, nameBytes(eventtarget_->currentData().toString()));
  // The multi name is written even when the single form is chosen.
  setName(event_.multiname, nameBytes(name_->text()));
  if (multimodes_->checkedId() >= 0) event_.multimode = static_cast<multimode_t>(multimodes_->checkedId());
}

// `collect` runs only after `validate` passes, so a rejected OK leaves `event_` untouched and the
// dialog open.
void EventDialog::accept() {
  if (!validate()) return;
  collect();
  QDialog::accept();
}

// ---------------------------------------------------------------------------

ParameterDialog::ParameterDialog(QWidget* parent, const QString& label, const parameter_t& param, const mapping_t& context)
    : CheckedDialog(parent), param_(param), context_(context) {
  // Built like `EventDialog`: a single form with a virtual channel and controller or pitch-bend
  // output, and a multi form with a name and a grid of entries.
  setWindowTitle("MIDI Parameter for " + label);
  auto* top = new QVBoxLayout(this);
  single_ = radio("Single parameter", "Transmit one single parameter only", this);
  multi_ = radio("Multiple parameters", "Transmit multiple parameters", this);
  auto* kinds = new QButtonGroup(this);
  kinds->addButton(single_);
  kinds->addButton(multi_);
  (param_.type == kind_t::multi ? multi_ : single_)->setChecked(true);
  auto* kindRow = new QHBoxLayout;
  kindRow->addWidget(single_);
  kindRow->addWidget(multi_);
  top->addLayout(kindRow);

  singleBox_ = new QGroupBox("Single Parameter Settings", this);
  auto* g = new QGridLayout(singleBox_);
  g->addWidget(new QLabel("Virtual channel:"), 0, 0);
  vchannel_ = choices(vchannelChoices(context_), param_.vchannel, "Sets the virtual MIDI channel this parameter will be sent to", this);
  g->addWidget(vchannel_, 0, 1, 1, 3);
  // This button group is only kept local: the two radios are read back directly, and the "from the
  // centre" state is stored as the separate mode `half` through `centre_`.
  auto* modes = new QButtonGroup(this);
  ctrl_ = radio("Output MIDI controller", nullptr, this);
  bend_ = radio("Output Pitch Bend", nullptr, this);
  modes->addButton(ctrl_);
  modes->addButton(bend_);
  (param_.mode == parmode_t::bend ? bend_ : ctrl_)->setChecked(true);
  g->addWidget(ctrl_, 1, 0, 1, 4);
  controller_ = numberField(0, 127, param_.controller);
  min_ = numberField(0, 127, param_.minvalue);
  min_->setToolTip("Value sent if controller is in minimum-position");
  max_ = numberField(0, 127, param_.maxvalue);
  max_->setToolTip("Value sent if controller is in maximum-position");
  g->addWidget(new QLabel("number:"), 2, 0, Qt::AlignRight);
  g->addWidget(controller_, 2, 1);
  g->addWidget(new QLabel("Minimum value:"), 3, 0, Qt::AlignRight);
  g->addWidget(min_, 3, 1);
  g->addWidget(new QLabel("Maximum value:"), 3, 2, Qt::AlignRight);
  g->addWidget(max_, 3, 3);
  inc_ = new QCheckBox("incremental (binary mode)", this);
  inc_->setToolTip("Use as incremental controller (Binary Offset mode aka 4-control mode). Only useful for scratch rings!");
  inc_->setChecked(param_.inc);
  g->addWidget(inc_, 4, 0, 1, 4);
  centre_ = new QCheckBox("from the centre (for a control that springs back)", this);
  centre_->setToolTip("Minimum value at the centre and on one side, rising to the maximum value at the other end");
  centre_->setChecked(param_.mode == parmode_t::half);
  g->addWidget(centre_, 5, 0, 1, 4);
  g->addWidget(bend_, 6, 0, 1, 4);
  top->addWidget(singleBox_);

  multiBox_ = new QGroupBox("Multiple Parameters Settings", this);
  auto* mg = new QGridLayout(multiBox_);
  mg->addWidget(new QLabel("Name of this multi-parameter:"), 0, 0);
  // The multi name is limited to `kNameLen` characters both while typing and in `validate`.
  name_ = CheckedDialog::nameField(static_cast<int>(kNameLen), fromCp1252(param_.multiname));
  name_->setMaxLength(static_cast<int>(kNameLen));
  mg->addWidget(name_, 0, 1);
  mg->addWidget(new QLabel("Possible parameters:"), 1, 0, 1, 2);
  GridSource src;
  src.count = [this] { return static_cast<int>(param_.multi.size()); };
  src.text = [this](int r, int c) {
    return c == 0 ? fromCp1252(param_.multi[r].name) : fromCp1252(parameterSummary(param_.multi[r].parameter));
  };
  src.setText = [this](int r, int, const QString& t) { setEntryName(param_.multi[r], t); };
  src.open = [this](int r, int) { return editParameter(this, fromCp1252(param_.multi[r].name), param_.multi[r].parameter, context_); };
  // A new entry is a default `multiparam_t` named after its position. For example, with 4 entries
  // the new one is "Parameter 5".
  src.append = [this] {
    if (!roomForEntry(param_.multi.size(), "multi-parameter")) return false;
    multiparam_t e;
    setName(e.name, "Parameter " + std::to_string(param_.multi.size() + 1));
    param_.multi.push_back(e);
    return true;
  };
  // The name column is edited in place; the parameter column shows the summary with a "..." button
  // that opens a nested parameter dialog.
  grid_ = new VirtualGrid({{"Name", 120, GridColumn::name, static_cast<int>(kNameLen), {}},
                           {"Parameter", 260, GridColumn::dialog, 0, {}}},
                          std::move(src), this);
  grid_->setMinimumSize(400, 160);
  mg->addWidget(grid_, 2, 0, 1, 2);
  top->addWidget(multiBox_);
  top->addWidget(okCancel(this));

  connect(kinds, &QButtonGroup::buttonToggled, this, &ParameterDialog::updateEnabled);
  connect(modes, &QButtonGroup::buttonToggled, this, &ParameterDialog::updateEnabled);
  updateEnabled();
}

// Pitch bend has no fields of its own, so choosing it or the multi form disables all controller
// widgets.
void ParameterDialog::updateEnabled() {
  const bool single = single_->isChecked();
  singleBox_->setEnabled(single);
  multiBox_->setEnabled(!single);
  const bool ctrl = single && ctrl_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{controller_, min_, max_, inc_, centre_}) w->setEnabled(ctrl);
}

// Bend wins over the centre box: bend checked gives `bend`, controller with centre ticked gives
// `half`, and otherwise the mode is `ctrl`. Invalid numbers keep their old values, as in
// `EventDialog::collect`.
void ParameterDialog::collect() {
  param_.type = multi_->isChecked() ? kind_t::multi : kind_t::single;
  if (vchannel_->currentIndex() >= 0) param_.vchannel = vchannel_->currentIndex();
  param_.mode = bend_->isChecked() ? parmode_t::bend : centre_->isChecked() ? parmode_t::half : parmode_t::ctrl;
  param_.controller = numberOf(controller_, param_.controller);
  param_.minvalue = numberOf(min_, param_.minvalue);
  param_.maxvalue = numberOf(max_, param_.maxvalue);
  param_.inc = inc_->isChecked();
  setName(param_.multiname, nameBytes(name_->text()));
}

// Validates before writing the widgets back; a failed check leaves the dialog open and `param_`
// unchanged.
void ParameterDialog::accept() {
  if (!validate()) return;
  collect();
  QDialog::accept();
}

// ---------------------------------------------------------------------------

bool editEvent(QWidget* parent, const QString& label, button_t& event, const mapping_t& context) {
  // The dialog edits its own copy, so on Cancel the caller's `event` is left exactly as it was.
  EventDialog d(parent, label, event, context);
  if (d.exec() != QDialog::Accepted) return false;
  event = d.event();
  return true;
}

// As `editEvent`: `param` is overwritten only when the dialog closes with OK.
bool editParameter(QWidget* parent, const QString& label, parameter_t& param, const mapping_t& context) {
  ParameterDialog d(parent, label, param, context);
  if (d.exec() != QDialog::Accepted) return false;
  param = d.parameter();
  return true;
}

}  // namespace korvex
