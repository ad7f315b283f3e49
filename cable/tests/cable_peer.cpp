// A process that uses the cable through the MIDI client functions, for the tests. It
// reads commands from standard input, one per line, and prints what happens:
//
//   in P | out P             open input / output device P        -> "in 0" / "out 0" (result)
//   start | stop | reset | close-in | close-out                  -> "<command> <result>"
//   buffers N SIZE           add N buffers of SIZE bytes, each named by a letter from A
//   send HEX                 one short message                    -> "send <result>"
//   burst N HEX [STEP]       N short messages, the second byte rising by STEP each time
//                            -> "burst <sent ok> <first failing result or 0>"
//   long HEX-BYTES           a long buffer with these bytes        -> "long <result>"
//   sysex N                  system exclusive of N bytes: F0, bytes i % 128, F7
//   paced N HEX MS           N short messages, one every MS milliseconds
//                            -> "paced <sent ok> <first failing result or 0>"
//   hold MS                  the next short message's callback takes MS ms more, then
//                            says "held-done"
//   close-on-data MS         the next short message's callback closes the input itself
//                            ("closed-in-callback <result>"), takes MS ms more, then says
//                            "callback-done"
//   churn                    opens and closes input 0 and output 0 without end
//   echo                     from now on every short message received is sent back out
//   quit
// Events: "data <8 hex digits> <ms>", "longdata <buffer letter> <bytes> <ms> <hash>",
// "done" (MOM_DONE), "open-in", "close-in", "open-out", "close-out".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/mmsystem.h"

