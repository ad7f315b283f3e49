// The driver's entry points called directly, as the MIDI services call them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "cable/tests/peer.h"
#include "platform/midi/driver.h"

namespace cabletest {
namespace {

// Each test loads the driver library by itself and goes through DRV_LOAD, DRV_ENABLE and DRV_OPEN
// in that order; TearDown sends the matching messages in reverse and unloads, so that, with no
// other holder, the shared block starts fresh for the next test.
class CableEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so a library missing one fails here rather than at a
    // later call.
    lib_ = dlopen(CABLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib_) << dlerror();
    proc = reinterpret_cast<DRIVERPROC>(dlsym(lib_, "DriverProc"));
    mod = reinterpret_cast<DEVICEMESSAGEPROC>(dlsym(lib_, "modMessage"));
    mid = reinterpret_cast<DEVICEMESSAGEPROC>(dlsym(lib_, "midMessage"));
    ASSERT_TRUE(proc && mod && mid);
    // DRV_LOAD comes first: as the last test shows, a block that no DRV_LOAD has seen has no
    // module instance.
    ASSERT_EQ(1, proc(0, nullptr, DRV_LOAD, 0, 0));
    ASSERT_EQ(1, proc(0, nullptr, DRV_ENABLE, 0, 0));
    ASSERT_EQ(1, proc(0, nullptr, DRV_OPEN, 0, 0));
  }
  void TearDown() override {
    // SetUp may have failed before the library loaded; then there is nothing to call or close.
    if (!lib_) return;
    proc(0, nullptr, DRV_CLOSE, 0, 0);
    proc(0, nullptr, DRV_DISABLE, 0, 0);
    proc(0, nullptr, DRV_FREE, 0, 0);
    dlclose(lib_);
  }
  RigEnv env;
  void* lib_ = nullptr;
  DRIVERPROC proc = nullptr;
  DEVICEMESSAGEPROC mod = nullptr;
  DEVICEMESSAGEPROC mid = nullptr;
};

TEST_F(CableEntry, DisabledDriverOffersNoOutputsAndOneInputThatCannotOpen) {
  ASSERT_EQ(1, proc(0, nullptr, DRV_DISABLE, 0, 0));
  EXPECT_EQ(0u, mod(0, MODM_GETNUMDEVS, 0, 0, 0));
  // The input side still counts one device while disabled, but opening it fails like the output.
  EXPECT_EQ(1u, mid(0, MIDM_GETNUMDEVS, 0, 0, 0));
  EXPECT_EQ(0u, mod(0, DRVM_INIT, 0, 0, 0));
  EXPECT_EQ(0u, mid(0, DRVM_INIT, 0, 0, 0));
  DWORD_PTR user = 0;
  MIDIOPENDESC desc{};
  EXPECT_EQ(MMSYSERR_NOTENABLED, mid(0, MIDM_OPEN, reinterpret_cast<DWORD_PTR>(&user), reinterpret_cast<DWORD_PTR>(&desc), 0));
  EXPECT_EQ(MMSYSERR_NOTENABLED, mod(0, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&user), reinterpret_cast<DWORD_PTR>(&desc), 0));
  ASSERT_EQ(1, proc(0, nullptr, DRV_ENABLE, 0, 0));
  // With no MaxPort setting the default of 8 gives eight devices each way.
  EXPECT_EQ(8u, mod(0, MODM_GETNUMDEVS, 0, 0, 0));
  EXPECT_EQ(8u, mid(0, MIDM_GETNUMDEVS, 0, 0, 0));
}

// Another process has the driver enabled too (it opened an output, which loads and
// enables the driver there). When this process disables the driver, the driver stays
// enabled while that process runs; once it was killed, without its DRV_DISABLE, it
// holds the driver enabled no longer.
TEST_F(CableEntry, DisablingLeavesTheDriverEnabledOnlyForARunningProcess) {
  struct Case {
    const char* name;
    bool killOther;
    DWORD outputsAfterDisable;
  } cases[] = {{"other_running", false, 8}, {"other_killed", true, 0}};
  for (const Case& c : cases) {
    // The peer is a separate process; opening output 0 there loads and enables the driver in it,
    // so it holds its own entry among the enabling processes.
    Peer other;
    ASSERT_EQ("out 0", other.ask("out 0", "out ")) << c.name;
    // A killed peer never sends DRV_DISABLE; its entry is then judged by whether its process still
    // runs, so the count of outputs drops to 0.
    if (c.killOther) other.kill();
    ASSERT_EQ(1, proc(0, nullptr, DRV_DISABLE, 0, 0));
    EXPECT_EQ(c.outputsAfterDisable, mod(0, MODM_GETNUMDEVS, 0, 0, 0)) << c.name;
    // Enabled again so that the next case and TearDown start from an enabled driver.
    ASSERT_EQ(1, proc(0, nullptr, DRV_ENABLE, 0, 0));
  }
}

TEST_F(CableEntry, DeviceIndexBeyondThePortsAndUnknownMessages) {
  // With eight ports the valid indices are 0 to 7; the index is refused even for a message that
  // ignores it.
  EXPECT_EQ(MMSYSERR_BADDEVICEID, mod(8, MODM_GETNUMDEVS, 0, 0, 0));
  EXPECT_EQ(MMSYSERR_BADDEVICEID, mid(9, MIDM_GETDEVCAPS, 0, 0, 0));
  EXPECT_EQ(MMSYSERR_NOTSUPPORTED, mod(0, MODM_PREPARE, 0, 0, 0));
  EXPECT_EQ(MMSYSERR_NOTSUPPORTED, mid(0, MIDM_UNPREPARE, 0, 0, 0));
  // 77 stands for any message number the driver does not know.
  EXPECT_EQ(MMSYSERR_NOTSUPPORTED, mod(0, 77, 0, 0, 0));
  struct {
    UINT msg;
    LRESULT result;
  } driverMessages[] = {{DRV_QUERYCONFIGURE, 1}, {DRV_INSTALL, DRVCNF_RESTART}, {DRV_POWER, 0}};
  for (auto& c : driverMessages) EXPECT_EQ(c.result, proc(0, nullptr, c.msg, 0, 0)) << c.msg;
}

