// Device discovery, exclusive open and requests over real device sockets.
#include "platform/dm2/dm2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/dm2/tests/scratch_env.h"

namespace {

using dm2::Result;
using dm2test::waitFor;

// Answers every request with the code's low byte followed by the input reversed;
// code 0xDEAD fails, code 0xB16 answers 100 bytes.
bool echoHandler(std::uint32_t code, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // Traced: code 0x220010 with input {1, 2, 3} gives {0x10, 3, 2, 1}.
  if (code == 0xDEAD) return false;
  if (code == 0xB16) {
    out.assign(100, 0x5A);
    return true;
  }
  out.push_back(static_cast<std::uint8_t>(code));
  out.insert(out.end(), in.rbegin(), in.rend());
  return true;
}

// Lets the raw tests bind or connect to a socket path directly, without going through dm2::Device.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  return addr;
}

// Each test gets its own ScratchEnv. As the first test checks, the device folder lives under
// env.devices().
class Dm2Platform : public ::testing::Test {
 protected:
  dm2test::ScratchEnv env;
};

TEST_F(Dm2Platform, ClassFolderIsNamedAfterTheControllerClass) {
  EXPECT_EQ(dm2::classText(dm2::kControllerClass), "{1DE9BE2A-6232-4FC8-9092-97210B192520}");
  EXPECT_EQ(dm2::classFolder(dm2::kControllerClass),
            env.devices() + "/{1DE9BE2A-6232-4FC8-9092-97210B192520}");
}

// A missing class folder gives noDevice, not enumerationFailed.
TEST_F(Dm2Platform, NothingServedMeansNoDevice) {
  Result r = Result::ok;
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::noDevice);
  // An existing but empty class folder is the same.
  ASSERT_TRUE(dm2::makePrivateFolder(dm2::classFolder(dm2::kControllerClass), nullptr));
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::noDevice);
}

// Checks the modes the header promises: 0700 for both folders and 0600 for the socket.
TEST_F(Dm2Platform, ServedDeviceIsPrivateAndPresentUntilStopped) {
  dm2::DeviceServer server;
  std::string error;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(env.devices().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dm2::classFolder(dm2::kControllerClass).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(server.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result r = Result::noDevice;
  auto devices = dm2::presentDevices(dm2::kControllerClass, &r);
  EXPECT_EQ(r, Result::ok);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], server.path());

  server.stop();
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::noDevice);
}

// Repeated 300 times to hit the race. The client thread starts before the server and spins on
// presentDevices, so it tries to open the device as soon as it is listed.
TEST_F(Dm2Platform, DeviceThatIsPresentCanBeOpenedAtOnce) {
  // A client that finds the device the moment it appears must get in: a device is
  // only listed once it takes connections.
  for (int i = 0; i < 300; ++i) {
    Result opened = Result::noDevice;
    std::thread client([&] {
      for (;;) {
        auto devices = dm2::presentDevices(dm2::kControllerClass);
        if (devices.empty()) continue;
        dm2::Device device;
        opened = device.open(devices.front());
        return;
      }
    });
    dm2::DeviceServer server;
    ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler));
    client.join();
    ASSERT_EQ(opened, Result::ok) << "start " << i;
  }
}

// Started in reverse name order, so the check shows that listing follows names, not start order.
TEST_F(Dm2Platform, DevicesAreListedInNameOrder) {
  dm2::DeviceServer b, a;
  ASSERT_TRUE(b.start(dm2::kControllerClass, "b-second", echoHandler));
  ASSERT_TRUE(a.start(dm2::kControllerClass, "a-first", echoHandler));
  auto devices = dm2::presentDevices(dm2::kControllerClass);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], a.path());
  EXPECT_EQ(devices[1], b.path());
}

// Binding creates the socket file. Closing without listening leaves a file that nobody serves.
TEST_F(Dm2Platform, SocketLeftByADeadServerIsNotPresentAndIsReplaced) {
  ASSERT_TRUE(dm2::makePrivateFolder(dm2::classFolder(dm2::kControllerClass), nullptr));
  const std::string stale = dm2::classFolder(dm2::kControllerClass) + "/gone.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(stale);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the socket file stays, nobody serves it

  Result r = Result::ok;
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::noDevice);
  dm2::Device device;
  EXPECT_EQ(device.open(stale), Result::openFailed);

  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "gone", echoHandler));
  // The same Device object, left closed by the failed open, now opens the socket that the new
  // server put in place of the old one.
  EXPECT_EQ(device.open(stale), Result::ok);
}

// The second start must fail with a reason containing "already served", without disturbing the
// first server.
TEST_F(Dm2Platform, SecondServerOfTheSameNameIsRefused) {
  dm2::DeviceServer first, second;
  ASSERT_TRUE(first.start(dm2::kControllerClass, "panel", echoHandler));
  std::string error;
  EXPECT_FALSE(second.start(dm2::kControllerClass, "panel", echoHandler, &error));
  EXPECT_NE(error.find("already served"), std::string::npos) << error;
  // The first one still works.
  dm2::Device device;
  EXPECT_EQ(device.open(first.path()), Result::ok);
}

