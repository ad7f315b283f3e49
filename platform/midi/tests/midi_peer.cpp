// A second process for the MIDI services tests. It uses only the client functions.
//   midi_peer receive NAME COUNT TIMEOUT_MS   open input NAME, start, print "ready",
//       then each message as "S %08X" (short) or "L <hex bytes>" (long) until COUNT
//       messages came (exit 0) or the time is up (exit 3)
//   midi_peer send NAME MESSAGE...   MESSAGE is a packed short message in hex
//       ("00403C90") or "L:" and the bytes of a long one ("L:F07D01F7")
//   midi_peer count    print "out N in M"
//   midi_peer idle     exit without touching MIDI
//   midi_peer hold NAME   open input (with a buffer added) and output NAME, start
//       the input and exit without closing them; prints any callback that comes
//       after that
//   midi_peer echo IN OUT   print "ready", then send every short message input IN
//       receives to output OUT, until a system reset (FF) arrives
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi/mmsystem.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_received = 0;
std::vector<std::string> g_lines;
HMIDIIN g_in = nullptr;

int findDevice(bool input, const char* name) {
  UINT n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
  for (UINT i = 0; i < n; ++i) {
    char pname[MAXPNAMELEN] = {};
    if (input) {
      MIDIINCAPSA caps;
      if (midiInGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) std::strcpy(pname, caps.szPname);
    } else {
      MIDIOUTCAPSA caps;
      if (midiOutGetDevCapsA(i, &caps, sizeof(caps)) == MMSYSERR_NOERROR) std::strcpy(pname, caps.szPname);
    }
    if (std::strcmp(pname, name) == 0) return static_cast<int>(i);
  }
  std::fprintf(stderr, "no device named %s\n", name);
  std::exit(2);
}

void CALLBACK onInput(HMIDI, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
  char line[64];
  if (msg == MIM_DATA) {
    std::snprintf(line, sizeof(line), "S %08X", static_cast<unsigned>(p1));
  } else if (msg == MIM_LONGDATA) {
    auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
    if (hdr->dwBytesRecorded == 0) return;  // handed back by a reset
    std::string text = "L ";
    for (DWORD i = 0; i < hdr->dwBytesRecorded; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned char>(hdr->lpData[i]));
      text += hex;
    }
    midiInAddBuffer(g_in, hdr, sizeof(MIDIHDR));
    std::lock_guard g(g_lock);
    g_lines.push_back(text);
    ++g_received;
    g_changed.notify_all();
    return;
  } else {
    return;
  }
  std::lock_guard g(g_lock);
  g_lines.push_back(line);
  ++g_received;
  g_changed.notify_all();
}

int receive(const char* name, int count, int timeoutMs) {
  int dev = findDevice(true, name);
  if (MMRESULT r = midiInOpen(&g_in, dev, reinterpret_cast<DWORD_PTR>(onInput), 0, CALLBACK_FUNCTION)) {
    std::fprintf(stderr, "midiInOpen: %u\n", r);
    return 2;
  }
  static char data[2][512];
  static MIDIHDR hdrs[2];
  for (int i = 0; i < 2; ++i) {
    hdrs[i] = MIDIHDR{};
    hdrs[i].lpData = data[i];
    hdrs[i].dwBufferLength = sizeof(data[i]);
    midiInPrepareHeader(g_in, &hdrs[i], sizeof(MIDIHDR));
    midiInAddBuffer(g_in, &hdrs[i], sizeof(MIDIHDR));
  }
  midiInStart(g_in);
  std::printf("ready\n");
  std::fflush(stdout);
  bool all;
  {
    std::unique_lock g(g_lock);
    all = g_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return g_received >= count; });
    for (const std::string& line : g_lines) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  midiInReset(g_in);
  for (auto& hdr : hdrs) midiInUnprepareHeader(g_in, &hdr, sizeof(MIDIHDR));
  midiInClose(g_in);
  return all ? 0 : 3;
}

