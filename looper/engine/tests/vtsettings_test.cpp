/*
 * Tests how vtsettings reads and writes 'vantor.ini' through the engine's CIniFile, with each test
 * working in its own RigFolder and reading the message boxes it logged. load fills the settings
 * fields, hands dir1 and dir2 to engine.folder, and shows the welcome box when the file is missing
 * or has showhelp=0. save writes every key back with showhelp=1. It keeps the file's own lines and
 * order, and reports a failed write with a false result and a box. A file whose reading stops
 * partway is first copied to a free '.bak' name, and without such a copy save leaves the file
 * alone.
 */
#include "looper/engine/vtsettings.h"

#include <gtest/gtest.h>

#include "looper/engine/tests/rigfolder.h"
#include "looper/engine/vtengine.h"
#include "looper/screen/inifile.h"
#include "platform/files/testing/filesizelimit.h"

namespace {

class Settings : public RigFolder {
 protected:
  void SetUp() override {
    RigFolder::SetUp();
    // load sets engine.ini->path, so the engine needs an ini object before any test calls load.
    engine.ini = std::make_unique<CIniFile>("");
  }
  vtengine engine;
  // settings keeps a pointer to engine, so engine must be declared first and constructed before
  // it.
  vtsettings settings{&engine};
};

// Builds the box log line the welcome should leave: the title, a tab, then the text with each '\n'
// written as backslash-n and '\r' kept, so "a\nb" becomes "Vantor message\ta\\nb".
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
  // A missing file still counts as loaded, and every numeric field stays 0.
  EXPECT_EQ(settings.loaded, 1);
  EXPECT_EQ(boxes(), (std::vector<std::string>{welcomeBox()}));
  EXPECT_EQ(engine.ini->path, "vantor.ini");
  // Loading alone never creates the file.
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
  // Keys are matched by name, so dir1 reaches folder[0] even though the file lists dir2 first.
  EXPECT_EQ(engine.folder[0], "/music/a");
  EXPECT_EQ(engine.folder[1], "/music/b");
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Settings, SaveWritesEveryKeyInOrderAndNoEmptyFolders) {
  settings.load();
  settings.save();
  // With no file to follow, save uses a fixed key order and writes showhelp=1 even after the
  // welcome. It leaves out empty folder keys and ends the section with a blank line.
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
  // showhelp=0 leads to the welcome box just as a missing file does.
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(settings.midiInDevice, -1);
  settings.dir1 = "/a";
  settings.dir2 = "/b";
  settings.save();
  // The loaded key order is kept, with useheadphones before usefx. showhelp becomes 1, and the new
  // folder keys are appended dir2 first.
  EXPECT_EQ(readFile("vantor.ini"),
            "[settings]\nmidiInDevice=-1\naudioDevice1=1\naudioDevice2=0\nuseheadphones=1\n"
            "usefx=1\nshowhelp=1\nbufferlength=1024\nnumbuffers=4\ndir2=/b\ndir1=/a\n\n");

  // The next start: no welcome.
  vtengine again;
  again.ini = std::make_unique<CIniFile>("");
  vtsettings next(&again);
  next.load();
  // boxes() reads the same log as before, so a count still at 1 means the second load showed no
  // welcome.
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(again.folder[0], "/a");
}

TEST_F(Settings, SaveKeepsWhatElseTheFileHolds) {
  writeFile("vantor.ini", ";mine\n[other]\nx=1\n[Settings]\nusefx=1\nshowhelp=1\nextra=yes\n");
  settings.load();
  settings.usefx = 0;
  settings.save();
  // The section is found despite its capital letter. The comment, the other section and the
  // unknown key stay, missing keys come after the existing ones, and a blank line follows each
  // section.
  EXPECT_EQ(readFile("vantor.ini"),
            ";mine\n\n[other]\nx=1\n\n[Settings]\nusefx=0\nshowhelp=1\nextra=yes\n"
            "midiInDevice=0\naudioDevice1=0\naudioDevice2=0\nbufferlength=0\nnumbuffers=0\n"
            "useheadphones=0\n\n");
}

TEST_F(Settings, UnwritableFileIsReportedInABox) {
  std::filesystem::create_directory(dir_ / "vantor.ini");  // a folder in the file's place
  settings.load();
  // Counted after load, so only the box from save is checked below.
  const size_t before = boxes().size();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(settings.save());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "vtsettings::save() could not write 'vantor.ini'\n");
  ASSERT_EQ(boxes().size(), before + 1);
  EXPECT_EQ(boxes().back(),
            "Vantor message\tCould not save the settings to 'vantor.ini': it is not a regular "
            "file.\\n\\nThe file as it was before is kept; changes made since it was read are "
            "lost.");
}

