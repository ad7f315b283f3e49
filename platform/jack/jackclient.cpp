#include "platform/jack/jackclient.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace rigjack {
namespace {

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

}  // namespace

jack_client_t* openClient(const std::string& name, bool exactName) {
  silenceJackOnce();
  int options = JackNoStartServer;
  if (exactName) options |= JackUseExactName;
  jack_status_t status{};
  return jack_client_open(name.c_str(), static_cast<jack_options_t>(options), &status);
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
