// Reading send arguments into messages, and writing messages as hex.
#include "tools/miditool/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/midi/tests/support.h"

namespace miditool {
namespace {

using Args = std::vector<std::string>;

// Packed layout: status in the low byte, then the first and second data bytes above it. note-on 1
// 60 127 gives 0x7F3C90.
OutMessage shortMsg(DWORD packed) { return {false, packed, {}}; }
OutMessage longMsg(std::vector<BYTE> bytes) { return {true, 0, std::move(bytes)}; }

// Channel n goes in the low nibble as n - 1, so program 10 gives C9. Pitch-bend 8192 splits into
// LSB 00 and MSB 40, giving 0x4000E0. note-off without a velocity gets 0.
TEST(MiditoolParse, ReadableAndHexFormsGiveTheirMessages) {
  struct Case {
    Args args;
    std::vector<OutMessage> expected;
  } cases[] = {
      {{"note-on", "1", "60", "127"}, {shortMsg(0x7F3C90)}},
      {{"note-on", "16", "0", "0"}, {shortMsg(0x00009F)}},
      {{"note-off", "2", "60"}, {shortMsg(0x003C81)}},
      {{"note-off", "2", "60", "64"}, {shortMsg(0x403C81)}},
      {{"controller", "1", "7", "100"}, {shortMsg(0x6407B0)}},
      {{"program", "10", "5"}, {shortMsg(0x05C9)}},
      {{"pitch-bend", "1", "8192"}, {shortMsg(0x4000E0)}},
      {{"pitch-bend", "1", "16383"}, {shortMsg(0x7F7FE0)}},
      {{"clock", "start", "continue", "stop"}, {shortMsg(0xF8), shortMsg(0xFA), shortMsg(0xFB), shortMsg(0xFC)}},
      {{"90", "3C", "7F"}, {shortMsg(0x7F3C90)}},
      {{"903C7F", "0x80", "3c", "00"}, {shortMsg(0x7F3C90), shortMsg(0x003C80)}},
      // Running status, a real-time byte in between keeping it, a system common byte
      // ending it.
      {{"90", "3C", "7F", "3E", "7F", "F8", "40", "7F"},
       {shortMsg(0x7F3C90), shortMsg(0x7F3E90), shortMsg(0xF8), shortMsg(0x7F4090)}},
      {{"C0", "05", "06"}, {shortMsg(0x05C0), shortMsg(0x06C0)}},
      {{"F2", "01", "02", "F6"}, {shortMsg(0x0201F2), shortMsg(0xF6)}},
      {{"F0", "7D", "01", "F7", "note-on", "1", "1", "1"}, {longMsg({0xF0, 0x7D, 0x01, 0xF7}), shortMsg(0x010190)}},
      {{"note-off", "1", "60", "note-on", "1", "61", "1"}, {shortMsg(0x003C80), shortMsg(0x013D90)}},
  };
  // Running-status cases: 3E 7F reuses 90, F8 passes without clearing it, and 40 7F is still 90.
  // C0 takes one data byte, so 06 makes a second C0 message. Readable words may follow a hex F0
  // ... F7 directly.
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    ParseResult r = parseMessages(c.args);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(c.expected, r.messages);
  }
}

// Every case must leave messages empty; a single bad argument discards the messages already read.
// F1 takes one data byte and ends running status, so 03 is left without a status byte. "903" has
// an odd number of hex digits.
TEST(MiditoolParse, MalformedMessagesAreRefusedWithAReason) {
  struct Case {
    Args args;
    const char* reason;
  } cases[] = {
      {{}, "no message"},
      {{"note-on", "0", "60", "1"}, "channel must be 1 to 16"},
      {{"note-on", "17", "60", "1"}, "channel must be 1 to 16"},
      {{"note-on", "1", "128", "1"}, "'128' is not a number from 0 to 127"},
      {{"note-on", "1", "60"}, "note-on needs 3 values"},
      {{"note-on", "1", "-1", "1"}, "'-1'"},
      {{"controller", "1", "7", "x"}, "'x'"},
      {{"pitch-bend", "1", "16384"}, "0 to 16383"},
      {{"program"}, "program needs 2 values"},
      {{"sysex"}, "sysex needs 1 value"},
      {{"sysex", "/nonexistent/file.syx"}, "cannot read"},
      {{"90", "3C"}, "missing data bytes"},
      {{"90", "3C", "90"}, "missing data bytes before 90"},
      {{"3C", "7F"}, "data byte 3C has no status byte"},
      {{"F0", "7D", "01"}, "not ended by F7"},
      {{"F7"}, "without an F0"},
      {{"F1", "02", "03"}, "data byte 03 has no status byte"},
      {{"903"}, "'903' is neither"},
      {{"note"}, "'note' is neither"},
      {{"90", "3C", "7F", "bogus"}, "'bogus'"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    ParseResult r = parseMessages(c.args);
    EXPECT_NE(std::string::npos, r.error.find(c.reason)) << r.error;
    EXPECT_TRUE(r.messages.empty()) << "nothing is half sent";
  }
}

TEST(MiditoolParse, SysexFilesHoldOnlyWholeExclusiveMessages) {
  miditest::TempDir dir;
  // Writes the bytes to a file in the temporary folder and returns its path for a sysex argument.
  auto file = [&](const std::string& name, const std::vector<BYTE>& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
  };
  // Two messages back to back in one file become two long messages, each with its own F0 and F7.
  ParseResult two = parseMessages({"sysex", file("two.syx", {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0x03, 0xF7})});
  EXPECT_EQ("", two.error);
  EXPECT_EQ((std::vector<OutMessage>{longMsg({0xF0, 0x01, 0xF7}), longMsg({0xF0, 0x02, 0x03, 0xF7})}), two.messages);

  struct Case {
    std::vector<BYTE> bytes;
    const char* reason;
  } bad[] = {{{}, "empty"},
             {{0x90, 0x3C, 0x7F}, "does not start with F0"},
             {{0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x7F}, "outside system exclusive"},
             {{0xF0, 0x01, 0x02}, "not ended by F7"},
             {{0xF0, 0x01, 0x90, 0xF7}, "not ended by F7"}};
  // Bad content in a readable file is not an unreadable file: unreadableFile stays false and the
  // error names the file. A status byte such as 90 inside F0 ... F7 counts as an unended message.
  for (const Case& c : bad) {
    ParseResult r = parseMessages({"sysex", file("bad.syx", c.bytes)});
    EXPECT_NE(std::string::npos, r.error.find(c.reason)) << r.error;
    EXPECT_NE(std::string::npos, r.error.find("bad.syx")) << "the error names the file";
    EXPECT_FALSE(r.unreadableFile);
  }
}

// A file that cannot be read is no malformed message: the error says what is wrong
// with the file. A folder, an endless device and a pipe are all handled without
// waiting for ever or throwing.
TEST(MiditoolParse, UnreadableSysexFilesSayWhy) {
  // A folder, a missing file and /dev/zero, which is endless and so passes the 16 MiB limit, all
  // set unreadableFile.
  miditest::TempDir dir;
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.path(), "is a folder, not a system exclusive file"},
      {dir / "missing.syx", "No such file or directory"},
      {"/dev/zero", "is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    ParseResult r = parseMessages({"sysex", c.path});
    EXPECT_NE(std::string::npos, r.error.find(c.reason)) << r.error;
    EXPECT_TRUE(r.unreadableFile) << c.path;
    EXPECT_TRUE(r.messages.empty());
  }
  // A pipe is read to its end.
  int fds[2];
  // The write end is closed before parsing, so reading /dev/fd/N reaches end of file instead of
  // waiting for more.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "\xF0\x01\xF7", 3), 3);
  ::close(fds[1]);
  ParseResult piped = parseMessages({"sysex", "/dev/fd/" + std::to_string(fds[0])});
  ::close(fds[0]);
  EXPECT_EQ("", piped.error);
  EXPECT_EQ((std::vector<OutMessage>{longMsg({0xF0, 0x01, 0xF7})}), piped.messages);
}

TEST(MiditoolParse, HexTextShowsAsManyBytesAsTheStatusSays) {
  // The length comes from the status byte: C0 has one data byte, so the 7F above it is not shown.
  // F8 has none, and a size of 0 gives an empty string.
  EXPECT_EQ("90 3C 7F", hexBytes(0x7F3C90));
  EXPECT_EQ("C0 05", hexBytes(0x7F05C0));
  EXPECT_EQ("F8", hexBytes(0x0000F8));
  EXPECT_EQ("F2 01 02", hexBytes(0x0201F2));
  const BYTE sysex[] = {0xF0, 0x7D, 0x0A, 0xF7};
  EXPECT_EQ("F0 7D 0A F7", hexBytes(sysex, 4));
  EXPECT_EQ("", hexBytes(sysex, 0));
}

}  // namespace
}  // namespace miditool
