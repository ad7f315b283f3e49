/*
 * Implements the mapping editors. Each is a modal dialog that edits its own copy of the mapping
 * (copy_) and calls apply() after each change the user makes, so the edit goes live at once.
 * MappingEditor supplies the shared parts: event and parameter rows (a summary label and a "..."
 * button opening editEvent or editParameter), bindings of radio groups and check boxes to fields,
 * and refresh(). refresh() redraws every summary and then runs the subclass's load() with loading_
 * set, so widget updates made there are not taken as edits. Subclasses reach fields of copy_
 * through lambdas, and those lambdas may read a selected side or track. DefineMappingDialog and
 * AssignNotesDialog edit one record each and give it back only on OK.
 */
#include "bridge/ui/editors.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "bridge/mapping/settingsfile.h"
#include "bridge/ui/codepage.h"
#include "bridge/ui/eventdialogs.h"
#include "platform/ui/messagebox.h"
#include "bridge/ui/picture.h"
#include "bridge/ui/summary.h"

namespace korvex {

// Omni takes row 0, so MIDI channel c (0-based) sits at index c + 1 and the dialogs store index -
// 1, making -1 Omni; channel 9 is row 10.
QStringList omniChannelChoices() { return QStringList{"Omni"} + midiChannelChoices(); }

namespace {

QDialogButtonBox* okCancel(QDialog* d) {
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
  QObject::connect(b, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(b, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return b;
}

// A radio button in `group` with `id`, placed in the grid.
QRadioButton* addRadio(QButtonGroup* group, int id, const QString& text, QGridLayout* g, int row, int col = 0, int span = 3) {
  // The radio has no parent yet; adding it to a grid that belongs to the dialog reparents it.
  auto* r = new QRadioButton(text);
  group->addButton(r, id);
  g->addWidget(r, row, col, 1, span);
  return r;
}

// Turns "Play state:" into "Play state", the name rows are looked up by and the event dialogs are
// given.
QString withoutColon(QString label) {
  if (label.endsWith(':')) label.chop(1);
  return label;
}

// Keeps the dialog's own box at the bottom and the grid above it.
QGridLayout* body(QDialog* d) {
  auto* top = new QVBoxLayout(d);
  auto* g = new QGridLayout;
  top->addLayout(g);
  // The grid goes in first, so the OK/Cancel box stays below whatever rows are added later.
  top->addWidget(okCancel(d));
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------

MappingEditor::MappingEditor(QWidget* parent, const QString& name, const mapping_t& working, ApplyFn applyFn)
    : CheckedDialog(parent), copy_(working), apply_(std::move(applyFn)) {
  setWindowTitle("Korvex - " + name);
}

// The field is a getter, not a reference, and it is called each time it is needed. That lets
// Scratch Rings and Track Controls point the same row at another element through side_ or
// selected_ after construction.
void MappingEditor::addEventRow(QGridLayout* g, int row, const QString& label, std::function<button_t&()> field) {
  auto* summary = new QLabel;
  summary->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  summary->setMinimumWidth(240);
  auto* button = new QPushButton("...");
  button->setFixedWidth(30);
  g->addWidget(new QLabel(label), row, 0);
  g->addWidget(summary, row, 1);
  g->addWidget(button, row, 2);
  const QString name = withoutColon(label);
  // Each row keeps how to compute its text, so refresh() can redraw it from the current copy_.
  // Summaries are code-page bytes, hence fromCp1252.
  rows_.push_back({name, summary, button, [field] { return fromCp1252(eventSummary(field())); }});
  connect(button, &QPushButton::clicked, this, [this, field, name] {
    // editEvent is handed the field itself plus copy_ as context; on false (cancelled) nothing is
    // redrawn or applied.
    if (!editEvent(this, name, field(), copy_)) return;
    // refresh() redraws every row, not only this one, because several rows or load() may depend on
    // the changed field.
    refresh();
    apply();
  });
  summary->setText(rows_.back().text());
}

void MappingEditor::addParamRow(QGridLayout* g, int row, const QString& label, std::function<parameter_t&()> field) {
  auto* summary = new QLabel;
  summary->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  summary->setMinimumWidth(240);
  auto* button = new QPushButton("...");
  button->setFixedWidth(30);
  g->addWidget(new QLabel(label), row, 0);
  g->addWidget(summary, row, 1);
  g->addWidget(button, row, 2);
  const QString name = withoutColon(label);
  rows_.push_back({name, summary, button, [field] { return fromCp1252(parameterSummary(field())); }});
  connect(button, &QPushButton::clicked, this, [this, field, name] {
    // Same flow as an event row, with editParameter and the parameter's summary.
    if (!editParameter(this, name, field(), copy_)) return;
    refresh();
    apply();
  });
  summary->setText(rows_.back().text());
}

QPushButton* MappingEditor::fieldButton(const QString& label) const {
  // Looks rows up by their colonless label; the first match wins, and there is nullptr (or an
  // empty summary below) when none matches.
  for (const Row& r : rows_)
    if (r.label == label) return r.button;
  return nullptr;
}

QString MappingEditor::fieldSummary(const QString& label) const {
  for (const Row& r : rows_)
    if (r.label == label) return r.summary->text();
  return {};
}

void MappingEditor::refresh() {
  // load() sets checks and texts, which fires toggled signals. With loading_ true, the handlers
  // return without writing copy_ or calling apply().
  for (Row& r : rows_) r.summary->setText(r.text());
  loading_ = true;
  load();
  loading_ = false;
}

void MappingEditor::bindRadios(QButtonGroup* group, std::function<int()> get, std::function<void(int)> set) {
  // The initial check comes from get() before the connection exists, so it starts no apply. An id
  // with no button leaves the group unchecked.
  if (QAbstractButton* b = group->button(get())) b->setChecked(true);
  connect(group, &QButtonGroup::idToggled, this, [this, set](int id, bool on) {
    // idToggled also fires for the button being turned off; only the one turned on is stored.
    if (!on || loading_) return;
    set(id);
    apply();
  });
}

void MappingEditor::bindCheck(QCheckBox* box, std::function<bool&()> field) {
  // As with bindRadios, the box is set before connect, so the initial value is not applied.
  box->setChecked(field());
  connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
    if (loading_) return;
    field() = on;
    apply();
  });
}

// ---------------------------------------------------------------------------

WarpButtonsEditor::WarpButtonsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Warp Buttons", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  // Rows "Warp button 1" to "Warp button 3" are bound to warp.button[0] to [2].
  for (int i = 0; i < 3; ++i)
    addEventRow(g, i, QString("Warp button %1:").arg(i + 1), [this, i]() -> button_t& { return copy_.warp.button[i]; });
}

WarpJoystickEditor::WarpJoystickEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Warp Joystick", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  addParamRow(g, 0, "X Axis:", [this]() -> parameter_t& { return copy_.joy.axis[0]; });
  addParamRow(g, 1, "Y Axis:", [this]() -> parameter_t& { return copy_.joy.axis[1]; });
}

PlayRecEditor::PlayRecEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Play/Record Buttons", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  auto* mode = new QButtonGroup(this);
  // Each mode radio sits above the rows it governs: playrec on row 0 above Play and Record, button
  // on row 3 above Stop, Play and Rec.
  addRadio(mode, int(playrecmode_t::playrec), "Play and Record States", g, 0);
  addEventRow(g, 1, "Play state:", [this]() -> button_t& { return copy_.playrec.play; });
  addEventRow(g, 2, "Record state:", [this]() -> button_t& { return copy_.playrec.rec; });
  addRadio(mode, int(playrecmode_t::button), "3 Individual Buttons", g, 3);
  const char* names[3] = {"Stop button:", "Play button:", "Rec button:"};
  for (int i = 0; i < 3; ++i)
    addEventRow(g, 4 + i, names[i], [this, i]() -> button_t& { return copy_.playrec.button[i]; });
  // Bound last, when every radio of the group exists, so get()'s id finds its button.
  bindRadios(mode, [this] { return int(copy_.playrec.mode); }, [this](int v) { copy_.playrec.mode = playrecmode_t(v); });
}

