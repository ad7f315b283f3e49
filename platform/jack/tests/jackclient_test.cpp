// Opening JACK clients: what each answer of libjack means to the rig, checked against
// the real library on a private dummy server and with no server at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace
