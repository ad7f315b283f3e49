#include "looper/engine/vtconfigdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <clocale>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/tests/scriptedmidi.h"

namespace {

class ConfigDialog : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    midi.ports = {"Cable 1", "Cable 2"};
    midi.install();
  }
  ScriptedMidi midi;
};

std::string dialogFile(int midi, int a, int b, int headphones) {
  return "[settings]\nmidiInDevice=" + std::to_string(midi) + "\naudioDevice1=" +
         std::to_string(a) + "\naudioDevice2=" + std::to_string(b) +
         "\nuseheadphones=" + std::to_string(headphones) +
         "\nusefx=1\nshowhelp=0\nbufferlength=1024\nnumbuffers=4\n\n";
}

TEST_F(ConfigDialog, ControlsTextsAndLists) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ConfigChoices choices{{"In A", "In B"}, {"Card 1", "Card 2", "Card 3"}};
  auto d = buildConfigDialog(choices);
  EXPECT_EQ(d->windowTitle().toStdString(), "Vantor - configuration");
  EXPECT_EQ(d->font().family().toStdString(), "MS Sans Serif");
  EXPECT_EQ(d->font().pointSize(), 8);
  auto* midiList = d->findChild<QComboBox*>("1001");
  auto* deckA = d->findChild<QComboBox*>("1002");
  auto* deckB = d->findChild<QComboBox*>("1003");
  ASSERT_TRUE(midiList && deckA && deckB);
  EXPECT_EQ(midiList->count(), 2);
  EXPECT_EQ(midiList->itemText(1).toStdString(), "In B");
  for (QComboBox* list : {deckA, deckB}) {
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(2).toStdString(), "Card 3");
    EXPECT_EQ(list->currentIndex(), 0);
  }
  EXPECT_EQ(midiList->currentIndex(), 0);
  auto* label = d->findChild<QLabel*>("1004");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text().toStdString(), "Select MIDI-IN");
  ASSERT_TRUE(d->findChild<QLabel*>("1005"));
  ASSERT_TRUE(d->findChild<QCheckBox*>("1009"));
  ASSERT_TRUE(d->findChild<QPushButton*>("1007"));
  bool explained = false;
  for (QLabel* l : d->findChildren<QLabel*>())
    explained |= l->text().endsWith(
        "dialog will save settings to 'vantor.ini'. So you have to configure this only once. "
        "Delete this file to get this popup again.");
  EXPECT_TRUE(explained);

  // Saving writes the selected indices.
  midiList->setCurrentIndex(1);
  deckA->setCurrentIndex(2);
  deckB->setCurrentIndex(1);
  d->findChild<QCheckBox*>("1009")->setChecked(true);
  d->findChild<QPushButton*>("1007")->click();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(readFile("vantor.ini"), dialogFile(1, 2, 1, 1));
}

// Every text of the dialog is shown whole in its control, whatever font stands in for
// the dialog's own: the places are in dialog units of the font actually used.
TEST_F(ConfigDialog, EveryTextFitsItsControl) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  auto d = buildConfigDialog(ConfigChoices{{"In A"}, {"Card 1"}});
  d->ensurePolished();
  const QRect client(0, 0, d->width(), d->height());
  for (QLabel* l : d->findChildren<QLabel*>()) {
    const std::string text = l->text().toStdString();
    EXPECT_TRUE(client.contains(l->geometry())) << text;
    if (l->wordWrap()) {
      EXPECT_LE(l->heightForWidth(l->width()), l->height()) << text;
      EXPECT_TRUE(l->alignment() & Qt::AlignTop) << text;
    } else {
      EXPECT_LE(l->sizeHint().width(), l->width()) << text;
      EXPECT_LE(l->sizeHint().height(), l->height()) << text;
    }
  }
  for (QWidget* w : d->findChildren<QWidget*>()) {
    if (w->parentWidget() != d.get()) continue;
    EXPECT_TRUE(client.contains(w->geometry())) << w->objectName().toStdString();
  }
  for (QCheckBox* c : d->findChildren<QCheckBox*>())
    EXPECT_LE(c->sizeHint().width(), c->width()) << c->text().toStdString();
  for (QPushButton* b : d->findChildren<QPushButton*>())
    EXPECT_LT(b->fontMetrics().horizontalAdvance(b->text()), b->width()) << b->text().toStdString();
  // The labels of the MIDI list and of the first device list are 52 units wide, the
  // lists 130: the labels stand left of the lists and end before them.
  auto* midiLabel = d->findChild<QLabel*>("1004");
  auto* midiList = d->findChild<QComboBox*>("1001");
  ASSERT_TRUE(midiLabel && midiList);
  EXPECT_LT(midiLabel->geometry().right(), midiList->geometry().left());
  EXPECT_NEAR(static_cast<double>(midiList->width()) / midiLabel->width(), 130.0 / 52.0, 0.05);
}

// The first entry of the device lists, which a first start preselects, is the system's
// default output, named as such.
TEST_F(ConfigDialog, FirstDeviceIsTheDefaultOutput) {
  const ConfigChoices choices = listConfigChoices();
  ASSERT_FALSE(choices.drivers.empty());
  EXPECT_EQ(choices.drivers[0].rfind("Default output", 0), 0u) << choices.drivers[0];
}

TEST_F(ConfigDialog, ScriptedSaveWritesANewFile) {
  writeFile("vantor.ini", "[settings]\ndir1=/old\nshowhelp=1\n");  // not read first
  ::setenv("VANTOR_CONFIG_ANSWER", "save:midi=1,headphones=1", 1);
  EXPECT_EQ(showConfigDialog(), kConfigSaved);
  EXPECT_EQ(readFile("vantor.ini"), dialogFile(1, 0, 0, 1));
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

TEST_F(ConfigDialog, CancelWritesNothing) {
  ::setenv("VANTOR_CONFIG_ANSWER", "cancel", 1);
  EXPECT_EQ(showConfigDialog(), kConfigCancelled);
  EXPECT_FALSE(exists("vantor.ini"));
}

TEST_F(ConfigDialog, NoMidiPortStoresMinusOne) {
  midi.ports.clear();
  ::setenv("VANTOR_CONFIG_ANSWER", "save", 1);
  EXPECT_EQ(showConfigDialog(), kConfigSaved);
  EXPECT_EQ(readFile("vantor.ini").substr(0, 34), "[settings]\nmidiInDevice=-1\naudioDe");
}

// Nobody can choose without a display: the dialog cancels, so a later start at the
// desktop still asks.
TEST_F(ConfigDialog, HeadlessWithoutScriptCancelsAndWritesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(showConfigDialog(), kConfigCancelled);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no display: cancelled"), std::string::npos) << err;
  EXPECT_FALSE(exists("vantor.ini"));
}

// A file that cannot be written (here a folder stands in its place): the user is told
// why, and the dialog reports that nothing was saved.
TEST_F(ConfigDialog, FailedWriteIsReportedInABox) {
  std::filesystem::create_directory(dir_ / "vantor.ini");
  EXPECT_FALSE(writeConfigFile(1, 0, 0, false));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "vantor.ini"));
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0],
            "Vantor message\tCould not save the configuration to 'vantor.ini': it is not a "
            "regular file.\\n\\nThe looper starts with the default settings and this dialog "
            "comes back on the next start.");
}

}  // namespace