// ---------------------------------------------------------------------------

ScratchRingsEditor::ScratchRingsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn, int side)
    : MappingEditor(parent, "Scratch Rings", working, std::move(applyFn)), side_(side ? 1 : 0) {
  // side_ has already been folded to 0 or 1 (any nonzero side means right), and it indexes
  // copy_.scratch everywhere below.
  QGridLayout* g = body(this);
  auto* sides = new QButtonGroup(this);
  left_ = addRadio(sides, 0, "Left", g, 0, 0, 1);
  right_ = addRadio(sides, 1, "Right", g, 0, 1, 1);
  (side_ ? right_ : left_)->setChecked(true);
  // A side switch only stores the id and refreshes; the row getters and load() then read the other
  // ring. Nothing changed, so there is no apply.
  connect(sides, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on) return;
    side_ = id;
    refresh();
  });
  // The getter reads side_ when called, so this one row serves both rings.
  addParamRow(g, 1, "Scratch Ring:", [this]() -> parameter_t& { return copy_.scratch[side_].scratch; });
  invert_ = new QCheckBox("invert direction");
  g->addWidget(invert_, 2, 0, 1, 3);

  auto* modeBox = new QGroupBox("controller mode");
  auto* mg = new QGridLayout(modeBox);
  mode_ = new QButtonGroup(this);
  addRadio(mode_, int(scratchmode_t::limit), "limit          __/\u00af\u00af", mg, 0);
  addRadio(mode_, int(scratchmode_t::overflow), "overflow    /|/|/|", mg, 1);
  addRadio(mode_, int(scratchmode_t::reflect), "reflect       /\\/\\/\\", mg, 2);
  g->addWidget(modeBox, 3, 0, 1, 3);

  auto* sensBox = new QGroupBox("sensitivity");
  auto* sg = new QGridLayout(sensBox);
  sens_ = new QButtonGroup(this);
  const char* sens[5] = {"very low", "low", "normal", "high", "very high"};
  // Sensitivity ids 0 to 4 go in one row, left to right, and are used directly as sens_t values.
  for (int i = 0; i < 5; ++i) addRadio(sens_, i, sens[i], sg, 0, i, 1);
  g->addWidget(sensBox, 4, 0, 1, 3);

  release_ = new QCheckBox("Transmit event if Scratch Ring released");
  g->addWidget(release_, 5, 0, 1, 3);
  addEventRow(g, 6, "Release event:", [this]() -> button_t& { return copy_.scratch[side_].relevent; });
  auto* delayRow = new QHBoxLayout;
  delayRow->addWidget(new QLabel("Release ring if not scratched for"));
  // Range 0 to 5000, starting at the first side's delay; load() rewrites the text on each refresh.
  delay_ = numberField(0, 5000, copy_.scratch[side_].rel_delay);
  delay_->setObjectName("releaseDelay");
  delayRow->addWidget(delay_);
  delayRow->addWidget(new QLabel("ms."));
  delayRow->addStretch();
  g->addLayout(delayRow, 7, 0, 1, 3);

  connect(invert_, &QCheckBox::toggled, this, [this](bool on) {
    if (loading_) return;
    copy_.scratch[side_].invert = on;
    apply();
  });
  connect(release_, &QCheckBox::toggled, this, [this](bool on) {
    if (loading_) return;
    copy_.scratch[side_].enable_relevent = on;
    apply();
  });
  connect(mode_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on || loading_) return;
    copy_.scratch[side_].mode = scratchmode_t(id);
    apply();
  });
  connect(sens_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on || loading_) return;
    copy_.scratch[side_].sens = sens_t(id);
    apply();
  });
  connect(delay_, &QLineEdit::textEdited, this, [this] {
    // With -1 as numberOf's fallback, text the field can't turn into a number changes nothing, and
    // neither does a change during load.
    const int v = numberOf(delay_, -1);
    if (v < 0 || loading_) return;
    copy_.scratch[side_].rel_delay = v;
    apply();
  });
  // Until this first refresh, the check boxes, modes and sensitivity show nothing of the chosen
  // side.
  refresh();
}

