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

TEST_F(ConfigDialog, HeadlessWithoutScriptSavesTheFirstEntries) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(showConfigDialog(), kConfigSaved);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no display"), std::string::npos) << err;
  EXPECT_EQ(readFile("vantor.ini"), dialogFile(0, 0, 0, 0));
}

}  // namespace
