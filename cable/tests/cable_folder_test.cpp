// The cable in a runtime folder that is not private: installing it says which folder
// and why, instead of a bare refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cable/tests/peer.h"
#include "platform/midi/drivers.h"

namespace cabletest {
namespace {

TEST(CableRuntimeFolder, AFolderOthersMayOpenIsNamedWithItsMode) {
  RigEnv env;
  const std::string run = env.root() + "/run";
  // Installed afresh by each attempt.
  HKEY list = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32",
                                         0, KEY_ALL_ACCESS, &list));
  RegDeleteValueA(list, "midi");
  RegCloseKey(list);
  struct Case {
    mode_t mode;
    const char* shown;
  };
  for (const Case& c : {Case{01777, "mode 1777"}, Case{0755, "mode 0755"}}) {
    SCOPED_TRACE(c.shown);
    ASSERT_EQ(0, ::chmod(run.c_str(), c.mode));
    const midi::DriverCommandResult r = midi::installDriver(CABLE_LIBRARY);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.message.find("the runtime folder " + run + " is open to other users (" + c.shown + ")"))
        << r.message;
  }
  // Made private, the same folder serves the cable.
  ASSERT_EQ(0, ::chmod(run.c_str(), 0700));
  const midi::DriverCommandResult r = midi::installDriver(CABLE_LIBRARY);
  EXPECT_TRUE(r.ok) << r.message;
}

}  // namespace
}  // namespace cabletest