void ScratchRingsEditor::load() {
  const scratch_t& s = copy_.scratch[side_];
  invert_->setChecked(s.invert);
  release_->setChecked(s.enable_relevent);
  // These buttons are looked up and used directly, so mode and sens must hold one of the ids added
  // above.
  mode_->button(int(s.mode))->setChecked(true);
  sens_->button(int(s.sens))->setChecked(true);
  delay_->setText(QString::number(s.rel_delay));
}

// ---------------------------------------------------------------------------

FaderEditor::FaderEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Fader Controls", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  addParamRow(g, 0, "Fader:", [this]() -> parameter_t& { return copy_.fader.fader; });
  auto* mode = new QButtonGroup(this);
  // The two A/B modes; the A and B rows below are offered in either mode.
  addRadio(mode, int(fadermode_t::trafo), "Use A/B as transformers (punch fader)", g, 1);
  addRadio(mode, int(fadermode_t::button), "Use A/B as buttons", g, 2);
  addEventRow(g, 3, "A button:", [this]() -> button_t& { return copy_.fader.a; });
  addEventRow(g, 4, "B button:", [this]() -> button_t& { return copy_.fader.b; });
  bindRadios(mode, [this] { return int(copy_.fader.mode); }, [this](int v) { copy_.fader.mode = fadermode_t(v); });
}

