// The mapping editors opened from the main window. Each edits its own copy of the
// mapping and applies it to the live mapping at once on every change (through the
// session's apply function, which pauses processing around Link). OK hands the copy
// back; the caller restores its snapshot on Cancel.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "bridge/mapping/mapping.h"
#include "bridge/ui/fields.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace korvex {

class PictureView;
class VirtualGrid;

using ApplyFn = std::function<void(const mapping_t&)>;

// Base of every editor: the copy, the apply function, and rows of "label [summary] ..."
// for event and parameter fields.
class MappingEditor : public CheckedDialog {
  Q_OBJECT
 public:
  MappingEditor(QWidget* parent, const QString& name, const mapping_t& working, ApplyFn applyFn);
  const mapping_t& copy() const { return copy_; }

  // The "..." button of the field row with this label (as shown, without the colon).
  QPushButton* fieldButton(const QString& label) const;
  // The summary text beside it.
  QString fieldSummary(const QString& label) const;

 protected:
  // Applies the copy to the live mapping now.
  void apply() { apply_(copy_); }
  // Rows whose field depends on a selection (left/right, the selected button) read it
  // through the accessor each time.
  void addEventRow(QGridLayout* g, int row, const QString& label, std::function<button_t&()> field);
  void addParamRow(QGridLayout* g, int row, const QString& label, std::function<parameter_t&()> field);
  // Re-reads every row's summary and, through load(), every other control.
  void refresh();
  virtual void load() {}
  // Connects a radio button group (ids are the field's values) to a field: checking
  // one writes it and applies.
  void bindRadios(QButtonGroup* group, std::function<int()> get, std::function<void(int)> set);
  void bindCheck(QCheckBox* box, std::function<bool&()> field);
  bool loading_ = false;

  mapping_t copy_;

 private:
  struct Row {
    QString label;
    QLabel* summary;
    QPushButton* button;
    std::function<QString()> text;
  };
  std::vector<Row> rows_;
  ApplyFn apply_;
};

class WarpButtonsEditor : public MappingEditor {
  Q_OBJECT
 public:
  WarpButtonsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
};

class WarpJoystickEditor : public MappingEditor {
  Q_OBJECT
 public:
  WarpJoystickEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
};

class PlayRecEditor : public MappingEditor {
  Q_OBJECT
 public:
  PlayRecEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
};

class ScratchRingsEditor : public MappingEditor {
  Q_OBJECT
 public:
  ScratchRingsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn, int side);
  int side() const { return side_; }
  QRadioButton* sideButton(int side) const { return side ? right_ : left_; }
  QLineEdit* releaseDelayField() const { return delay_; }

 private:
  void load() override;
  int side_;
  QRadioButton* left_;
  QRadioButton* right_;
  QCheckBox* invert_;
  QButtonGroup* mode_;
  QButtonGroup* sens_;
  QCheckBox* release_;
  QLineEdit* delay_;
};

class FaderEditor : public MappingEditor {
  Q_OBJECT
 public:
  FaderEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
};

class TrackControlsEditor : public MappingEditor {
  Q_OBJECT
 public:
  TrackControlsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
  int selected() const { return selected_; }
  PictureView* picture() const { return picture_; }

 private:
  void load() override;
  int selected_ = 0;
  PictureView* picture_;
  QLabel* selectedLabel_;
};

class MacroEditor : public MappingEditor {
  Q_OBJECT
 public:
  MacroEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
};

class VirtualChannelsEditor : public MappingEditor {
  Q_OBJECT
 public:
  VirtualChannelsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
  VirtualGrid* grid() const { return grid_; }

 private:
  VirtualGrid* grid_;
};

class MidiInputEditor : public MappingEditor {
  Q_OBJECT
 public:
  MidiInputEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
  QListWidget* list() const { return list_; }
  QPushButton* newButton() const { return new_; }
  QPushButton* deleteButton() const { return delete_; }

 public slots:
  void addMapping();
  void editMapping(int index);
  void deleteMapping();

 private:
  void load() override;
  QListWidget* list_;
  QPushButton* new_;
  QPushButton* delete_;
};

// "MIDI Input Mapping - Define Mapping": one input mapping.
class DefineMappingDialog : public CheckedDialog {
  Q_OBJECT
 public:
  DefineMappingDialog(QWidget* parent, const midiinmapping_t& mapping, const mapping_t& context);
  const midiinmapping_t& mapping() const { return mapping_; }
  void accept() override;

  QRadioButton* noteButton() const { return note_; }
  QRadioButton* controllerButton() const { return ctrl_; }
  QLineEdit* noteField() const { return key_; }
  QLineEdit* controllerField() const { return number_; }
  QComboBox* channelBox() const { return channel_; }
  QPushButton* targetButton() const { return target_; }
  QLabel* targetSummary() const { return summary_; }

 private:
  void update();
  midiinmapping_t mapping_;
  mapping_t context_;
  QRadioButton* note_;
  QRadioButton* ctrl_;
  QLineEdit* key_;
  QLineEdit* number_;
  QComboBox* channel_;
  QPushButton* target_;
  QLabel* summary_;
};

class LightsEditor : public MappingEditor {
  Q_OBJECT
 public:
  LightsEditor(QWidget* parent, const mapping_t& working, ApplyFn applyFn);
  QRadioButton* sideButton(int side) const { return side ? right_ : left_; }
  QRadioButton* modeButton(lightmode_t mode) const;
  QLineEdit* controllerField() const { return ctrl_; }
  QPushButton* editNotesButton() const { return notes_; }
  QComboBox* channelBox() const { return channel_; }

 private:
  void load() override;
  int side_ = 0;
  QRadioButton* left_;
  QRadioButton* right_;
  QButtonGroup* mode_;
  QLineEdit* ctrl_;
  QPushButton* notes_;
  QCheckBox* quick_;
  QComboBox* channel_;
};

// The eight notes of a ring's lights, in ring order from the upper left.
class AssignNotesDialog : public CheckedDialog {
  Q_OBJECT
 public:
  AssignNotesDialog(QWidget* parent, const int (&notes)[8]);
  void accept() override;
  int note(int i) const { return notes_[i]; }
  QLineEdit* field(int i) const { return fields_[i]; }

 private:
  int notes_[8];
  QLineEdit* fields_[8];
};

// "Omni", then "1" to "16".
QStringList omniChannelChoices();

}  // namespace korvex
