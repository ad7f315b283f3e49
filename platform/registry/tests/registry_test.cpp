// The registry client functions in one process: keys, values, their errors, and the
// hive files on disk.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "platform/registry/tests/registry_fixture.h"

namespace {

TEST_F(RegistryTest, CreateMakesParentsAndReportsDisposition) {
    HKEY k = nullptr;
    DWORD disposition = 0;
    // All five components are missing at first, so this one call has to create the parents too,
    // and disposition then reads REG_CREATED_NEW_KEY.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT\\Parameters", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(k);

    // Every component differs from the first spelling only in letter case, so the call must find
    // the same key and report REG_OPENED_EXISTING_KEY instead of making a second one.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\microsoft\\MULTIMEDIA\\tandixnt\\parameters", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(k);

    // The parents exist as keys of their own, and names keep the case first written.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\microsoft", 0, KEY_READ, &k), ERROR_SUCCESS);
    char name[64];
    DWORD len = sizeof name;
    // Index 0 is the only subkey this test made there, and it comes back as "Multimedia", the
    // first spelling, not the upper-case one of the second call.
    ASSERT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Multimedia");
    // The returned length counts characters without the terminating zero: "Multimedia" has ten, so
    // 10 and not 11.
    EXPECT_EQ(len, 10u);
    len = sizeof name;
    // len is reset because the previous call overwrote it with 10, and index 1 is past the single
    // subkey.
    EXPECT_EQ(RegEnumKeyExA(k, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

TEST_F(RegistryTest, OpenMissingKeyAndBadPaths) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Nothing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // A doubled backslash makes an empty component and fails as a bad path, like the leading
    // backslash below; an unknown handle value and a null result pointer fail with their own
    // codes.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a\\\\b", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "\\a", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "a", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    // Nothing was written by failed calls.
    EXPECT_FALSE(std::filesystem::exists(hiveFile()));
}

TEST_F(RegistryTest, ValuesOfEveryTypeReadBackWithTypeAndSize) {
    HKEY k = create("Software\\Mixman Technologies, Inc.\\DM2 Remixer\\Calibration");
    const BYTE crMin[2] = {0x0a, 0x00};
    const char text[] = "tandixnt.so";
    // Sizes are given explicitly: sizeof text counts the terminating zero, so the string value
    // stores twelve bytes, and "empty" stores zero bytes from a null pointer.
    ASSERT_EQ(RegSetValueExA(k, "CrMin", 0, REG_BINARY, crMin, 2), ERROR_SUCCESS);
    ASSERT_EQ(setDword(k, "MaxPort", 0xFFFFFFFF), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "midi1", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

    // Each name here is spelled in another case than when written, so every lookup also checks
    // that value names match ignoring case.
    const struct {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    } expected[] = {
        {"crmin", REG_BINARY, {0x0a, 0x00}},
        {"MAXPORT", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
        {"Midi1", REG_SZ, std::vector<BYTE>(text, text + sizeof text)},
        {"empty", REG_BINARY, {}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        DWORD type = 0, size = 0;
        // Type and size alone first, then the data into a buffer of exactly that size.
        ASSERT_EQ(RegQueryValueExA(k, e.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, e.type);
        ASSERT_EQ(size, e.data.size());
        // Four spare bytes of 0xCC follow the expected size; buf[size] still being 0xCC shows the
        // call wrote no more than size bytes. For "empty" size is 0, so buf[0] must stay
        // untouched.
        std::vector<BYTE> buf(size + 4, 0xCC);
        ASSERT_EQ(RegQueryValueExA(k, e.name, nullptr, nullptr, buf.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + size), e.data);
        EXPECT_EQ(buf[size], 0xCC);
    }
    RegCloseKey(k);
}

TEST_F(RegistryTest, QueryErrors) {
    HKEY k = create("k");
    const char text[] = "a longer text";
    ASSERT_EQ(RegSetValueExA(k, "t", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);

    char small[4] = {'x', 'x', 'x', 'x'};
    DWORD size = sizeof small;
    // The four-byte buffer cannot hold the fourteen bytes of "a longer text" with its zero, so the
    // call fails with ERROR_MORE_DATA and sets size to 14, the size needed.
    EXPECT_EQ(RegQueryValueExA(k, "t", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);

    // A data buffer without a size pointer is refused outright.
    EXPECT_EQ(RegQueryValueExA(k, "t", nullptr, nullptr, reinterpret_cast<BYTE*>(small), nullptr),
              ERROR_INVALID_PARAMETER);
    // The type alone, as a reader checks a value's kind before reading it.
    DWORD type = 0;
    // Only a type pointer is given, and "T" in upper case finds the value written as "t".
    EXPECT_EQ(RegQueryValueExA(k, "T", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(k, "missing", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
              ERROR_FILE_NOT_FOUND);
    // Only the unnamed value answers to an empty or null name.
    EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A value written under the empty name is then found through a null name, so the null-name
    // query above failed only because no unnamed value existed yet.
    ASSERT_EQ(setDword(k, "", 7), ERROR_SUCCESS);
    EXPECT_EQ(getDword(k, nullptr), 7u);
    RegCloseKey(k);
}

TEST_F(RegistryTest, ReplacedValueKeepsItsPlaceAndEnumerationFollowsWriteOrder) {
    HKEY k = create("Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", HKEY_LOCAL_MACHINE);
    // After these writes, rewriting "MIDI1" changes only its data to 42 and keeps its second
    // place, and deleting "aux" removes the third, leaving midi, midi1, midi2 in that order.
    for (const char* name : {"midi", "midi1", "Aux", "midi2"}) ASSERT_EQ(setDword(k, name, 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(k, "MIDI1", 42), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(k, "aux"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(k, "aux"), ERROR_FILE_NOT_FOUND);

    const char* order[] = {"midi", "midi1", "midi2"};
    const DWORD data[] = {1, 42, 1};
    for (DWORD i = 0; i < 3; ++i) {
        char name[16];
        DWORD len = sizeof name, type = 0, v = 0, size = sizeof v;
        ASSERT_EQ(RegEnumValueA(k, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
        // Comparing with "midi1" in lower case shows the rewrite through "MIDI1" did not change
        // the stored spelling.
        EXPECT_STREQ(name, order[i]);
        EXPECT_EQ(len, std::strlen(order[i]));
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(v, data[i]);
    }
    char name[16];
    DWORD len = sizeof name;
    // Index 3 equals the number of values left after the delete.
    EXPECT_EQ(RegEnumValueA(k, 3, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    len = 5;  // "midi1" needs six with its zero
    EXPECT_EQ(RegEnumValueA(k, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteKeyRefusesKeysWithSubkeysAndStaleHandlesSeeIt) {
    HKEY params = create("Software\\Microsoft\\Multimedia\\TandixNT\\Parameters");
    ASSERT_EQ(setDword(params, "MaxPort", 8), ERROR_SUCCESS);
    HKEY mm = create("Software\\Microsoft\\Multimedia");

    // "TandixNT" still has its "Parameters" subkey, so the delete is refused instead of removing
    // the subtree.
    EXPECT_EQ(RegDeleteKeyA(mm, "TandixNT"), ERROR_ACCESS_DENIED);
    // A two-component relative path deletes the leaf, matched ignoring case; after that the parent
    // is empty and can go.
    EXPECT_EQ(RegDeleteKeyA(mm, "tandixnt\\PARAMETERS"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(mm, "TandixNT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(mm, "TandixNT"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);

    LONG rc = 0;
    // params still refers to the deleted key: reading and writing through it answer
    // ERROR_KEY_DELETED, and the refused write does not bring the key back, as the open below
    // shows.
    getDword(params, "MaxPort", &rc);
    EXPECT_EQ(rc, ERROR_KEY_DELETED);
    EXPECT_EQ(setDword(params, "MaxPort", 1), ERROR_KEY_DELETED);
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT", 0, KEY_READ, &again),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(params);
    RegCloseKey(mm);
}

TEST_F(RegistryTest, ReadOnlyHandleCannotChangeAnything) {
    HKEY w = create("k");
    ASSERT_EQ(setDword(w, "v", 3), ERROR_SUCCESS);
    HKEY r = nullptr;
    // r opens the same key with KEY_READ only: it reads what w wrote, but every change through it,
    // creating a subkey included, is refused.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "k", 0, KEY_READ, &r), ERROR_SUCCESS);
    EXPECT_EQ(getDword(r, "v"), 3u);
    EXPECT_EQ(setDword(r, "v", 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(r, "v"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExA(r, "sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    HKEY wo = nullptr;
    // KEY_WRITE alone does not grant reading, and the value still reads 3 through w, so none of
    // the refused calls changed it.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "k", 0, KEY_WRITE, &wo), ERROR_SUCCESS);
    LONG rc = 0;
    getDword(wo, "v", &rc);
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(getDword(w, "v"), 3u);
    RegCloseKey(wo);
    RegCloseKey(r);
    RegCloseKey(w);
}

TEST_F(RegistryTest, HandlesAreCheckedAndClosedOnce) {
    HKEY k = create("k");
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // A closed handle stays invalid: a second close and any later use answer ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(setDword(k, "v", 1), ERROR_INVALID_HANDLE);
    // Closing a predefined root succeeds yet leaves it usable; a value can live directly on the
    // root, and its name matches ignoring case.
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    EXPECT_EQ(setDword(HKEY_CURRENT_USER, "root value", 1), ERROR_SUCCESS);
    EXPECT_EQ(getDword(HKEY_CURRENT_USER, "Root Value"), 1u);
}

TEST_F(RegistryTest, HivesAreSeparatePrivateFiles) {
    HKEY u = create("Same\\Path");
    // The same path under the two roots names two distinct keys, as the different values read back
    // show.
    HKEY m = create("Same\\Path", HKEY_LOCAL_MACHINE);
    ASSERT_EQ(setDword(u, "v", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(m, "v", 2), ERROR_SUCCESS);
    EXPECT_EQ(getDword(u, "v"), 1u);
    EXPECT_EQ(getDword(m, "v"), 2u);
    RegCloseKey(u);
    RegCloseKey(m);

    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The folder is open to its owner only (0700), and so is each hive file (0600).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (bool machine : {false, true}) {
        ASSERT_EQ(::stat(hiveFile(machine).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The machine hive is text: the key path in brackets on its own line, then each value as its
    // quoted name and dword: with eight hex digits.
    EXPECT_NE(readFile(hiveFile(true)).find("[Same\\Path]\n\"v\"=dword:00000002\n"), std::string::npos);
}

TEST_F(RegistryTest, DefaultFolderFollowsXdgConfigHome) {
    ::unsetenv("RIG_REGISTRY_DIR");
    // With RIG_REGISTRY_DIR removed, the hive folder is derived from XDG_CONFIG_HOME, and the
    // current-user hive lands in a fixed subfolder under it.
    const std::string xdg = root_ + "/xdg";
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    HKEY k = create("k");
    EXPECT_EQ(setDword(k, "v", 1), ERROR_SUCCESS);
    RegCloseKey(k);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(std::filesystem::exists(xdg + "/liveloop-rig/registry/HKEY_CURRENT_USER.hive"));
}

TEST_F(RegistryTest, DamagedHiveIsReportedAndLeftAlone) {
    HKEY k = create("k");
    ASSERT_EQ(setDword(k, "v", 1), ERROR_SUCCESS);
    // The value line stops after four of its hex digits, where the hive at 208 shows eight, so the
    // file cannot be read.
    const std::string damaged = "LIVELOOP-RIG REGISTRY 1\n[k]\n\"v\"=dword:0000";
    writeFile(hiveFile(), damaged);

    LONG rc = 0;
    getDword(k, "v", &rc);
    // Once the hive reads as damaged, reads, writes, opens and creates all answer ERROR_BADDB, and
    // none rewrites the file, as the byte-for-byte compare shows.
    EXPECT_EQ(rc, ERROR_BADDB);
    EXPECT_EQ(setDword(k, "w", 2), ERROR_BADDB);
    HKEY other = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "k", 0, KEY_READ, &other), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "n", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(readFile(hiveFile()), damaged);

    // The other hive is unaffected.
    HKEY m = create("k", HKEY_LOCAL_MACHINE);
    // Only the damaged hive is refused; the machine hive still reads and writes.
    EXPECT_EQ(setDword(m, "v", 5), ERROR_SUCCESS);
    EXPECT_EQ(getDword(m, "v"), 5u);
    RegCloseKey(m);
    RegCloseKey(k);
}

TEST_F(RegistryTest, TemporaryFilesOfADeadWriterAreCleared) {
    HKEY k = create("k");
    // The file is named like a temporary copy of the current-user hive; after the next successful
    // write it is gone and the new value reads back.
    const std::string stale = dir_ + "/.HKEY_CURRENT_USER.hive.tmp.abc123";
    writeFile(stale, "half a hive");
    ASSERT_EQ(setDword(k, "v", 1), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(getDword(k, "v"), 1u);
    RegCloseKey(k);
}

}  // namespace

namespace {

// A hive file nested far deeper than any program makes (damaged, or edited by hand)
// is refused like any other damaged hive, not followed until the stack runs out.
TEST_F(RegistryTest, HiveNestedBeyondAnyRealDepthIsRefusedAsDamaged) {
    // The key path has 300001 components, far past the 512 the functions allow, and opening must
    // still answer ERROR_BADDB and leave the file as written.
    std::string damaged = "LIVELOOP-RIG REGISTRY 1\n[a";
    for (int i = 0; i < 300000; ++i) damaged += "\\a";
    damaged += "]\n";
    std::filesystem::create_directories(dir_);
    writeFile(hiveFile(), damaged);

    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, KEY_READ, &k), ERROR_BADDB);
    EXPECT_EQ(readFile(hiveFile()), damaged);
}

// A value too large for any hive the system reads back is refused, and the hive
// stays usable: a write never leaves behind a file every later call would refuse.
TEST_F(RegistryTest, ValueTooLargeForTheHiveIsRefusedAndTheHiveStaysUsable) {
    HKEY k = create("k");
    ASSERT_EQ(setDword(k, "before", 1), ERROR_SUCCESS);
    // 24u << 20 is 25,165,824 bytes; at three characters a byte that is 75,497,472 characters of
    // text, and the write is refused with ERROR_OUTOFMEMORY.
    const std::vector<BYTE> huge(24u << 20, 0xAB);  // written as hex, three characters a byte
    EXPECT_EQ(RegSetValueExA(k, "huge", 0, REG_BINARY, huge.data(), static_cast<DWORD>(huge.size())),
              ERROR_OUTOFMEMORY);
    LONG rc = 0;
    // The value written before the refused one still reads back and a later write succeeds, so the
    // refusal left the hive readable.
    EXPECT_EQ(getDword(k, "before", &rc), 1u);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(setDword(k, "after", 2), ERROR_SUCCESS);
    EXPECT_EQ(getDword(k, "after"), 2u);
    RegCloseKey(k);
}

// The same limit holds for keys made through the functions, so no program can write a
// hive that would then read as damaged.
TEST_F(RegistryTest, KeysNestAtMostFiveHundredTwelveDeep) {
    // path(n) makes n components: path(3) is "d\d\d".
    auto path = [](int depth) {
        std::string p = "d";
        for (int i = 1; i < depth; ++i) p += "\\d";
        return p;
    };
    HKEY k = nullptr;
    // 513 components are one too many and refused with ERROR_BAD_PATHNAME, while 512 are accepted.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path(513).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_BAD_PATHNAME);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path(512).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    HKEY deeper = nullptr;
    // The limit counts depth from the root, not the length of one call's path: a single component
    // below the 512-deep key would be 513 deep and is refused, though the key still takes values.
    EXPECT_EQ(RegCreateKeyExA(k, "d", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr), ERROR_BAD_PATHNAME);
    EXPECT_EQ(setDword(k, "v", 7), ERROR_SUCCESS);
    EXPECT_EQ(getDword(k, "v"), 7u);
    RegCloseKey(k);
}

}  // namespace