// ---------------------------------------------------------------------------

TrackControlsEditor::TrackControlsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Track Controls", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  picture_ = new PictureView(trackPicture(), this);
  g->addWidget(picture_, 0, 0, 1, 3, Qt::AlignHCenter);
  selectedLabel_ = new QLabel;
  g->addWidget(selectedLabel_, 1, 0, 1, 3);
  // The row edits the track chosen in the picture, read through selected_ at each call.
  addEventRow(g, 2, "Selected button:", [this]() -> button_t& { return copy_.tracks.track[selected_]; });
  connect(picture_, &PictureView::clicked, this, [this](int region, int) {
    // Picture regions count from 1 and tracks from 0, so region 1 selects track[0].
    selected_ = region - 1;
    refresh();
  });
  auto* mode = new QButtonGroup(this);
  addRadio(mode, int(trackmode_t::mix), "DM2 mode: lock and solo buttons to lock/solo tracks", g, 3);
  addRadio(mode, int(trackmode_t::button), "button mode: individual buttons", g, 4);
  const char* names[3] = {"Left Lock button:", "Right Lock button:", "Solo button:"};
  for (int i = 0; i < 3; ++i)
    addEventRow(g, 5 + i, names[i], [this, i]() -> button_t& { return copy_.tracks.button[i]; });
  bindRadios(mode, [this] { return int(copy_.tracks.mode); }, [this](int v) { copy_.tracks.mode = trackmode_t(v); });
  // Needed here so the label names the first selected track before any click.
  refresh();
}

void TrackControlsEditor::load() {
  // Tracks 0 to 7 belong to the left ring and the rest to the right: selected_ = 9 reads "Track
  // button 10 (right ring)".
  selectedLabel_->setText(QString("Track button %1 (%2 ring)").arg(selected_ + 1).arg(selected_ < 8 ? "left" : "right"));
}

// ---------------------------------------------------------------------------

MacroEditor::MacroEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Macro Buttons", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  auto* mode = new QButtonGroup(this);
  addRadio(mode, int(macromode_t::mix), "Use to save/restore track settings (macros)", g, 0);
  g->addWidget(new QLabel("Note: Only useful if tracks are in 'DM2' mode"), 1, 0, 1, 3);
  addRadio(mode, int(macromode_t::button), "Use as individual buttons", g, 2);
  for (int i = 0; i < 4; ++i)
    addEventRow(g, 3 + i, QString("Button %1:").arg(i + 1), [this, i]() -> button_t& { return copy_.macro.button[i]; });
  bindRadios(mode, [this] { return int(copy_.macro.mode); }, [this](int v) { copy_.macro.mode = macromode_t(v); });
}

// ---------------------------------------------------------------------------