// Each name is empty, holds a character outside letters, digits, '.', '_' and '-', or starts with
// '.'. ".hidden" uses only allowed characters, so it shows that a leading dot is refused as well.
TEST_F(Dm2Platform, NamesThatCouldLeaveTheFolderAreRefused) {
  for (const char* name : {"", "../escape", "a/b", ".hidden", "with space", "x\n"}) {
    dm2::DeviceServer server;
    std::string error;
    EXPECT_FALSE(server.start(dm2::kControllerClass, name, echoHandler, &error)) << name;
    EXPECT_NE(error.find("invalid device name"), std::string::npos) << error;
  }
}

// mkdir's mode is masked by the umask, so chmod sets 0755 exactly. The server refuses to start and
// the listing reports enumerationFailed.
TEST_F(Dm2Platform, FolderOpenToOthersIsRefusedOnBothSides) {
  ASSERT_EQ(::mkdir(env.devices().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env.devices().c_str(), 0755), 0);
  dm2::DeviceServer server;
  std::string error;
  EXPECT_FALSE(server.start(dm2::kControllerClass, "panel", echoHandler, &error));
  EXPECT_NE(error.find("not private"), std::string::npos) << error;
  Result r = Result::ok;
  EXPECT_TRUE(dm2::presentDevices(dm2::kControllerClass, &r).empty());
  EXPECT_EQ(r, Result::enumerationFailed);
}

// deviceFolder follows the environment as it is at each call, so changing the variables within the
// test changes its result.
TEST_F(Dm2Platform, DefaultFolderIsPrivateFromItsTop) {
  ::unsetenv("RIG_DM2_DIR");
  ::setenv("XDG_RUNTIME_DIR", env.root().c_str(), 1);
  EXPECT_EQ(dm2::deviceFolder(), env.root() + "/liveloop-rig/dm2");
  // A top folder open to others is refused even though the device folder would be new.
  ASSERT_EQ(::mkdir((env.root() + "/liveloop-rig").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((env.root() + "/liveloop-rig").c_str(), 0777), 0);
  dm2::DeviceServer server;
  std::string error;
  EXPECT_FALSE(server.start(dm2::kControllerClass, "panel", echoHandler, &error));
  EXPECT_NE(error.find("liveloop-rig is not private"), std::string::npos) << error;
  ASSERT_EQ(::chmod((env.root() + "/liveloop-rig").c_str(), 0700), 0);
  EXPECT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler, &error)) << error;

  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(dm2::deviceFolder(), "/tmp/liveloop-rig-" + std::to_string(::getuid()) + "/dm2");
}

// waitFor is needed because the server sets clientOpen on its own thread after the connect
// returns. The refused second open does not count, so opens() is 2 after the retry succeeds.
TEST_F(Dm2Platform, DeviceIsOpenedByOneClientAtATime) {
  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler));
  dm2::Device first, second;
  ASSERT_EQ(first.open(server.path()), Result::ok);
  EXPECT_TRUE(waitFor([&] { return server.clientOpen(); }));
  EXPECT_EQ(second.open(server.path()), Result::openFailed);
  EXPECT_FALSE(second.isOpen());

  first.close();
  ASSERT_TRUE(waitFor([&] { return !server.clientOpen(); }));
  EXPECT_EQ(second.open(server.path()), Result::ok);
  EXPECT_EQ(server.opens(), 2u);
}

// A forked child switches to another user id. The folders are made 0711 and the socket 0666 so
// file permissions let the connect through, and only the server's peer check can refuse. The exit
// codes tell which step failed.
TEST_F(Dm2Platform, ClientOfAnotherUserIsRefusedByTheDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler));
  // Open the way to the socket, so that the device's own check is what refuses.
  for (const std::string& folder : {env.root(), env.devices(), dm2::classFolder(dm2::kControllerClass)})
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.path().c_str(), 0666), 0);

  sockaddr_un addr = addressOf(server.path());  // the child only makes system calls
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    std::uint8_t greeting = 0xFF;
    if (::read(fd, &greeting, 1) != 1) ::_exit(12);
    ::_exit(greeting == 0 ? 0 : 13);  // 0: refused
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no user switch, 11 no connection, 12 no greeting, 13 accepted";
  // The refused client is not counted as an open.
  EXPECT_EQ(server.opens(), 0u);
  // The device's own user still gets in.
  dm2::Device device;
  EXPECT_EQ(device.open(server.path()), Result::ok);
}

