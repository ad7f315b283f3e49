#include "platform/jack/jackclient.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace rigjack {
namespace {

// Opening attempts for a client a running server refused (see refusedByRunningServer).
constexpr int kOpenAttempts = 4;

void quiet(const char*) {}

// JACK's error and information hooks are process-wide; they are set once, before the
// first client is opened.
void silenceJackOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
  });
}

jack_client_t* openOnce(const std::string& name, bool exactName, jack_status_t& status) {
  int options = JackNoStartServer;
  if (exactName) options |= JackUseExactName;
  status = jack_status_t{};
  return jack_client_open(name.c_str(), static_cast<jack_options_t>(options), &status);
}

}  // namespace

// What libjack answers (JACK 2): no server at all gives JackServerFailed alone. A
// server that is reached and refuses gives JackServerError: at the name check
// (JackServerError alone) for a name that is taken with JackUseExactName, or for a
// check the server did not answer in time; while it sets the client up (both bits)
// when the client missed the server's deadline for its first notifications.
bool refusedByRunningServer(jack_status_t status) {
  const int s = status;
  if (s & (JackVersionError | JackNameNotUnique | JackShmFailure)) return false;
  return (s & JackServerError) != 0;
}

std::string describeOpenFailure(jack_status_t status, const std::string& name) {
  const int s = status;
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", unsigned(s));
  if (s & JackVersionError) return "the JACK server speaks another protocol version than this program's JACK library";
  if (s & JackShmFailure) return "the JACK server's shared memory cannot be reached";
  if ((s & JackServerError) && (s & JackServerFailed))
    return "the JACK server refused to open client \"" + name + "\" (status " + code + ")";
  if (s & JackServerError)
    return "the JACK server refused the client name \"" + name + "\" (a client of that name runs, or the server "
           "did not answer in time)";
  if (s & JackServerFailed) return "no JACK server is running";
  return std::string("the JACK client \"") + name + "\" could not be opened (status " + code + ")";
}

jack_client_t* openClient(const std::string& name, bool exactName, std::string* why) {
  silenceJackOnce();
  jack_status_t status{};
  for (int attempt = 1;; ++attempt) {
    if (jack_client_t* c = openOnce(name, exactName, status)) return c;
    if (attempt == kOpenAttempts || !refusedByRunningServer(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (why) *why = describeOpenFailure(status, name);
  return nullptr;
}

bool awaitConnection(const jack_port_t* port, const std::string& other, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!jack_port_connected_to(port, other.c_str())) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool serverRunning() {
  jack_client_t* c = openClient(uniqueClientName("liveloop-rig-probe"), true);
  if (!c) return false;
  jack_client_close(c);
  return true;
}

std::string uniqueClientName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::string clientOf(const std::string& fullPortName) {
  auto colon = fullPortName.find(':');
  return colon == std::string::npos ? fullPortName : fullPortName.substr(0, colon);
}

}  // namespace rigjack