// A full disk while saving: the file keeps its old bytes whole, never a torn end.
TEST_F(Settings, FullDiskKeepsTheOldFileAndSaysSo) {
  const std::string old = "[settings]\nshowhelp=1\ndir1=/music/a\ndir2=/music/b\n";
  writeFile("vantor.ini", old);
  settings.load();
  // A folder path of over 600 bytes makes the new file larger than the 400-byte limit below.
  settings.dir1 = "/music/" + std::string(600, 'a');
  {
    // Room for the box's line in the test's box log, not for the settings.
    FileSizeLimit full(400);
    EXPECT_FALSE(settings.save());
  }
  EXPECT_EQ(readFile("vantor.ini"), old);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].rfind("Vantor message\tCould not save the settings to 'vantor.ini': "
                             "File too large.",
                             0),
            0u)
      << boxes()[0];
}

// A file the store stops reading at some line: its bytes are kept beside it before the
// settings in use are saved over it, and the user is told where.
TEST_F(Settings, PartlyReadFileIsKeptBesideItBeforeItIsSaved) {
  struct Case { std::string bytes; int line; int byte; };
  const Case cases[] = {
      {"[settings]\nshowhelp=1\nusefx=1\n\tdir1=/music/a\ndir2=/music/b\nbufferlength=512\n", 4, 9},
      {"[settings]\r\nshowhelp=1\r\n\xC3\xA9t\xC3\xA9=1\r\ndir1=/music/a\r\n", 3, 195},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case starts without an earlier copy or box, so the copy gets the plain '.bak' name and
    // only one box is logged.
    std::filesystem::remove(dir_ / "vantor.ini.bak");
    std::filesystem::remove(boxLog_);
    writeFile("vantor.ini", c.bytes);
    vtengine e;
    e.ini = std::make_unique<CIniFile>("");
    vtsettings st(&e);
    ::testing::internal::CaptureStdout();
    st.load();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.backupPath, "vantor.ini.bak");
    EXPECT_EQ(readFile("vantor.ini.bak"), c.bytes);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0],
              "Vantor message\t'vantor.ini' could not be read whole: line " +
                  std::to_string(c.line) +
                  " starts with a character the settings file cannot hold (byte " +
                  std::to_string(c.byte) +
                  "), so the settings from there on were not read.\\n\\nThe file as it was "
                  "is kept as 'vantor.ini.bak'. When the looper ends, 'vantor.ini' is saved "
                  "with the settings in use.");
    EXPECT_TRUE(st.save());
    // Saving over 'vantor.ini' leaves the copy untouched.
    EXPECT_EQ(readFile("vantor.ini.bak"), c.bytes);
  }
}

// An earlier copy is never written over; when no copy can be made at all, the file is
// left as it stands rather than saved with half its settings.
TEST_F(Settings, EarlierCopiesStayAndNoCopyMeansNoSave) {
  const std::string bad = "[settings]\nshowhelp=1\n\tdir1=/music/a\n";
  writeFile("vantor.ini", bad);
  writeFile("vantor.ini.bak", "earlier");
  ::testing::internal::CaptureStdout();
  settings.load();
  // '.bak' is taken, so the copy goes to the next name, '.bak1'.
  EXPECT_EQ(settings.backupPath, "vantor.ini.bak1");
  EXPECT_EQ(readFile("vantor.ini.bak"), "earlier");
  EXPECT_EQ(readFile("vantor.ini.bak1"), bad);

  // Fills '.bak' and '.bak1' through '.bak99', leaving no free name for a copy.
  for (int n = 0; n < 100; ++n)
    writeFile("vantor.ini.bak" + (n ? std::to_string(n) : std::string()), "earlier");
  std::filesystem::remove(boxLog_);
  vtengine e;
  e.ini = std::make_unique<CIniFile>("");
  vtsettings st(&e);
  st.load();
  EXPECT_TRUE(st.backupPath.empty());
  EXPECT_FALSE(st.save());
  ::testing::internal::GetCapturedStdout();
  // With no copy, the partly read file keeps its bytes.
  EXPECT_EQ(readFile("vantor.ini"), bad);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_NE(boxes()[0].find("No copy of it could be kept (no free name for a copy), so the "
                            "looper will not save its settings over it."),
            std::string::npos)
      << boxes()[0];
}

// A byte-order mark at the start of the file is not a line: the file reads whole.
TEST_F(Settings, ByteOrderMarkedFileReadsWhole) {
  // The three leading bytes are skipped rather than taken as a line, so nothing is backed up and
  // no box is shown.
  writeFile("vantor.ini", "\xEF\xBB\xBF[settings]\r\nshowhelp=1\r\ndir1=/music/a\r\nusefx=1\r\n");
  settings.load();
  EXPECT_EQ(settings.dir1, "/music/a");
  EXPECT_EQ(settings.usefx, 1);
  EXPECT_TRUE(settings.backupPath.empty());
  EXPECT_TRUE(boxes().empty());
}

}  // namespace
