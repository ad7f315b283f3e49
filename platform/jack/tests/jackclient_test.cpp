// Opening JACK clients: what each answer of libjack means to the rig, checked against
// the real library on a private dummy server and with no server at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/jack/jackclient.h"
#include "platform/jack/testing/jackserver.h"

namespace {

using rigjack::describeOpenFailure;
using rigjack::openClient;
using rigjack::refusedByRunningServer;

struct StatusCase {
  int status;
  bool tryAgain;
  const char* says;
};

TEST(JackOpenStatus, OnlyARefusalOfARunningServerIsTriedAgain) {
  const StatusCase cases[] = {
      {JackFailure | JackServerFailed, false, "no JACK server is running"},
      {JackFailure | JackServerError, true,
       "the JACK server refused the client name \"c\" (a client of that name runs, or the server did not answer in "
       "time)"},
      {JackFailure | JackServerFailed | JackServerError, true, "the JACK server refused to open client \"c\" (status 0x31)"},
      {JackFailure | JackInvalidOption | JackServerFailed | JackServerError, true,
       "the JACK server refused to open client \"c\" (status 0x33)"},
      {JackFailure | JackServerFailed | JackServerError | JackVersionError, false,
       "the JACK server speaks another protocol version than this program's JACK library"},
      {JackFailure | JackServerFailed | JackServerError | JackShmFailure, false,
       "the JACK server's shared memory cannot be reached"},
      {JackFailure | JackInitFailure, false, "the JACK client \"c\" could not be opened (status 0x101)"},
  };
  for (const StatusCase& c : cases) {
    const auto status = static_cast<jack_status_t>(c.status);
    EXPECT_EQ(c.tryAgain, refusedByRunningServer(status)) << std::hex << c.status;
    EXPECT_EQ(c.says, describeOpenFailure(status, "c")) << std::hex << c.status;
  }
}

TEST(JackOpen, WithoutAServerItSaysSoAndStartsNone) {
  const std::string name = "rigtest-none-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  std::string why;
  EXPECT_EQ(nullptr, openClient("nobody", false, &why));
  EXPECT_EQ("no JACK server is running", why);
  EXPECT_FALSE(rigjack::serverRunning());
}

// The statuses the classification above reads, as libjack really answers them: a name
// taken is refused at the name check (the server reached, but no client set up), a
// name that may change is changed.
TEST(JackOpen, ATakenExactNameIsRefusedAndAnotherNameIsGiven) {
  rigjack::testing::PrivateServer server;
  ASSERT_TRUE(server.ok()) << "jackd did not start";
  std::string why;
  jack_client_t* first = openClient("taken", true, &why);
  ASSERT_NE(nullptr, first) << why;

  jack_status_t status{};
  jack_client_t* again = jack_client_open("taken", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                                          &status);
  EXPECT_EQ(nullptr, again);
  EXPECT_EQ(JackFailure | JackServerError, int(status)) << std::hex << int(status);
  EXPECT_EQ(nullptr, openClient("taken", true, &why));
  EXPECT_EQ("the JACK server refused the client name \"taken\" (a client of that name runs, or the server did "
            "not answer in time)",
            why);

  jack_client_t* renamed = openClient("taken", false, &why);
  ASSERT_NE(nullptr, renamed) << why;
  EXPECT_NE(std::string("taken"), jack_get_client_name(renamed));
  jack_client_close(renamed);
  jack_client_close(first);
}

// A test killed outright (as a time limit kills it) takes its private server with it:
// the server is not left running, holding its place in JACK's registry of servers.
TEST(JackTestServer, EndsWithTheTestThatStartedIt) {
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(pipeFds[0]);
    rigjack::testing::PrivateServer server;
    const std::string said = server.ok() ? server.name() + "\n" : "\n";
    if (::write(pipeFds[1], said.data(), said.size()) < 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string name;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') name += c;
  ::close(pipeFds[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_FALSE(name.empty()) << "jackd did not start";

  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  bool gone = false;
  const auto until = std::chrono::steady_clock::now() + rigjack::testing::kPatience;
  while (!gone && std::chrono::steady_clock::now() < until) {
    gone = !rigjack::serverRunning();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the server " << name << " outlived the test that started it";
}

}  // namespace