TEST_F(CableEntry, CapabilitiesAreCopiedOnlyAsFarAsTheCallerAsks) {
  MIDIOUTCAPSW out;
  // Filled with 0xAB so that any field the driver leaves unwritten would show.
  std::memset(&out, 0xAB, sizeof(out));
  ASSERT_EQ(0u, mod(0, MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&out), sizeof(out)));
  EXPECT_EQ(0x0147u, out.vDriverVersion);
  // The name ends with the port number, index + 1, so index 7 below reads 8.
  EXPECT_EQ(std::u16string(u"Tandix NT:  1"), std::u16string(out.szPname));
  EXPECT_EQ(1, out.wTechnology);
  EXPECT_EQ(0xFFFF, out.wChannelMask);
  EXPECT_EQ(0u, out.dwSupport);

  MIDIINCAPSW in;
  ASSERT_EQ(0u, mid(7, MIDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&in), sizeof(in)));
  EXPECT_EQ(std::u16string(u"Tandix NT:  8"), std::u16string(in.szPname));

  // 40 bytes: exactly the first 40 of the record, nothing after them touched.
  unsigned char part[sizeof(MIDIOUTCAPSW)];
  std::memset(part, 0xAB, sizeof(part));
  ASSERT_EQ(0u, mod(0, MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(part), 40));
  // Compared with the full copy from the first call, so the 40 bytes are the same ones a full-size
  // call returns.
  EXPECT_EQ(0, std::memcmp(part, &out, 40));
  for (size_t k = 40; k < sizeof(part); ++k) ASSERT_EQ(0xAB, part[k]) << k;
}

TEST_F(CableEntry, PortCountFollowsMaxPortWithinOneToEight) {
  // The count is fixed while the block lives: each case starts a fresh block.
  struct {
    DWORD maxPort;
    DWORD ports;
  } cases[] = {{3, 3}, {0, 1}, {12, 8}, {0xFFFFFFFF, 8}, {8, 8}};
  for (auto& c : cases) {
    // Unloading lets the block go, so its port count is worked out again from the new setting at
    // the next SetUp.
    TearDown();
    env.setSetting("MaxPort", c.maxPort);
    SetUp();
    EXPECT_EQ(c.ports, mod(0, MODM_GETNUMDEVS, 0, 0, 0)) << c.maxPort;
    EXPECT_EQ(c.ports, mid(0, MIDM_GETNUMDEVS, 0, 0, 0)) << c.maxPort;
  }
}

TEST_F(CableEntry, RemoveDeletesTheSettingsAndItsOwnListEntryOnly) {
  // Writing a setting makes sure the settings key exists, so that its removal can be seen at the
  // end.
  env.setSetting("DataRate", 100);
  HKEY list = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32",
                                           0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &list, nullptr));
  // Another driver's entry under a different name must survive the removal.
  const char other[] = "/opt/other/libsomething.so";
  RegSetValueExA(list, "midi1", 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof(other));
  HKEY user = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Userinstallable.drivers",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user, nullptr));
  const std::string lib = CABLE_LIBRARY;
  RegSetValueExA(user, "midi", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()), static_cast<DWORD>(lib.size() + 1));
  RegSetValueExA(user, "midi1", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()), static_cast<DWORD>(lib.size() + 1));
  // Removal asks for a restart, like DRV_INSTALL above.
  EXPECT_EQ(DRVCNF_RESTART, proc(0, nullptr, DRV_REMOVE, 0, 0));
  char text[256];
  DWORD size = sizeof(text), type = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(list, "midi", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size));
  size = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(list, "midi1", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size));
  RegCloseKey(list);
  // Among the user-installable drivers only the value of the same name goes.
  size = sizeof(text);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(user, "midi", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size));
  size = sizeof(text);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(user, "midi1", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size));
  RegCloseKey(user);
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\TandixNT", 0, KEY_READ, &key));
}

TEST_F(CableEntry, ConfigureHeadlessShowsTheDialogAndCancelsByDefault) {
  // Headless, the dialog is recorded as a box and cancelled, which answers 0.
  EXPECT_EQ(0, proc(0, nullptr, DRV_CONFIGURE, 0, 0));
  auto boxes = env.boxes();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(0u, boxes[0].rfind("Configure\tTandix NT ver. 1.71 Beta", 0)) << boxes[0];
}

TEST_F(CableEntry, ConfigureWithoutAModuleInstanceWarnsAndAnswersZero) {
  // A fresh block that no DRV_LOAD has seen has no module instance.
  TearDown();
  // Loaded again without DRV_LOAD, so the block's module field is still empty.
  lib_ = dlopen(CABLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib_);
  proc = reinterpret_cast<DRIVERPROC>(dlsym(lib_, "DriverProc"));
  EXPECT_EQ(0, proc(0, nullptr, DRV_CONFIGURE, 0, 0));
  // The box carries the driver's title and the string-table text 416.
  EXPECT_EQ(std::vector<std::string>{"Tandix NT\tNull Instance"}, env.boxes());
}

}  // namespace
}  // namespace cabletest
