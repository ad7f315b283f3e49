// Building blocks of korvex's editors: dialogs that validate typed numbers and names
// when confirmed, and the virtual grid used by the multi lists and the virtual-channel
// table.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <functional>
#include <map>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace korvex {

// A dialog whose number and name fields are checked when it is confirmed: a value out
// of range or a name too long keeps it open with a message, and the field gets the
// focus.
class CheckedDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CheckedDialog(QWidget* parent) : QDialog(parent) {}

  // A field for a whole number between lo and hi.
  QLineEdit* numberField(int lo, int hi, int value);
  // A field for a name of at most maxLen characters.
  QLineEdit* nameField(int maxLen, const QString& text);
  // The field's number, or `fallback` while it holds no valid one.
  int numberOf(QLineEdit* field, int fallback) const;
  // True when every field holds a valid value; otherwise says what is wrong.
  bool validate();

  void accept() override;

 private:
  struct Range { int lo, hi; };
  std::map<QLineEdit*, Range> numbers_;
  std::map<QLineEdit*, int> names_;
};

// One column of a VirtualGrid.
struct GridColumn {
  enum Kind { fixed, name, choice, dialog };
  QString title;
  int width;
  Kind kind;
  int maxLen = 0;        // name
  QStringList choices;   // choice
};

// Where a VirtualGrid reads and writes its items (the owning dialog's copy).
struct GridSource {
  std::function<int()> count;
  std::function<QString(int row, int col)> text;     // fixed, name and dialog cells
  std::function<int(int row, int col)> choice;        // choice cells
  std::function<void(int row, int col, const QString&)> setText;
  std::function<void(int row, int col, int)> setChoice;
  std::function<bool(int row, int col)> open;        // the "..." button; true when changed
  std::function<bool()> append;                      // a new default item; false when full
};

// A header of column titles with fixed widths, one row per item and an empty last row
// that adds an item when something is entered in it. Names are edited in place, choices
// in a drop-down list, and a "..." button opens the item's dialog. Cells whose text
// does not fit show it whole as a tip.
class VirtualGrid : public QTableWidget {
  Q_OBJECT
 public:
  VirtualGrid(std::vector<GridColumn> columns, GridSource source, QWidget* parent);
  void rebuild();
  QPushButton* dialogButton(int row, int col) const;
  QComboBox* choiceBox(int row, int col) const;

 signals:
  void changed();

 private:
  // Makes sure `row` holds an item (the empty last row appends one); false when full.
  bool ensureRow(int row);
  void onItemChanged(QTableWidgetItem* item);

  std::vector<GridColumn> columns_;
  GridSource source_;
  bool building_ = false;
};

}  // namespace korvex
