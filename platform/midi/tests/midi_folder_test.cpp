// The registry folder an installing command makes is private from the moment it
// exists. This program stands in for the system's chmod with one that does nothing, as
// when the command is killed right after making a folder: what the folder was made
// with is then what stays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/midi/drivers.h"
#include "platform/midi/tests/support.h"

extern "C" int chmod(const char*, mode_t) { return 0; }

namespace miditest {
namespace {

TEST(MidiInstallFolder, MadeFoldersArePrivateEvenWhenNothingNarrowsThemLater) {
  TempDir root;
  const std::string registry = root / "config/liveloop-rig/registry";
  ::setenv("RIG_REGISTRY_DIR", registry.c_str(), 1);
  const mode_t old = ::umask(022);
  const midi::DriverCommandResult r = midi::installDriver(LOOPBACK_A);
  ::umask(old);
  EXPECT_TRUE(r.ok) << r.message;
  for (const std::string& dir : {root / "config", root / "config/liveloop-rig", registry}) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.c_str(), &st)) << dir;
    EXPECT_EQ(0700u, st.st_mode & 07777) << dir;
  }
  ::unsetenv("RIG_REGISTRY_DIR");
}

}  // namespace
}  // namespace miditest