VirtualChannelsEditor::VirtualChannelsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Virtual Channels Settings", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  g->addWidget(new QLabel("Virtual Channels Editor"), 0, 0);
  GridSource src;
  // The lambdas hold a reference into copy_, which lives as long as this dialog and so as long as
  // its child grid.
  vchannel_t& v = copy_.vchannel;
  src.count = [&v] { return v.nchannels; };
  // Column 0 shows the 1-based index and column 1 the name decoded from the code page. The choice
  // column's index is cto itself.
  src.text = [&v](int r, int c) { return c == 0 ? QString::number(r + 1) : fromCp1252(v.ch[r].name); };
  src.choice = [&v](int r, int) { return v.ch[r].cto; };
  src.setText = [this, &v](int r, int, const QString& t) {
    std::string bytes;
    toCp1252(t, bytes);  // the grid takes only what the code page holds
    setName(v.ch[r].name, bytes);
    apply();
  };
  src.setChoice = [this, &v](int r, int, int index) {
    v.ch[r].cto = index;
    apply();
  };
  src.append = [this, &v] {
    // Appending refuses at kMaxVChannels. Otherwise it takes the next slot with channel index 0
    // and names it "New N", N being the new count, so a fourth channel is "New 4".
    if (v.nchannels >= kMaxVChannels) return false;
    vch_t& ch = v.ch[v.nchannels++];
    ch.cto = 0;
    setName(ch.name, "New " + std::to_string(v.nchannels));
    apply();
    return true;
  };
  // The name column gets kVchNameLen as its limit, and the channel column offers the MIDI channels
  // without Omni.
  grid_ = new VirtualGrid({{"Index", 40, GridColumn::fixed, 0, {}},
                           {"Virtual name", 80, GridColumn::name, static_cast<int>(kVchNameLen), {}},
                           {"Current MIDI channel", 120, GridColumn::choice, 0, midiChannelChoices()}},
                          std::move(src), this);
  grid_->setMinimumSize(270, 300);
  g->addWidget(grid_, 1, 0);
}

// ---------------------------------------------------------------------------

MidiInputEditor::MidiInputEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "MIDI Input Mapping", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  list_ = new QListWidget;
  list_->setMinimumSize(360, 200);
  g->addWidget(list_, 0, 0, 3, 1);
  new_ = new QPushButton("new");
  delete_ = new QPushButton("delete");
  g->addWidget(new_, 0, 1);
  g->addWidget(delete_, 1, 1);
  auto* thru = new QButtonGroup(this);
  addRadio(thru, int(thrumode_t::none), "No MIDI thru", g, 3);
  addRadio(thru, int(thrumode_t::all), "Full MIDI thru (merge all incoming MIDI data)", g, 4);
  addRadio(thru, int(thrumode_t::unproc), "Partial MIDI thru (merge unprocessed MIDI)", g, 5);
  bindRadios(thru, [this] { return int(copy_.midiin.thru_mode); }, [this](int v) { copy_.midiin.thru_mode = thrumode_t(v); });
  connect(new_, &QPushButton::clicked, this, &MidiInputEditor::addMapping);
  connect(delete_, &QPushButton::clicked, this, &MidiInputEditor::deleteMapping);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { editMapping(list_->row(item)); });
  refresh();
}

void MidiInputEditor::load() {
  // The selected row survives the rebuild. Past the new end it moves to the last row, and on an
  // empty list count() - 1 is -1, which means no selection.
  const int row = list_->currentRow();
  list_->clear();
  for (const midiinmapping_t& m : copy_.midiin.map) list_->addItem(fromCp1252(inMappingSummary(m)));
  list_->setCurrentRow(row < list_->count() ? row : list_->count() - 1);
}

