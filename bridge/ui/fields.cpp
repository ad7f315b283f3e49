/*
 * Provides input checking for dialogs and an editable table for lists of entries. `CheckedDialog`
 * records each number field with its range and each name field with its length limit. On OK,
 * `validate` walks these records and stops at the first bad field with a message, while `numberOf`
 * reads a value with a fallback. `VirtualGrid` draws its rows through `GridSource` callbacks and
 * adds one trailing empty row for new entries. Each edit calls back into the source, emits
 * `changed`, and schedules a rebuild for the next event-loop turn.
 */
#include "bridge/ui/fields.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

#include "bridge/ui/codepage.h"
#include "platform/ui/messagebox.h"

namespace korvex {

namespace {

// Names are stored as bytes of the settings files' code page.
const char kCodePageMessage[] =
    "Please use only characters of Western European text (Windows-1252): the settings file stores "
    "names in that code page.";

}  // namespace

// The field is a child of the dialog; the range recorded here is used by both `numberOf` and
// `validate`.
QLineEdit* CheckedDialog::numberField(int lo, int hi, int value) {
  auto* e = new QLineEdit(QString::number(value), this);
  e->setMaximumWidth(60);
  numbers_[e] = {lo, hi};
  return e;
}

// The length limit recorded here is checked against the character count in `validate`.
QLineEdit* CheckedDialog::nameField(int maxLen, const QString& text) {
  auto* e = new QLineEdit(text, this);
  names_[e] = maxLen;
  return e;
}

// Surrounding spaces are ignored, so " 64 " reads as 64. Non-numbers, or values outside the
// recorded range (for example "200" for 0..127), give `fallback`. A field not registered here
// accepts any integer.
int CheckedDialog::numberOf(QLineEdit* field, int fallback) const {
  bool ok = false;
  int v = field->text().trimmed().toInt(&ok);
  auto it = numbers_.find(field);
  if (!ok || (it != numbers_.end() && (v < it->second.lo || v > it->second.hi))) return fallback;
  return v;
}

// Number fields are checked first and then name fields, and the first failure shows a message,
// focuses and selects that field, and returns false.
bool CheckedDialog::validate() {
  for (auto& [field, range] : numbers_) {
    if (!field->isEnabled()) continue;  // a field of a choice not taken
    bool ok = false;
    int v = field->text().trimmed().toInt(&ok);
    if (ok && v >= range.lo && v <= range.hi) continue;
    const std::string text = "Please enter an integer between " + std::to_string(range.lo) + " and " +
                             std::to_string(range.hi) + ".";
    MessageBoxA(nullptr, text.c_str(), "Korvex", MB_OK | MB_ICONEXCLAMATION);
    field->setFocus();
    field->selectAll();
    return false;
  }
  // Name fields are checked whether enabled or not: every registered name must fit the code page
  // and the length limit.
  for (auto& [field, maxLen] : names_) {
    if (!fitsCp1252(field->text())) {
      MessageBoxA(nullptr, kCodePageMessage, "Korvex", MB_OK | MB_ICONEXCLAMATION);
      field->setFocus();
      field->selectAll();
      return false;
    }
    // One character is one byte of the code page: the length counts bytes.
    if (field->text().size() <= maxLen) continue;
    const std::string text = "Please enter no more than " + std::to_string(maxLen) + " characters.";
    MessageBoxA(nullptr, text.c_str(), "Korvex", MB_OK | MB_ICONEXCLAMATION);
    field->setFocus();
    field->selectAll();
    return false;
  }
  return true;
}

// Used by dialogs that do not override `accept`; the dialog stays open until every registered
// field passes.
void CheckedDialog::accept() {
  if (validate()) QDialog::accept();
}

// ---------------------------------------------------------------------------

namespace {

// The in-place text box of a name column: no longer than the name may be.
class NameDelegate : public QStyledItemDelegate {
 public:
  // Holds a reference to the grid's column list; the delegate is a child of the grid, so the list
  // lives as long as the delegate.
  NameDelegate(const std::vector<GridColumn>& columns, QObject* parent) : QStyledItemDelegate(parent), columns_(columns) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    // The default editor for a text cell is a `QLineEdit`, whose length is capped at the column's
    // `maxLen`.
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setMaxLength(columns_[index.column()].maxLen);
    return w;
  }

 private:
  const std::vector<GridColumn>& columns_;
};

}  // namespace

