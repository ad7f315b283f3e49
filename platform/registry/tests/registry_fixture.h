// A private registry folder for each test, so tests run side by side and never see
// the user's own hives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry/registry.h"

// Each test gets a fresh mkdtemp folder. RIG_REGISTRY_DIR points at a registry subfolder that does
// not exist yet, so the first write must make it. TearDown removes the whole tree.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "regtest.XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        root_ = tmpl;
        dir_ = root_ + "/registry";
        ::setenv("RIG_REGISTRY_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RIG_REGISTRY_DIR");
        std::filesystem::remove_all(root_);
    }

    // The two hive files inside dir_, named as the tests expect the store to write them.
    std::string hiveFile(bool machine = false) const {
        return dir_ + (machine ? "/HKEY_LOCAL_MACHINE.hive" : "/HKEY_CURRENT_USER.hive");
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void writeFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Creates (or opens) a key with all access; fails the test when that fails.
    HKEY create(const char* path, HKEY parent = HKEY_CURRENT_USER) {
        HKEY k = nullptr;
        // EXPECT rather than ASSERT, so on failure the test continues and gets a null handle.
        EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        return k;
    }
    static LONG setDword(HKEY k, const char* name, DWORD v) {
        return RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    static DWORD getDword(HKEY k, const char* name, LONG* rc = nullptr) {
        // On failure the answer is v's starting value, so callers pass rc to tell a failed read
        // apart; type and size are checked only on success.
        DWORD v = 0xDEADBEEF, type = 0, size = sizeof v;
        LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        if (rc) *rc = r;
        if (r == ERROR_SUCCESS) {
            EXPECT_EQ(type, REG_DWORD);
            EXPECT_EQ(size, 4u);
        }
        return v;
    }

    std::string root_;
    std::string dir_;
};