void MidiInputEditor::addMapping() {
  // No more mappings than a settings file can count, so that a save keeps them all.
  if (copy_.midiin.map.size() >= kMaxFileListItems) {
    const std::string text = "A settings file holds at most " + std::to_string(kMaxFileListItems) +
                             " MIDI input mappings.";
    // With the list full, the box shows and the list is left as it was.
    MessageBoxA(nullptr, text.c_str(), "Korvex", MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  // A default-built mapping to start from; copy_ goes along as context for the target dialogs.
  DefineMappingDialog d(this, midiinmapping_t{}, copy_);
  if (d.exec() != QDialog::Accepted) return;
  copy_.midiin.map.push_back(d.mapping());
  refresh();
  // Selected after refresh(), whose load() would otherwise keep the old row.
  list_->setCurrentRow(list_->count() - 1);
  apply();
}

void MidiInputEditor::editMapping(int index) {
  // The index comes from the list row and is checked against the mapping list; an out-of-range row
  // does nothing.
  if (index < 0 || index >= static_cast<int>(copy_.midiin.map.size())) return;
  DefineMappingDialog d(this, copy_.midiin.map[index], copy_);
  if (d.exec() != QDialog::Accepted) return;
  copy_.midiin.map[index] = d.mapping();
  refresh();
  apply();
}

void MidiInputEditor::deleteMapping() {
  const int index = list_->currentRow();
  // With no current row the index is -1 and nothing is deleted.
  if (index < 0 || index >= static_cast<int>(copy_.midiin.map.size())) return;
  copy_.midiin.map.erase(copy_.midiin.map.begin() + index);
  refresh();
  apply();
}

DefineMappingDialog::DefineMappingDialog(QWidget* parent, const midiinmapping_t& mapping, const mapping_t& context)
    : CheckedDialog(parent), mapping_(mapping), context_(context) {
  setWindowTitle("MIDI Input Mapping - Define Mapping");
  QGridLayout* g = body(this);
  auto* mode = new QButtonGroup(this);
  note_ = addRadio(mode, int(inmode_t::key), "MIDI Note", g, 0, 0, 1);
  g->addWidget(new QLabel("Note number:"), 0, 1);
  key_ = numberField(0, 127, mapping_.key);
  g->addWidget(key_, 0, 2);
  ctrl_ = addRadio(mode, int(inmode_t::ctrl), "MIDI Controller", g, 1, 0, 1);
  g->addWidget(new QLabel("Controller number:"), 1, 1);
  number_ = numberField(0, 127, mapping_.ctrl);
  g->addWidget(number_, 1, 2);
  (mapping_.mode == inmode_t::ctrl ? ctrl_ : note_)->setChecked(true);
  g->addWidget(new QLabel("MIDI channel:"), 2, 0);
  channel_ = new QComboBox;
  channel_->addItems(omniChannelChoices());
  // Omni (ch -1) is row 0 and channel c is row c + 1; accept() reverses this.
  channel_->setCurrentIndex(mapping_.ch < 0 ? 0 : mapping_.ch + 1);
  g->addWidget(channel_, 2, 1, 1, 2);
  g->addWidget(new QLabel("target:"), 3, 0);
  summary_ = new QLabel;
  summary_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  summary_->setMinimumWidth(240);
  g->addWidget(summary_, 3, 1);
  target_ = new QPushButton("...");
  target_->setFixedWidth(30);
  g->addWidget(target_, 3, 2);
  connect(mode, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on) return;
    // The mode is stored at once, because update() and the target button both go by it.
    mapping_.mode = inmode_t(id);
    update();
  });
  connect(target_, &QPushButton::clicked, this, [this] {
    // Notes edit the button event and controllers the parameter; the record's other target stays
    // as it was.
    const bool ok = mapping_.mode == inmode_t::key ? editEvent(this, "MIDI Input", mapping_.button, context_)
                                                    : editParameter(this, "MIDI Input", mapping_.parameter, context_);
    if (ok) update();
  });
  update();
}

void DefineMappingDialog::update() {
  const bool key = mapping_.mode == inmode_t::key;
  // Only the number that belongs to the mode can be edited, though accept() still reads both.
  key_->setEnabled(key);
  number_->setEnabled(!key);
  summary_->setText(fromCp1252(key ? eventSummary(mapping_.button) : parameterSummary(mapping_.parameter)));
}

void DefineMappingDialog::accept() {
  // validate() has to pass before any field is read. A field numberOf can't read keeps the
  // record's previous value.
  if (!validate()) return;
  mapping_.key = numberOf(key_, mapping_.key);
  mapping_.ctrl = numberOf(number_, mapping_.ctrl);
  mapping_.ch = channel_->currentIndex() - 1;
  QDialog::accept();
}

// ---------------------------------------------------------------------------