namespace {

std::mutex g_print;
HMIDIIN g_in = nullptr;
std::atomic<HMIDIOUT> g_out{nullptr};
std::atomic<bool> g_echo{false};
std::atomic<unsigned> g_holdMs{0};
std::atomic<unsigned> g_closeOnDataMs{0};
std::atomic<bool> g_closeOnData{false};
std::vector<std::unique_ptr<MIDIHDR>> g_headers;
std::vector<std::vector<char>> g_buffers;

void say(const std::string& line) {
  std::lock_guard lock(g_print);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The results of a run of sends: how many succeeded and the first failure.
struct SendTally {
  unsigned ok = 0;
  MMRESULT failed = 0;
  void add(MMRESULT r) {
    if (r == MMSYSERR_NOERROR)
      ++ok;
    else if (!failed)
      failed = r;
  }
  std::string text() const { return std::to_string(ok) + " " + std::to_string(failed); }
};

// FNV-1a over the bytes, so that a test can check a whole buffer's content.
unsigned hashOf(const char* data, unsigned n) {
  unsigned h = 2166136261u;
  for (unsigned i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 16777619u;
  return h;
}

void CALLBACK inputCallback(HMIDI device, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR p2) {
  char line[128];
  switch (msg) {
    case MIM_DATA:
      if (g_echo && g_out) midiOutShortMsg(g_out, static_cast<DWORD>(p1));
      std::snprintf(line, sizeof(line), "data %08x %u", static_cast<unsigned>(p1), static_cast<unsigned>(p2));
      say(line);
      if (unsigned ms = g_holdMs.exchange(0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        say("held-done");
      }
      if (g_closeOnData.exchange(false)) {
        say("closed-in-callback " + std::to_string(midiInClose(reinterpret_cast<HMIDIIN>(device))));
        std::this_thread::sleep_for(std::chrono::milliseconds(g_closeOnDataMs.load()));
        say("callback-done");
      }
      break;
    case MIM_LONGDATA: {
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      std::snprintf(line, sizeof(line), "longdata %c %u %u %08x", static_cast<char>(hdr->dwUser),
                    hdr->dwBytesRecorded, static_cast<unsigned>(p2), hashOf(hdr->lpData, hdr->dwBytesRecorded));
      say(line);
      break;
    }
    case MIM_OPEN:
      say("open-in");
      break;
    case MIM_CLOSE:
      say("close-in");
      break;
  }
}

void CALLBACK outputCallback(HMIDI, UINT msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (msg == MOM_DONE) say("done");
  if (msg == MOM_OPEN) say("open-out");
  if (msg == MOM_CLOSE) say("close-out");
}

MMRESULT sendLong(std::vector<char> bytes) {
  MIDIHDR hdr{};
  hdr.lpData = bytes.data();
  hdr.dwBufferLength = static_cast<DWORD>(bytes.size());
  MMRESULT r = midiOutPrepareHeader(g_out, &hdr, sizeof(hdr));
  if (r == MMSYSERR_NOERROR) r = midiOutLongMsg(g_out, &hdr, sizeof(hdr));
  midiOutUnprepareHeader(g_out, &hdr, sizeof(hdr));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("usage: cable_peer   (commands on standard input; see the source's head comment)");
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "in") {
      UINT dev = 0;
      in >> dev;
      MMRESULT r = midiInOpen(&g_in, dev, reinterpret_cast<DWORD_PTR>(inputCallback), 0, CALLBACK_FUNCTION);
      say("in " + std::to_string(r));
    } else if (cmd == "out") {
      UINT dev = 0;
      in >> dev;
      HMIDIOUT h = nullptr;
      MMRESULT r = midiOutOpen(&h, dev, reinterpret_cast<DWORD_PTR>(outputCallback), 0, CALLBACK_FUNCTION);
      g_out = h;
      say("out " + std::to_string(r));
    } else if (cmd == "start") {
      say("start " + std::to_string(midiInStart(g_in)));
    } else if (cmd == "stop") {
      say("stop " + std::to_string(midiInStop(g_in)));
    } else if (cmd == "reset") {
      say("reset " + std::to_string(midiInReset(g_in)));
    } else if (cmd == "close-in") {
      MMRESULT r = midiInClose(g_in);
      if (r == MMSYSERR_NOERROR) g_in = nullptr;
      say("close-in " + std::to_string(r));
    } else if (cmd == "close-out") {
      MMRESULT r = midiOutClose(g_out);
      if (r == MMSYSERR_NOERROR) g_out = nullptr;
      say("close-out " + std::to_string(r));
    } else if (cmd == "buffers") {
      unsigned n = 0, size = 0;
      in >> n >> size;
      MMRESULT r = MMSYSERR_NOERROR;
      for (unsigned k = 0; k < n && r == MMSYSERR_NOERROR; ++k) {
        g_buffers.emplace_back(size);
        auto hdr = std::make_unique<MIDIHDR>();
        hdr->lpData = g_buffers.back().data();
        hdr->dwBufferLength = size;
        hdr->dwUser = static_cast<DWORD_PTR>('A' + g_headers.size());
        r = midiInPrepareHeader(g_in, hdr.get(), sizeof(MIDIHDR));
        if (r == MMSYSERR_NOERROR) r = midiInAddBuffer(g_in, hdr.get(), sizeof(MIDIHDR));
        g_headers.push_back(std::move(hdr));
      }
      say("buffers " + std::to_string(r));
    } else if (cmd == "send") {
      std::string hex;
      in >> hex;
      say("send " + std::to_string(midiOutShortMsg(g_out, static_cast<DWORD>(std::stoul(hex, nullptr, 16)))));
    } else if (cmd == "burst") {
      unsigned n = 0, step = 0;
      std::string hex;
      in >> n >> hex >> step;
      DWORD base = static_cast<DWORD>(std::stoul(hex, nullptr, 16));
      SendTally tally;
      for (unsigned k = 0; k < n; ++k)
        tally.add(midiOutShortMsg(g_out, (base & 0xFF00FF) | ((((base >> 8) & 0x7F) + k * step) & 0x7F) << 8));
      say("burst " + tally.text());
    } else if (cmd == "long") {
      std::vector<char> bytes;
      std::string hex;
      while (in >> hex) bytes.push_back(static_cast<char>(std::stoul(hex, nullptr, 16)));
      say("long " + std::to_string(sendLong(bytes)));
    } else if (cmd == "sysex") {
      unsigned n = 0;
      in >> n;
      std::vector<char> bytes(n);
      for (unsigned i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 128);
      bytes[0] = static_cast<char>(0xF0);
      bytes[n - 1] = static_cast<char>(0xF7);
      say("sysex " + std::to_string(sendLong(bytes)));
    } else if (cmd == "paced") {
      unsigned n = 0, ms = 0;
      std::string hex;
      in >> n >> hex >> ms;
      const DWORD msg = static_cast<DWORD>(std::stoul(hex, nullptr, 16));
      SendTally tally;
      auto next = std::chrono::steady_clock::now();
      for (unsigned k = 0; k < n; ++k) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(ms);
        tally.add(midiOutShortMsg(g_out, msg));
      }
      say("paced " + tally.text());
    } else if (cmd == "hold") {
      unsigned ms = 0;
      in >> ms;
      g_holdMs = ms;
      say("hold on");
    } else if (cmd == "close-on-data") {
      unsigned ms = 0;
      in >> ms;
      g_closeOnDataMs = ms;
      g_closeOnData = true;
      g_in = nullptr;  // the callback closes it
      say("close-on-data on");
    } else if (cmd == "churn") {
      say("churning");
      for (;;) {
        HMIDIIN i = nullptr;
        HMIDIOUT o = nullptr;
        if (midiInOpen(&i, 0, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR) midiInClose(i);
        if (midiOutOpen(&o, 0, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR) midiOutClose(o);
      }
    } else if (cmd == "echo") {
      g_echo = true;
      say("echo on");
    } else if (cmd == "quit") {
      break;
    }
  }
  if (g_in) {
    midiInReset(g_in);
    midiInClose(g_in);
  }
  if (g_out) midiOutClose(g_out);
  return 0;
}
