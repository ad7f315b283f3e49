#include "looper/engine/vtsettings.h"

#include <gtest/gtest.h>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtengine.h"
#include "looper/screen/inifile.h"

namespace {

class Settings : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    engine.ini = std::make_unique<CIniFile>("");
  }
  vtengine engine;
  vtsettings settings{&engine};
};

std::string welcomeBox() {
  std::string text = kWelcomeText;
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return "Vantor message\t" + escaped;
}

TEST_F(Settings, WelcomeTextIsTheLoopersOwn) {
  EXPECT_STREQ(kWelcomeText,
               "Welcome to your first session!\r\n\r\n To make your mixman dm2 work, load the "
               "'vantor.dm2'-into the korvex.exe application.\r\n\r\nAnd always remember..you "
               "can press 'F1' for help anytime!\n\n\nWARNING: markers werken niet 100%, "
               "gebruik loop on/off!");
}

TEST_F(Settings, MissingFileGivesDefaultsAndTheWelcome) {
  settings.load();
  EXPECT_EQ(settings.midiInDevice, 0);
  EXPECT_EQ(settings.audioDevice1, 0);
  EXPECT_EQ(settings.audioDevice2, 0);
  EXPECT_EQ(settings.usefx, 0);
  EXPECT_EQ(settings.bufferlength, 0);
  EXPECT_EQ(settings.numbuffers, 0);
  EXPECT_EQ(settings.useheadphones, 0);
  EXPECT_EQ(settings.dir1, "");
  EXPECT_EQ(settings.dir2, "");
  EXPECT_EQ(settings.loaded, 1);
  EXPECT_EQ(boxes(), (std::vector<std::string>{welcomeBox()}));
  EXPECT_EQ(engine.ini->path, "vantor.ini");
  EXPECT_FALSE(exists("vantor.ini"));
}

TEST_F(Settings, EveryKeyIsReadAndFoldersReachTheEngine) {
  writeFile("vantor.ini",
            "[settings]\nmidiInDevice=2\naudioDevice1=1\naudioDevice2=3\nusefx=7\nshowhelp=1\n"
            "bufferlength=512\nnumbuffers=8\nuseheadphones=1\ndir2=/music/b\ndir1=/music/a\n");
  settings.load();
  EXPECT_EQ(settings.midiInDevice, 2);
  EXPECT_EQ(settings.audioDevice1, 1);
  EXPECT_EQ(settings.audioDevice2, 3);
  EXPECT_EQ(settings.usefx, 1);  // any value but 0 is on
  EXPECT_EQ(settings.bufferlength, 512);
  EXPECT_EQ(settings.numbuffers, 8);
  EXPECT_EQ(settings.useheadphones, 1);
  EXPECT_EQ(settings.dir1, "/music/a");
  EXPECT_EQ(settings.dir2, "/music/b");
  EXPECT_EQ(engine.folder[0], "/music/a");
  EXPECT_EQ(engine.folder[1], "/music/b");
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Settings, SaveWritesEveryKeyInOrderAndNoEmptyFolders) {
  settings.load();
  settings.save();
  EXPECT_EQ(readFile("vantor.ini"),
            "[settings]\nmidiInDevice=0\naudioDevice1=0\naudioDevice2=0\nusefx=0\nshowhelp=1\n"
            "bufferlength=0\nnumbuffers=0\nuseheadphones=0\n\n");
}

TEST_F(Settings, DialogFileGivesWelcomeOnceThenSavedWithFolders) {
  // What the configuration dialog writes.
  writeFile("vantor.ini",
            "[settings]\nmidiInDevice=-1\naudioDevice1=1\naudioDevice2=0\nuseheadphones=1\n"
            "usefx=1\nshowhelp=0\nbufferlength=1024\nnumbuffers=4\n\n");
  settings.load();
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(settings.midiInDevice, -1);
  settings.dir1 = "/a";
  settings.dir2 = "/b";
  settings.save();
  EXPECT_EQ(readFile("vantor.ini"),
            "[settings]\nmidiInDevice=-1\naudioDevice1=1\naudioDevice2=0\nuseheadphones=1\n"
            "usefx=1\nshowhelp=1\nbufferlength=1024\nnumbuffers=4\ndir2=/b\ndir1=/a\n\n");

  // The next start: no welcome.
  vtengine again;
  again.ini = std::make_unique<CIniFile>("");
  vtsettings next(&again);
  next.load();
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(again.folder[0], "/a");
}

TEST_F(Settings, SaveKeepsWhatElseTheFileHolds) {
  writeFile("vantor.ini", ";mine\n[other]\nx=1\n[Settings]\nusefx=1\nshowhelp=1\nextra=yes\n");
  settings.load();
  settings.usefx = 0;
  settings.save();
  EXPECT_EQ(readFile("vantor.ini"),
            ";mine\n\n[other]\nx=1\n\n[Settings]\nusefx=0\nshowhelp=1\nextra=yes\n"
            "midiInDevice=0\naudioDevice1=0\naudioDevice2=0\nbufferlength=0\nnumbuffers=0\n"
            "useheadphones=0\n\n");
}

TEST_F(Settings, UnwritableFileIsReported) {
  std::filesystem::create_directory(dir_ / "vantor.ini");  // a folder in the file's place
  settings.load();
  ::testing::internal::CaptureStdout();
  settings.save();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "vtsettings::save() could not write 'vantor.ini'\n");
}

}  // namespace
