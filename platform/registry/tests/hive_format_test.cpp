// The text form of a hive: what is written reads back the same, and damaged text is
// refused rather than half read.
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/hive.h"

using namespace rig::registry;

namespace {

// Copies the characters into bytes; values built from std::string with an explicit length keep
// their embedded zeros.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Round trip through serialize and parse. Keys are looked up in a different letter case than they
// were made with, yet keep their original case. Values hold quotes, percent signs, backslashes,
// brackets, embedded zeros, text without a final zero, and a two-byte dword, so the text form must
// carry all of them exactly and in order, whatever the type.
TEST(HiveFormat, EveryValueKindAndAwkwardNameReadsBackUnchanged) {
    Key root;
    Key& k = root.subkey("Software").subkey("Odd [key] 100%").subkey("Parameters");
    const std::vector<Value> values = {
        {"MaxPort", 4, {8, 0, 0, 0}},
        {"", 1, bytes(std::string("default", 8))},
        {"quote\"and%percent", 1, bytes(std::string("line one\nline \"two\"\t%41", 24))},
        {"back\\slash [x]", 3, {0x0a, 0x00}},
        {"empty binary", 3, {}},
        {"zero inside text", 1, bytes(std::string("a\0b\0", 4))},
        {"text without end", 1, bytes("abc")},
        {"short dword", 4, {1, 2}},
        {"multi", 7, bytes(std::string("a\0b\0\0", 5))},
        {"high bytes \xe9\xb2", 1, bytes(std::string("DM \xb2\0", 5))},
    };
    k.values = values;
    // A key with no values or subkeys must survive the round trip too.
    root.subkey("empty key");

    std::string error;
    auto back = parse(serialize(root), &error);
    ASSERT_TRUE(back) << error;
    const Key* k2 = back->findSubkey("software");
    ASSERT_TRUE(k2);
    k2 = k2->findSubkey("ODD [KEY] 100%");
    ASSERT_TRUE(k2);
    EXPECT_EQ(k2->name, "Odd [key] 100%");
    k2 = k2->findSubkey("parameters");
    ASSERT_TRUE(k2);
    ASSERT_EQ(k2->values.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].name);
        EXPECT_EQ(k2->values[i].name, values[i].name);
        EXPECT_EQ(k2->values[i].type, values[i].type);
        EXPECT_EQ(k2->values[i].data, values[i].data);
    }
    EXPECT_TRUE(back->findSubkey("Empty Key"));
}

TEST(HiveFormat, WritesReadableLines) {
    Key root;
    Key& k = root.subkey("Software").subkey("halvik");
    k.values.push_back({"BPM", 4, {0x78, 0, 0, 0}});
    k.values.push_back({"lastfile", 1, bytes(std::string("set one.dm2", 12))});
    k.values.push_back({"CrMin", 3, {0x0a, 0x00}});
    // The header comes first, then one bracketed line per key with its full backslash path,
    // parents included. The dword bytes 78 00 00 00 become 00000078, and the 12 data bytes with
    // their final zero become the 11 quoted characters.
    EXPECT_EQ(serialize(root),
              "LIVELOOP-RIG REGISTRY 1\n"
              "[Software]\n"
              "[Software\\halvik]\n"
              "\"BPM\"=dword:00000078\n"
              "\"lastfile\"=sz:\"set one.dm2\"\n"
              "\"CrMin\"=hex:0a,00\n");
}

TEST(HiveFormat, KeyLinesDifferingOnlyInCaseAreOneKey) {
    // Two key lines that differ only in case merge into one key, keeping the values from both.
    auto root = parse("LIVELOOP-RIG REGISTRY 1\n[A\\b]\n\"x\"=dword:00000001\n[a\\B]\n\"y\"=dword:00000002\n", nullptr);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->subkeys.size(), 1u);
    const Key* k = root->findSubkey("a")->findSubkey("b");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->values.size(), 2u);
}

TEST(HiveFormat, EmptyFileIsAnEmptyHive) {
    // Empty text is an empty hive even though it has no header.
    auto root = parse("", nullptr);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->subkeys.empty());
    EXPECT_TRUE(root->values.empty());
}

TEST(HiveFormat, DamagedTextIsRefusedWithTheLine) {
    // A valid header and key, so each case below fails on its last line; every refusal must name a
    // line.
    const std::string h = "LIVELOOP-RIG REGISTRY 1\n[k]\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no header", "[k]\n\"v\"=dword:00000001\n"},
        {"wrong header", "REGEDIT4\n"},
        {"binary garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0", 9)},
        {"key without bracket", h + "[k\n"},
        {"empty key name", h + "[a\\\\b]\n"},
        {"bad escape in key", h + "[a%4]\n"},
        {"value without quotes", h + "v=dword:00000001\n"},
        {"value without equals", h + "\"v\" dword:00000001\n"},
        {"short dword", h + "\"v\"=dword:0001\n"},
        {"dword not hex", h + "\"v\"=dword:0000000g\n"},
        {"odd hex digits", h + "\"v\"=hex:0a,0\n"},
        {"trailing comma", h + "\"v\"=hex:0a,\n"},
        {"unknown kind", h + "\"v\"=float:1.0\n"},
        {"bad type number", h + "\"v\"=hex(x):00\n"},
        {"unterminated text", h + "\"v\"=sz:\"abc\n"},
        {"raw quote in text", h + "\"v\"=sz:\"a\"b\"\n"},
        {"truncated escape", h + "\"v%2\"=dword:00000001\n"},
        {"value twice", h + "\"v\"=dword:00000001\n\"V\"=dword:00000002\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(parse(c.text, &error));
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
}

TEST(HiveFormat, SplitsBackslashPaths) {
    const struct {
        const char* path;
        std::vector<std::string> names;
        bool valid;
    } cases[] = {
        {"", {}, true},
        {"Software", {"Software"}, true},
        {"Software\\Microsoft\\Multimedia", {"Software", "Microsoft", "Multimedia"}, true},
        {"Software\\", {"Software"}, true},
        {"\\Software", {}, false},
        {"a\\\\b", {}, false},
        {"\\", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto names = splitPath(c.path);
        ASSERT_EQ(names.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*names, c.names);
        }
    }
    // A single name may be 255 characters but not 256.
    EXPECT_FALSE(splitPath(std::string(256, 'k')));
    EXPECT_TRUE(splitPath(std::string(255, 'k')));
}

}  // namespace
