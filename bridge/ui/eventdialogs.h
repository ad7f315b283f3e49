// The dialogs for one event ("MIDI Event") and one parameter ("MIDI Parameter"), in
// their single and multiple forms. They edit a copy of the field; the caller takes it
// on OK. `context` is the mapping the field belongs to (for the virtual-channel list
// and the multi-event names); it is only read.
#pragma once

#include <QString>

#include "bridge/mapping/mapping.h"
#include "bridge/ui/fields.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;

namespace korvex {

class VirtualGrid;

class EventDialog : public CheckedDialog {
  Q_OBJECT
 public:
  // Title "MIDI Event for <label>".
  EventDialog(QWidget* parent, const QString& label, const button_t& event, const mapping_t& context);
  // The event as edited (valid after OK).
  const button_t& event() const { return event_; }

  void accept() override;

  // Widgets by role, for tests and scripted use.
  QRadioButton* singleButton() const { return single_; }
  QRadioButton* multiButton() const { return multi_; }
  QRadioButton* modeButton(evmode_t mode) const;
  QLineEdit* controllerField() const { return controller_; }
  QLineEdit* onField() const { return on_; }
  QLineEdit* offField() const { return off_; }
  QLineEdit* noteField() const { return note_; }
  QLineEdit* programField() const { return program_; }
  QComboBox* realtimeBox() const { return realtime_; }
  QComboBox* vchannelBox() const { return vchannel_; }
  QComboBox* vcfromBox() const { return vcfrom_; }
  QComboBox* ctoBox() const { return cto_; }
  QComboBox* multiNameBox() const { return eventname_; }
  QComboBox* entryBox() const { return eventtarget_; }
  QLineEdit* multiNameField() const { return name_; }
  QRadioButton* multimodeButton(multimode_t mode) const;
  VirtualGrid* grid() const { return grid_; }

 private:
  void updateEnabled();
  void fillEntries();
  void collect();

  button_t event_;
  mapping_t context_;
  QRadioButton* single_;
  QRadioButton* multi_;
  QGroupBox* singleBox_;
  QGroupBox* multiBox_;
  QButtonGroup* modes_;
  QButtonGroup* multimodes_;
  QComboBox* vchannel_;
  QLineEdit* controller_;
  QLineEdit* on_;
  QLineEdit* off_;
  QLineEdit* note_;
  QLineEdit* program_;
  QComboBox* realtime_;
  QComboBox* vcfrom_;
  QComboBox* cto_;
  QComboBox* eventname_;
  QComboBox* eventtarget_;
  QLineEdit* name_;
  VirtualGrid* grid_;
};

class ParameterDialog : public CheckedDialog {
  Q_OBJECT
 public:
  // Title "MIDI Parameter for <label>".
  ParameterDialog(QWidget* parent, const QString& label, const parameter_t& param, const mapping_t& context);
  const parameter_t& parameter() const { return param_; }

  void accept() override;

  QRadioButton* singleButton() const { return single_; }
  QRadioButton* multiButton() const { return multi_; }
  QRadioButton* controllerButton() const { return ctrl_; }
  QRadioButton* bendButton() const { return bend_; }
  QComboBox* vchannelBox() const { return vchannel_; }
  QLineEdit* controllerField() const { return controller_; }
  QLineEdit* minField() const { return min_; }
  QLineEdit* maxField() const { return max_; }
  QCheckBox* incBox() const { return inc_; }
  QCheckBox* centreBox() const { return centre_; }
  QLineEdit* multiNameField() const { return name_; }
  VirtualGrid* grid() const { return grid_; }

 private:
  void updateEnabled();
  void collect();

  parameter_t param_;
  mapping_t context_;
  QRadioButton* single_;
  QRadioButton* multi_;
  QGroupBox* singleBox_;
  QGroupBox* multiBox_;
  QComboBox* vchannel_;
  QRadioButton* ctrl_;
  QRadioButton* bend_;
  QLineEdit* controller_;
  QLineEdit* min_;
  QLineEdit* max_;
  QCheckBox* inc_;
  QCheckBox* centre_;
  QLineEdit* name_;
  VirtualGrid* grid_;
};

// The virtual channels as the lists show them: "%i: %s", counted from 1.
QStringList vchannelChoices(const mapping_t& m);
// "1" to "16".
QStringList midiChannelChoices();

// Opens the dialog for one field and writes it back on OK; true when OK was chosen.
bool editEvent(QWidget* parent, const QString& label, button_t& event, const mapping_t& context);
bool editParameter(QWidget* parent, const QString& label, parameter_t& param, const mapping_t& context);

}  // namespace korvex