// Columns have fixed widths, and editing starts on double-click, the edit key or any typed key.
// `itemChanged` is connected before the first `rebuild`, and `building_` keeps that fill from
// counting as an edit.
VirtualGrid::VirtualGrid(std::vector<GridColumn> columns, GridSource source, QWidget* parent)
    : QTableWidget(parent), columns_(std::move(columns)), source_(std::move(source)) {
  setColumnCount(static_cast<int>(columns_.size()));
  QStringList titles;
  for (const GridColumn& c : columns_) titles << c.title;
  setHorizontalHeaderLabels(titles);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  for (int i = 0; i < columnCount(); ++i) setColumnWidth(i, columns_[i].width);
  verticalHeader()->hide();
  setItemDelegate(new NameDelegate(columns_, this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  connect(this, &QTableWidget::itemChanged, this, &VirtualGrid::onItemChanged);
  rebuild();
}

// Only the trailing empty row can be past the end, so at most one entry is appended. For example,
// with 3 entries an edit in row 3 appends entry 3.
bool VirtualGrid::ensureRow(int row) {
  if (row < source_.count()) return true;
  return source_.append();
}

// Each cell is created fresh from the source, with row count n+1 so that there is an empty row for
// adding. `building_` stops `onItemChanged` from treating the grid's own filling as a user edit.
void VirtualGrid::rebuild() {
  building_ = true;
  const int n = source_.count();
  clearContents();
  setRowCount(n + 1);
  for (int r = 0; r <= n; ++r) {
    const bool empty = r == n;
    for (int c = 0; c < columnCount(); ++c) {
      const GridColumn& col = columns_[c];
      switch (col.kind) {
        case GridColumn::fixed:
        case GridColumn::name: {
          const QString text = empty ? QString() : source_.text(r, c);
          auto* item = new QTableWidgetItem(text);
          item->setToolTip(text);
          if (col.kind == GridColumn::fixed) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
          setItem(r, c, item);
          break;
        }
        case GridColumn::choice: {
          auto* box = new QComboBox;
          box->addItems(col.choices);
          // The empty row's box shows no choice until one is picked.
          box->setCurrentIndex(empty ? -1 : source_.choice(r, c));
          // The entry is appended first when the pick was made in the empty row, and the rebuild
          // is deferred so that the box sending this signal is not destroyed during it.
          connect(box, &QComboBox::activated, this, [this, r, c](int index) {
            if (!ensureRow(r)) return;
            source_.setChoice(r, c, index);
            emit changed();
            QTimer::singleShot(0, this, &VirtualGrid::rebuild);
          });
          setCellWidget(r, c, box);
          break;
        }
        case GridColumn::dialog: {
          auto* cell = new QWidget;
          auto* row = new QHBoxLayout(cell);
          row->setContentsMargins(2, 0, 0, 0);
          const QString text = empty ? QString() : source_.text(r, c);
          auto* label = new QLabel(text);
          label->setToolTip(text);
          auto* button = new QPushButton("...");
          button->setObjectName("gridButton");
          button->setFixedWidth(26);
          row->addWidget(label, 1);
          row->addWidget(button);
          connect(button, &QPushButton::clicked, this, [this, r, c] {
            // This is read before `ensureRow` changes the count. A "..." in the empty row appends
            // an entry, which stays even if the dialog is cancelled, so `changed` is emitted in
            // that case too.
            const bool added = r >= source_.count();
            if (!ensureRow(r)) return;
            const bool edited = source_.open(r, c);
            if (edited || added) emit changed();
            QTimer::singleShot(0, this, &VirtualGrid::rebuild);  // this button goes with it
          });
          setCellWidget(r, c, cell);
          break;
        }
      }
    }
  }
  building_ = false;
}

// Edits that arrive during a rebuild, and edits outside name columns, are ignored. Text typed into
// the empty row and then cleared appends nothing. Text outside the code page is refused and the
// stored name is restored by the rebuild. A refused append also rebuilds, which clears the typed
// text. Accepted text is cut to the column's `maxLen`.
void VirtualGrid::onItemChanged(QTableWidgetItem* item) {
  if (building_) return;
  const int r = item->row(), c = item->column();
  if (columns_[c].kind != GridColumn::name) return;
  if (r >= source_.count() && item->text().isEmpty()) return;
  if (!fitsCp1252(item->text())) {
    MessageBoxA(nullptr, kCodePageMessage, "Korvex", MB_OK | MB_ICONEXCLAMATION);
    QTimer::singleShot(0, this, &VirtualGrid::rebuild);  // the name as it was
    return;
  }
  if (!ensureRow(r)) {
    QTimer::singleShot(0, this, &VirtualGrid::rebuild);
    return;
  }
  source_.setText(r, c, item->text().left(columns_[c].maxLen));
  emit changed();
  QTimer::singleShot(0, this, &VirtualGrid::rebuild);  // not from inside the item's own signal
}

// A dialog cell is a plain widget holding a label and a button, so the button is found by its
// object name; a cell without a widget gives nullptr.
QPushButton* VirtualGrid::dialogButton(int row, int col) const {
  QWidget* w = cellWidget(row, col);
  return w ? w->findChild<QPushButton*>("gridButton") : nullptr;
}

// Gives nullptr for cells that hold no `QComboBox`, such as dialog cells or text items.
QComboBox* VirtualGrid::choiceBox(int row, int col) const { return qobject_cast<QComboBox*>(cellWidget(row, col)); }

}  // namespace korvex