// The first answer follows the echo rule traced at the handler.
TEST_F(Dm2Platform, RequestsCarryCodeInputAndAnswer) {
  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler));
  dm2::Device device;
  ASSERT_EQ(device.open(server.path()), Result::ok);

  const std::uint8_t in[3] = {1, 2, 3};
  std::uint8_t out[8] = {};
  std::uint32_t returned = 99;
  ASSERT_EQ(device.ioControl(0x220010, in, 3, out, sizeof out, &returned), Result::ok);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0x10, 3, 2, 1}));

  // An answer longer than the buffer: the full length is reported, only what fits is
  // copied, and the next request still lines up.
  std::memset(out, 0, sizeof out);
  // 0xB16 answers 100 bytes of 0x5A. Only 4 fit, so out[3] is 0x5A, while out[4] keeps the zero
  // from memset.
  ASSERT_EQ(device.ioControl(0xB16, nullptr, 0, out, 4, &returned), Result::ok);
  EXPECT_EQ(returned, 100u);
  EXPECT_EQ(out[3], 0x5A);
  EXPECT_EQ(out[4], 0);
  // Traced: code 0x22000C with input {1} answers {0x0C, 1}. This shows the 96 bytes that were not
  // copied were still read off the connection.
  ASSERT_EQ(device.ioControl(0x22000C, in, 1, out, sizeof out, &returned), Result::ok);
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(out[0], 0x0C);
  EXPECT_EQ(out[1], 1);
}

TEST_F(Dm2Platform, FailedRequestAndVanishedDeviceReportCallFailed) {
  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler));
  dm2::Device device;
  ASSERT_EQ(device.open(server.path()), Result::ok);
  std::uint8_t out[4];
  std::uint32_t returned = 7;
  EXPECT_EQ(device.ioControl(0xDEAD, nullptr, 0, out, sizeof out, &returned), Result::callFailed);
  // A failed request resets `returned` to 0 (it was 7).
  EXPECT_EQ(returned, 0u);
  // Still usable after a failed request.
  EXPECT_EQ(device.ioControl(1, nullptr, 0, out, sizeof out, &returned), Result::ok);

  // Stopping closes the connection, so the next request fails.
  server.stop();
  EXPECT_EQ(device.ioControl(1, nullptr, 0, out, sizeof out, &returned), Result::callFailed);
  // Oversized input never reaches the wire.
  std::vector<std::uint8_t> big(dm2::kMaxPayload + 1);
  // kMaxPayload + 1 bytes of input is refused on the client side.
  EXPECT_EQ(device.ioControl(1, big.data(), static_cast<std::uint32_t>(big.size()), out, 4, &returned),
            Result::callFailed);
}

TEST_F(Dm2Platform, StalledClientIsDroppedAndTheDeviceStaysUsable) {
  dm2::DeviceServer server;
  ASSERT_TRUE(server.start(dm2::kControllerClass, "panel", echoHandler));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(server.path());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::uint8_t greeting = 0;
  ASSERT_EQ(::read(fd, &greeting, 1), 1);
  ASSERT_EQ(greeting, 1);
  // Three bytes are fewer than the 8 a request header needs, so the server waits for the rest
  // until it gives up on the client.
  ASSERT_EQ(::write(fd, "\x10\x00\x22", 3), 3);  // part of a request, then nothing
  // The device gives up on it and takes the next client.
  EXPECT_TRUE(waitFor([&] { return !server.clientOpen(); }, 5000));
  dm2::Device device;
  EXPECT_EQ(device.open(server.path()), Result::ok);
  ::close(fd);
}

// A hand-made listener directly in the device folder, opened by its path. Its answer header is
// result 0 with an answer length of 0xFFFFFFFF, above kMaxPayload.
TEST_F(Dm2Platform, AnswerOutOfStepClosesTheDevice) {
  // A device of our own making that answers with an impossible length.
  ASSERT_TRUE(dm2::makePrivateFolder(env.devices(), nullptr));
  const std::string path = env.devices() + "/raw.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = addressOf(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread raw([listener] {
    int client = ::accept(listener, nullptr, nullptr);
    const std::uint8_t greeting = 1;
    std::uint8_t request[8];
    const std::uint8_t answer[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // 8 bytes is a request of code and length with no input. The bad answer is sent only after
    // such a request.
    if (::write(client, &greeting, 1) == 1 && ::read(client, request, sizeof request) == 8)
      [[maybe_unused]] auto n = ::write(client, answer, sizeof answer);
    ::close(client);
  });
  dm2::Device device;
  ASSERT_EQ(device.open(path), Result::ok);
  std::uint8_t out[4];
  std::uint32_t returned = 5;
  // The impossible length fails the request, resets `returned` to 0 and closes the Device.
  EXPECT_EQ(device.ioControl(1, nullptr, 0, out, sizeof out, &returned), Result::callFailed);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(device.isOpen());
  raw.join();
  ::close(listener);
}

// A never-opened Device fails every request, and opening a path where no socket exists gives
// openFailed.
TEST_F(Dm2Platform, UnopenedDeviceFailsEveryRequest) {
  dm2::Device device;
  std::uint8_t out[4];
  std::uint32_t returned = 0;
  EXPECT_EQ(device.ioControl(1, nullptr, 0, out, sizeof out, &returned), Result::callFailed);
  EXPECT_EQ(device.open(env.devices() + "/nothing.sock"), Result::openFailed);
}

}  // namespace