int send(const char* name, int argc, char** argv) {
  int dev = findDevice(false, name);
  HMIDIOUT out = nullptr;
  if (MMRESULT r = midiOutOpen(&out, dev, 0, 0, CALLBACK_NULL)) {
    std::fprintf(stderr, "midiOutOpen: %u\n", r);
    return 2;
  }
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    MMRESULT r;
    if (std::strncmp(argv[i], "L:", 2) == 0) {
      std::vector<char> bytes;
      for (const char* p = argv[i] + 2; p[0] && p[1]; p += 2) bytes.push_back(static_cast<char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
      MIDIHDR hdr{};
      hdr.lpData = bytes.data();
      hdr.dwBufferLength = static_cast<DWORD>(bytes.size());
      midiOutPrepareHeader(out, &hdr, sizeof(hdr));
      r = midiOutLongMsg(out, &hdr, sizeof(hdr));
      midiOutUnprepareHeader(out, &hdr, sizeof(hdr));
    } else {
      r = midiOutShortMsg(out, static_cast<DWORD>(std::strtoul(argv[i], nullptr, 16)));
    }
    if (r != MMSYSERR_NOERROR) {
      std::fprintf(stderr, "send %s: %u\n", argv[i], r);
      status = 2;
    }
  }
  midiOutClose(out);
  std::printf("sent\n");
  return status;
}

// Callbacks of the clients "hold" leaves open: once it returns from main, none may
// come (the program's objects may be gone by then).
std::atomic<bool> g_holding{false};
void CALLBACK onLate(HMIDI, UINT msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (g_holding) std::printf("late callback %u\n", msg);
}

HMIDIOUT g_echoOut = nullptr;
std::atomic<bool> g_resetSeen{false};

void CALLBACK onEcho(HMIDI, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
  if (msg != MIM_DATA) return;
  if ((p1 & 0xFF) == 0xFF) {
    g_resetSeen = true;
    g_resetSeen.notify_all();
    return;
  }
  midiOutShortMsg(g_echoOut, static_cast<DWORD>(p1));
}

int echo(const char* from, const char* to) {
  if (midiOutOpen(&g_echoOut, findDevice(false, to), 0, 0, CALLBACK_NULL) ||
      midiInOpen(&g_in, findDevice(true, from), reinterpret_cast<DWORD_PTR>(onEcho), 0, CALLBACK_FUNCTION) ||
      midiInStart(g_in))
    return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  g_resetSeen.wait(false);
  midiInReset(g_in);
  midiInClose(g_in);
  midiOutClose(g_echoOut);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 5) return receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "send" && argc >= 3) return send(argv[2], argc - 3, argv + 3);
  if (mode == "count") {
    std::printf("out %u in %u\n", midiOutGetNumDevs(), midiInGetNumDevs());
    return 0;
  }
  if (mode == "idle") return 0;
  if (mode == "echo" && argc == 4) return echo(argv[2], argv[3]);
  if (mode == "hold" && argc == 3) {
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    static char data[64];
    static MIDIHDR hdr{};
    hdr.lpData = data;
    hdr.dwBufferLength = sizeof(data);
    if (midiInOpen(&in, findDevice(true, argv[2]), reinterpret_cast<DWORD_PTR>(onLate), 0, CALLBACK_FUNCTION) ||
        midiInPrepareHeader(in, &hdr, sizeof(hdr)) || midiInAddBuffer(in, &hdr, sizeof(hdr)) || midiInStart(in) ||
        midiOutOpen(&out, findDevice(false, argv[2]), reinterpret_cast<DWORD_PTR>(onLate), 0, CALLBACK_FUNCTION))
      return 2;
    g_holding = true;
    std::printf("holding\n");
    return 0;
  }
  std::fprintf(stderr, "usage: midi_peer receive|send|count|idle|hold|echo ...\n");
  return 1;
}
