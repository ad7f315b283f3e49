// rigcheck_side: one end of the rig's MIDI road, run as a process of its own and driven
// line by line on standard input; what it sees goes to standard output, one line each.
//
//   rigcheck_side bridge NAME   the bridge's MIDI port object opens output NAME;
//                               commands: note N V, cc C V, clock MS, quit
//   rigcheck_side looper DIR    the looper's MIDI input, started as the looper starts
//                               it: settings from DIR/vantor.ini, the port by the index
//                               stored there; polls like the MIDI thread;
//                               commands: hold, go (stop and resume polling), quit
//   rigcheck_side reader INDEX  a plain client-function reader of input INDEX
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/midi/midiport.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtmidiin.h"
#include "looper/engine/vtsettings.h"
#include "looper/screen/inifile.h"
#include "platform/midi/mmsystem.h"

namespace {

std::mutex outputLock;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(outputLock);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stdout, fmt, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The next command line, waiting at most `timeoutMs`; "" when none came in time,
// "quit" at the end of the input.
std::string nextCommand(int timeoutMs) {
  static std::string pending;
  for (;;) {
    if (auto pos = pending.find('\n'); pos != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      return line;
    }
    pollfd fd{0, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return "";
    char chunk[256];
    ssize_t n = ::read(0, chunk, sizeof(chunk));
    if (n <= 0) return "quit";
    pending.append(chunk, static_cast<size_t>(n));
  }
}

int runBridge(const char* name) {
  korvex::MidiPort port;
  port.open(name, "");
  say("open %d %s", port.outputDeviceIndex(), port.outputName());
  for (;;) {
    const std::string line = nextCommand(-1);
    int a = 0, b = 0;
    if (line == "quit") return 0;
    if (std::sscanf(line.c_str(), "note %d %d", &a, &b) == 2) {
      say("sent %d", port.sendNoteOn(a, b, -1) ? 1 : 0);
    } else if (std::sscanf(line.c_str(), "cc %d %d", &a, &b) == 2) {
      say("sent %d", port.sendController(a, b, -1) ? 1 : 0);
    } else if (std::sscanf(line.c_str(), "clock %d", &a) == 1) {
      // The processing loop: one clock step per millisecond, running at tempo 120.
      korvex::SystemTime& time = korvex::SystemTime::instance();
      korvex::MidiClock clock(port, time);
      const long long end = time.nowMs() + a;
      int ticks = 0;
      while (time.nowMs() < end) {
        ticks += clock.step(true, 120.0f);
        time.sleepMs(1);
      }
      say("ticks %d", ticks);
    } else {
      say("unknown %s", line.c_str());
    }
  }
}

// The looper's input with its handlers recording what reaches them.
class RecordingInput : public vtmidiin {
 public:
  using vtmidiin::vtmidiin;
  std::string handled;  // what the handlers got during the current poll
  int calls = 0;

 protected:
  void handleNote(int note, int velocity) override { record(0x90, note, velocity); }
  void handleController(int controller, int value) override { record(0xB0, controller, value); }

 private:
  void record(int status, int a, int b) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02X %02X %02X", status, a, b);
    handled = text;
    ++calls;
  }
};

int runLooper(const char* dir) {
  if (::chdir(dir) != 0) {
    say("error cannot enter %s", dir);
    return 1;
  }
  // The engine's start-up steps for the MIDI input: settings, input, port by index.
  vtengine engine;
  engine.ini = std::make_unique<CIniFile>("");
  engine.settings = std::make_unique<vtsettings>(&engine);
  engine.settings->load();
  auto input = std::make_unique<RecordingInput>(&engine);
  RecordingInput& in = *input;
  in.init();
  in.openPort(engine.settings->midiInDevice);
  in.enabled = 1;
  engine.midiin = std::move(input);
  std::fflush(stdout);
  const int index = engine.settings->midiInDevice;
  const bool known = index >= 0 && static_cast<size_t>(index) < in.portNames.size();
  say("ready %d %d %s", in.isOpen() ? 1 : 0, index, known ? in.portNames[index].c_str() : "-");
  // The MIDI thread: one poll, then a pause (1 ms here, to keep the checks quick).
  // "hold" stops the polls (messages wait in the input's queue), "go" resumes them.
  bool holding = false;
  for (;;) {
    const std::string line = nextCommand(1);
    if (line == "quit") return 0;
    if (line == "hold" || line == "go") {
      holding = line == "hold";
      say("%s", holding ? "holding" : "going");
    }
    if (holding) continue;
    in.calls = 0;
    in.handled.clear();
    switch (in.poll()) {
      case vtmidiin::Polled::Nothing:
        break;
      case vtmidiin::Polled::Note:
        say("note %s calls %d", in.handled.c_str(), in.calls);
        break;
      case vtmidiin::Polled::Controller:
        say("controller %s calls %d", in.handled.c_str(), in.calls);
        break;
      case vtmidiin::Polled::Dropped:
        say("dropped calls %d", in.calls);
        break;
    }
  }
}

void CALLBACK readerCallback(HMIDIIN, UINT msg, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
  if (msg == MIM_DATA) say("got %08lX", static_cast<unsigned long>(param1 & 0xFFFFFFFFu));
}

int runReader(int index) {
  MIDIINCAPSA caps{};
  HMIDIIN in = nullptr;
  if (midiInGetDevCapsA(static_cast<UINT>(index), &caps, sizeof(caps)) != MMSYSERR_NOERROR ||
      midiInOpen(&in, static_cast<UINT>(index), reinterpret_cast<DWORD_PTR>(&readerCallback), 0,
                 CALLBACK_FUNCTION) != MMSYSERR_NOERROR ||
      midiInStart(in) != MMSYSERR_NOERROR) {
    say("error cannot read input %d", index);
    return 1;
  }
  say("reading %s", caps.szPname);
  while (nextCommand(-1) != "quit") {
  }
  midiInStop(in);
  midiInReset(in);
  midiInClose(in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc == 3 ? argv[1] : "";
  if (role == "bridge") return runBridge(argv[2]);
  if (role == "looper") return runLooper(argv[2]);
  if (role == "reader") return runReader(std::atoi(argv[2]));
  const bool help = argc == 2 && std::string(argv[1]) == "--help";
  std::fprintf(help ? stdout : stderr,
               "usage: rigcheck_side bridge NAME | looper DIR | reader INDEX\n"
               "One end of the rig's MIDI road, driven by commands on standard input\n"
               "(see tools/rigcheck/README.md).\n");
  return help ? 0 : 2;
}
