/*
 * Tests for the CIniFile store, each writing raw bytes to a file in its own temporary directory,
 * loading them and checking lookups, parse rules, the exact saved text and how failures are
 * reported. The fixture's write and read work in binary, so carriage returns and marks reach load
 * unchanged and save output is compared byte for byte. The load tests pin down how lines parse:
 * blanks and case in names, comments, repeated headers and entries, and bad first bytes. The save
 * tests pin down what a failed write must leave behind.
 */
#include "looper/screen/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/testing/filesizelimit.h"
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name go into the directory name, so two concurrent runs of the
    // suite, or two tests, never share a file; TearDown removes the whole directory.
    dir_ = fs::temp_directory_path() /
           ("inifile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "test.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& bytes) {
    std::ofstream out(file_, std::ios::binary);
    out << bytes;
  }
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Loads the bytes into a fresh store; returns load's answer.
  bool loadFrom(const std::string& bytes, CIniFile& ini) {
    write(bytes);
    // load reads from path, so the path must be set before calling it.
    ini.path = file_;
    return ini.load();
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(IniFileTest, NewStoreIsEmptyAndCaseInsensitive) {
  CIniFile ini("x.ini");
  EXPECT_TRUE(ini.caseInsensitive);
  EXPECT_EQ(ini.path, "x.ini");
  EXPECT_EQ(ini.numSections(), 0u);
  EXPECT_EQ(ini.findSection("a"), CIniFile::noID);
  EXPECT_EQ(ini.findEntry(0, "a"), CIniFile::noID);
  // noID is the all-ones 32-bit value that lookups return when nothing matches.
  EXPECT_EQ(CIniFile::noID, 0xFFFFFFFFu);
}

TEST_F(IniFileTest, BlanksAroundEqualsArePartOfNameAndValue) {
  CIniFile ini;
  ASSERT_TRUE(loadFrom("[s]\nkey = value\n", ini));
  // Nothing is trimmed: "key = value" stores the name "key " and the value " value", so a lookup
  // of "key" falls back to the default.
  EXPECT_EQ(ini.getString("s", "key ", "d"), " value");
  EXPECT_EQ(ini.getString("s", "key", "d"), "d");
}

TEST_F(IniFileTest, CommentCharactersByTheirPosition) {
  CIniFile ini;
  // A ';' after '=' is part of the value; on a line without '=' the text after ';' or '#' becomes
  // a comment of the current section and the text before it is dropped, so "before;after" yields
  // "after".
  ASSERT_TRUE(loadFrom("[s]\na=1;not a comment\nbefore;after\nx#hash comment\n", ini));
  EXPECT_EQ(ini.getString("s", "a"), "1;not a comment");
  ASSERT_EQ(ini.numSectionComments(0), 2u);
  EXPECT_EQ(ini.getSectionComment(0, 0), "after");
  EXPECT_EQ(ini.getSectionComment(0, 1), "hash comment");
}

TEST_F(IniFileTest, SectionNamesFoldCaseButKeepTheFirstForm) {
  CIniFile ini;
  ASSERT_TRUE(loadFrom("[Settings]\na=1\n", ini));
  EXPECT_EQ(ini.findSection("SETTINGS"), 0u);
  EXPECT_TRUE(ini.putString("settings", "B", "2", true));
  EXPECT_EQ(ini.getString("SeTtInGs", "b"), "2");
  EXPECT_EQ(ini.numSections(), 1u);
  ASSERT_TRUE(ini.save());
  // Save keeps the first spelling "Settings" and ends every section with a blank line.
  EXPECT_EQ(read(), "[Settings]\na=1\nB=2\n\n");
  ini.caseInsensitive = false;
  EXPECT_EQ(ini.findSection("settings"), CIniFile::noID);
}

TEST_F(IniFileTest, RepeatedHeaderAddsAnEmptySectionAndFeedsTheFirst) {
  CIniFile ini;
  // "[S]" matches "[s]" regardless of case, so it adds an empty third section while ";c" and "b=2"
  // still go to the first one.
  ASSERT_TRUE(loadFrom("[s]\na=1\n[t]\n[S]\n;c\nb=2\n", ini));
  ASSERT_EQ(ini.numSections(), 3u);
  EXPECT_EQ(ini.numEntries(0), 2u);
  EXPECT_EQ(ini.numSectionComments(0), 1u);
  EXPECT_EQ(ini.numEntries(2), 0u);
  ASSERT_TRUE(ini.save());
  // Save writes a section's comments before its entries.
  EXPECT_EQ(read(), "[s]\n;c\na=1\nb=2\n\n[t]\n\n[S]\n\n");
}

TEST_F(IniFileTest, RepeatedEntryKeepsTheLastValue) {
  CIniFile ini;
  ASSERT_TRUE(loadFrom("[s]\na=1\nA=2\n", ini));
  EXPECT_EQ(ini.numEntries(0), 1u);
  // The entry keeps its first spelling "a" but takes the value of the last line, "2".
  EXPECT_EQ(ini.getEntryName(0, 0), "a");
  EXPECT_EQ(ini.getString("s", "a"), "2");
}

TEST_F(IniFileTest, GetIntConvertsLikeTheCLibrary) {
  CIniFile ini;
  ASSERT_TRUE(loadFrom("[s]\nempty=\nblank=  -42x\nplus=+7\nword=abc\nbig=99999999999\n", ini));
  struct Case { const char* key; int def; int expected; };
  // Traced: an empty value gives 0, not the default; "  -42x" skips the blanks and stops at 'x';
  // "99999999999" clamps to 2147483647; only a missing key returns the default.
  const Case cases[] = {
      {"empty", 5, 0}, {"missing", 5, 5}, {"blank", 0, -42}, {"plus", 0, 7},
      {"word", 3, 0},  {"big", 0, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(ini.getInt("s", c.key, c.def), c.expected) << c.key;
  EXPECT_EQ(ini.getInt("nosection", "x", -3), -3);
}

TEST_F(IniFileTest, BadFirstByteFailsKeepsWhatWasReadAndTellsWhere) {
  struct Case { std::string bytes; int code; size_t sections; int line; };
  const Case cases[] = {
      {"[s]\na=1\n\tb=2\nc=3\n", 9, 1, 3},
      {"[s]\na=1\n\x01x\nc=3\n", 1, 1, 3},
      {"[s]\r\n\r\na=1\r\n\xEF\xBB\xBF" "c=3\r\n", 239, 1, 4},  // a mark inside the file
      {"\xEF\xBB\xBF\xEF\xBB\xBF[s]\n", 239, 0, 1},            // only one mark is skipped
  };
  for (const Case& c : cases) {
    CIniFile ini;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(loadFrom(c.bytes, ini));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failing on char " + std::to_string(c.code) + "\n");
    EXPECT_EQ(ini.numSections(), c.sections);
    EXPECT_EQ(ini.stoppedAtLine, c.line);
    EXPECT_EQ(ini.stoppedAtByte, c.code);
    if (c.sections) {
      EXPECT_EQ(ini.getString("s", "a"), "1");
      EXPECT_EQ(ini.getString("s", "c", "none"), "none");
    }
  }
}

// A byte-order mark at the very start marks the encoding; the file loads whole.
TEST_F(IniFileTest, ByteOrderMarkAtTheStartIsSkipped) {
  for (const std::string& bytes : {std::string("\xEF\xBB\xBF[s]\na=1\n"),
                                   std::string("\xEF\xBB\xBF;note\n[s]\r\na=1\r\n")}) {
    CIniFile ini;
    EXPECT_TRUE(loadFrom(bytes, ini));
    // stoppedAtLine stays 0 after a load that succeeds.
    EXPECT_EQ(ini.stoppedAtLine, 0);
    EXPECT_EQ(ini.getString("s", "a"), "1");
  }
  CIniFile tooShort;  // a file holding only the start of a mark is read as it stands
  ::testing::internal::CaptureStdout();
  // Two bytes are not a whole mark, so nothing is skipped and the first byte, 239, fails.
  EXPECT_FALSE(loadFrom("\xEF\xBB", tooShort));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failing on char 239\n");
}

TEST_F(IniFileTest, OnlyCommentsLoadAsHeaderCommentsAndReportFalse) {
  CIniFile ini;
  // load reports false when no section was found, even though the comments were kept.
  EXPECT_FALSE(loadFrom(";one\n#two\n", ini));
  ASSERT_EQ(ini.numHeaderComments(), 2u);
  EXPECT_EQ(ini.getHeaderComment(0), "one");
  EXPECT_EQ(ini.getHeaderComment(1), "two");
}

TEST_F(IniFileTest, MissingFileFailsAndLeavesTheStore) {
  CIniFile ini((dir_ / "none.ini").string());
  ini.putInt("s", "a", 1);
  // A missing file fails the load without clearing what the store held before.
  EXPECT_FALSE(ini.load());
  EXPECT_EQ(ini.getInt("s", "a", 0), 1);
}

TEST_F(IniFileTest, LoadAddsToWhatTheStoreHolds) {
  CIniFile ini;
  ini.putInt("s", "keep", 1);
  ASSERT_TRUE(loadFrom("[s]\nnew=2\n", ini));
  // load adds to the store instead of clearing it; the entries under the new "[s]" header still go
  // to the first section named s.
  EXPECT_EQ(ini.numSections(), 2u);  // the header adds a second section of that name
  EXPECT_EQ(ini.getInt("s", "keep", 0), 1);
  EXPECT_EQ(ini.getInt("s", "new", 0), 2);
}

TEST_F(IniFileTest, SaveAfterLoadOfCrLfFile) {
  CIniFile ini;
  ASSERT_TRUE(loadFrom("[sec]\r\n#note\r\nname=value\r\n", ini));
  ASSERT_TRUE(ini.save());
  // Save writes "\n" line endings and writes every comment with ';', including one read with '#'.
  EXPECT_EQ(read(), "[sec]\n;note\nname=value\n\n");
}

TEST_F(IniFileTest, LinesOfEveryShape) {
  CIniFile ini;
  // Entry before any section, header comment before a section, a header with text
  // around it, a "[" without "]", a line with no special character, no final newline.
  ASSERT_TRUE(loadFrom(";top\nlead=0\njunk[main]tail\nplain text\n[broken\nx]y[\nv=w", ini));
  ASSERT_EQ(ini.numSections(), 2u);
  EXPECT_EQ(ini.getSectionName(0), "");
  EXPECT_EQ(ini.getString("", "lead"), "0");
  EXPECT_EQ(ini.getSectionName(1), "main");
  EXPECT_EQ(ini.getString("main", "v"), "w");
  EXPECT_EQ(ini.numHeaderComments(), 1u);
  ASSERT_TRUE(ini.save());
  EXPECT_EQ(read(), ";top\n\n[]\nlead=0\n\n[main]\nv=w\n\n");
}

TEST_F(IniFileTest, PutStringCreatesOnlyWhenAsked) {
  CIniFile ini;
  // Without create, putString fails when the section or entry is missing; with create it makes
  // both.
  EXPECT_FALSE(ini.putString("s", "a", "1", false));
  EXPECT_EQ(ini.numSections(), 0u);
  EXPECT_TRUE(ini.putString("s", "a", "1", true));
  EXPECT_FALSE(ini.putString("s", "b", "2", false));
  // An existing entry is found regardless of case and overwritten, so "a" now reads "3".
  EXPECT_TRUE(ini.putString("s", "A", "3", false));
  EXPECT_EQ(ini.getString("s", "a"), "3");
  EXPECT_TRUE(ini.putInt("t", "n", -5));
  EXPECT_EQ(ini.getString("t", "n"), "-5");
  EXPECT_FALSE(ini.addSectionComment("nothere", "c"));
  EXPECT_TRUE(ini.addSectionComment("T", "c"));
  // addSection appends a duplicate and returns its index, 2, while findSection still returns the
  // first match.
  EXPECT_EQ(ini.addSection("s"), 2u);
  EXPECT_EQ(ini.findSection("s"), 0u);
}

TEST_F(IniFileTest, FloatAndFormattedForms) {
  CIniFile ini;
  ini.putFloat("s", "f", 1.5);
  // putFloat writes six decimals, in the form of %f.
  EXPECT_EQ(ini.getString("s", "f"), "1.500000");
  EXPECT_DOUBLE_EQ(ini.getFloat("s", "f", 0), 1.5);
  EXPECT_DOUBLE_EQ(ini.getFloat("s", "missing", 2.25), 2.25);
  ini.putFormatted("s", "p", "%d,%d", 3, 4);
  int a = 0, b = 0;
  // getFormatted returns how many fields it converted, like sscanf; a=3 and b=4 give 3+40=43.
  EXPECT_EQ(ini.getFormatted("s", "p", "%d,%d", &a, &b), 2);
  EXPECT_EQ(a + b * 10, 43);
  ini.putString("s", "e", "");
  EXPECT_EQ(ini.getFormatted("s", "e", "%d", &a), 0);
}

TEST_F(IniFileTest, RemovalAndClearing) {
  CIniFile ini;
  ASSERT_TRUE(loadFrom(";h1\n;h2\n[a]\n;c1\n;c2\nx=1\ny=2\n[b]\nz=3\n", ini));
  EXPECT_TRUE(ini.deleteEntry("A", "X"));
  EXPECT_FALSE(ini.deleteEntry("a", "x"));
  EXPECT_TRUE(ini.deleteSectionComment("a", 0));
  EXPECT_FALSE(ini.deleteSectionComment("a", 5));
  EXPECT_TRUE(ini.deleteHeaderComment(1));
  EXPECT_TRUE(ini.deleteSection("b"));
  ASSERT_TRUE(ini.save());
  // Traced: x, the comment c1, the header comment h2 and section b are gone, leaving h1, c2 and
  // y=2.
  EXPECT_EQ(read(), ";h1\n\n[a]\n;c2\ny=2\n\n");
  EXPECT_TRUE(ini.deleteSectionComments("a"));
  ini.erase();
  EXPECT_EQ(ini.numSections(), 0u);
  EXPECT_EQ(ini.numHeaderComments(), 0u);
}

TEST_F(IniFileTest, SaveReportsFailures) {
  CIniFile unwritable((dir_ / "no" / "such" / "dir.ini").string());
  unwritable.putInt("s", "a", 1);
  // The parent directories do not exist, so save fails and lastError holds a message.
  EXPECT_FALSE(unwritable.save());
  EXPECT_FALSE(unwritable.lastError().empty());
  if (fs::exists("/dev/full")) {
    CIniFile full("/dev/full");
    full.putInt("s", "a", 1);
    EXPECT_FALSE(full.save());
    // A character device is refused as not a regular file, and the device is left as it was.
    EXPECT_EQ(full.lastError(), "it is not a regular file");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
  CIniFile folder(dir_.string());
  folder.putInt("s", "a", 1);
  // A path naming a directory fails to save and the directory survives.
  EXPECT_FALSE(folder.save());
  EXPECT_TRUE(fs::is_directory(dir_));
}

// A disk that fills up halfway: the old file stays whole, no temporary file is left,
// and the failure is reported.
TEST_F(IniFileTest, FullDiskKeepsTheOldFileWhole) {
  write("[settings]\ndir1=/music/a\n");
  CIniFile ini(file_);
  ASSERT_TRUE(ini.load());
  for (int i = 0; i < 50; ++i) ini.putInt("settings", "key" + std::to_string(i), i);
  {
    // The limit holds only inside this block, so the later save runs without it.
    FileSizeLimit full(64);
    EXPECT_FALSE(ini.save());
  }
  EXPECT_FALSE(ini.lastError().empty());
  EXPECT_EQ(read(), "[settings]\ndir1=/music/a\n");
  // Only test.ini remains, so the failed save left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // With room again the same store is written whole.
  EXPECT_TRUE(ini.save());
  // text() is exactly what save wrote.
  EXPECT_EQ(read(), ini.text());
}

// Saving keeps the file's permissions and replaces a link's target, not the link.
TEST_F(IniFileTest, SaveKeepsPermissionsAndLinks) {
  write("[s]\na=1\n");
  ::chmod(file_.c_str(), 0640);
  const std::string link = (dir_ / "link.ini").string();
  // The store is loaded and saved through the link, so the link must survive and its target get
  // the new text.
  fs::create_symlink(file_, link);
  CIniFile ini(link);
  ASSERT_TRUE(ini.load());
  ini.putInt("s", "b", 2);
  ASSERT_TRUE(ini.save());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(), "[s]\na=1\nb=2\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the permission bits are compared with the 0640 set before the save.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