LightsEditor::LightsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn)
    : MappingEditor(parent, "Lights", working, std::move(applyFn)) {
  QGridLayout* g = body(this);
  auto* sides = new QButtonGroup(this);
  left_ = addRadio(sides, 0, "Left", g, 0, 0, 1);
  right_ = addRadio(sides, 1, "Right", g, 0, 1, 1);
  // This editor always opens on the left side, whatever side the caller had in mind.
  left_->setChecked(true);
  connect(sides, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on) return;
    side_ = id;
    refresh();
  });
  mode_ = new QButtonGroup(this);
  addRadio(mode_, int(lightmode_t::disabled), "Disabled", g, 1);
  addRadio(mode_, int(lightmode_t::dm2), QString::fromUtf8("DM \u00b2 mode (show active tracks)"), g, 2);
  addRadio(mode_, int(lightmode_t::trackcurrent), "Light track button while pressed", g, 3);
  addRadio(mode_, int(lightmode_t::tracklast), "Light last button pressed", g, 4);
  addRadio(mode_, int(lightmode_t::ringpos), "Show scratch ring position", g, 5);
  addRadio(mode_, int(lightmode_t::MIDIctrl), "Show MIDI In controller value", g, 6, 0, 1);
  g->addWidget(new QLabel("Controller number:"), 6, 1);
  // Starts from side 0's controller; load() sets the current side's value on each refresh.
  ctrl_ = numberField(0, 127, copy_.lights[0].midictrl);
  g->addWidget(ctrl_, 6, 2);
  addRadio(mode_, int(lightmode_t::MIDIButtons), "Assign individual MIDI In notes", g, 7, 0, 1);
  notes_ = new QPushButton("Edit mapping...");
  g->addWidget(notes_, 7, 1);
  quick_ = new QCheckBox("Show scratch ring position while ring moving");
  g->addWidget(quick_, 8, 0, 1, 3);
  g->addWidget(new QLabel("MIDI channel:"), 9, 0);
  channel_ = new QComboBox;
  channel_->addItems(omniChannelChoices());
  g->addWidget(channel_, 9, 1);

  connect(mode_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (!on || loading_) return;
    copy_.lights[side_].mode = lightmode_t(id);
    apply();
  });
  connect(ctrl_, &QLineEdit::textEdited, this, [this] {
    const int v = numberOf(ctrl_, -1);
    if (v < 0 || loading_) return;
    copy_.lights[side_].midictrl = v;
    apply();
  });
  connect(notes_, &QPushButton::clicked, this, [this] {
    // The dialog gets the current side's eight notes, and on OK all eight are copied back.
    AssignNotesDialog d(this, copy_.lights[side_].midibutton);
    if (d.exec() != QDialog::Accepted) return;
    for (int i = 0; i < 8; ++i) copy_.lights[side_].midibutton[i] = d.note(i);
    apply();
  });
  connect(quick_, &QCheckBox::toggled, this, [this](bool on) {
    if (loading_) return;
    copy_.lights[side_].showringquick = on;
    apply();
  });
  // activated is sent only for a choice the user makes, not for load()'s setCurrentIndex, so no
  // loading_ test is needed; row 0 (Omni) stores -1.
  connect(channel_, &QComboBox::activated, this, [this](int index) {
    copy_.lights[side_].midich = index - 1;
    apply();
  });
  refresh();
}

QRadioButton* LightsEditor::modeButton(lightmode_t mode) const {
  // nullptr for a mode that has no button in the group.
  return qobject_cast<QRadioButton*>(mode_->button(int(mode)));
}

void LightsEditor::load() {
  const lights_t& l = copy_.lights[side_];
  // A mode with no button leaves the previous check as it was.
  if (QAbstractButton* b = mode_->button(int(l.mode))) b->setChecked(true);
  ctrl_->setText(QString::number(l.midictrl));
  quick_->setChecked(l.showringquick);
  channel_->setCurrentIndex(l.midich < 0 ? 0 : l.midich + 1);
}

AssignNotesDialog::AssignNotesDialog(QWidget* parent, const int (&notes)[8]) : CheckedDialog(parent) {
  setWindowTitle("Korvex - Assign MIDI In notes");
  QGridLayout* g = body(this);
  const char* names[8] = {"upper left:", "left:", "lower left:", "lower:", "lower right:", "right:", "upper right:", "upper:"};
  for (int i = 0; i < 8; ++i) {
    // Kept so accept() has a fallback for each field numberOf can't read; note i belongs to the
    // position named at i.
    notes_[i] = notes[i];
    fields_[i] = numberField(0, 127, notes[i]);
    g->addWidget(new QLabel(names[i]), i, 0);
    g->addWidget(fields_[i], i, 1);
  }
}

void AssignNotesDialog::accept() {
  if (!validate()) return;
  // Values are copied out only after validation, so a refused OK leaves note() unchanged.
  for (int i = 0; i < 8; ++i) notes_[i] = numberOf(fields_[i], notes_[i]);
  QDialog::accept();
}

}  // namespace korvex
