// Test fixtures over the real MIDI services: installs the bridge's test drivers into
// a private registry before the first use of MIDI in the process, and gives tests a
// recorder (an input that collects what arrives) and an injector (an output to send
// into a port).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi/mmsystem.h"
#include "platform/registry/registry.h"

namespace bridgetest {

// Device names of the test drivers, in driver-list (= device index) order.
inline constexpr const char* kPortA = "Bridge Test Port";
inline constexpr const char* kPortB = "BRIDGE TEST PORT";  // differs from A in case only
inline constexpr const char* kPortThru = "Bridge Thru Port";
inline constexpr const char* kPortBusy = "Bridge Busy Port";
inline constexpr int kIndexA = 0, kIndexB = 1, kIndexThru = 2, kIndexBusy = 3;

// Points the registry at a fresh folder and lists the drivers there. Must run before
// anything in the process touches MIDI.
inline void installTestDrivers(const std::vector<std::string>& libraries) {
  // Removed at exit; made before the MIDI services start, so it outlives them.
  struct Folder {
    std::string path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "korvex-test-XXXXXX").string();
      path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  const std::string& dir = folder.path;
  ::setenv("RIG_REGISTRY_DIR", dir.c_str(), 1);
  ::setenv("RIG_RUNTIME_DIR", dir.c_str(), 1);
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const char* values[] = {"midi", "midi1", "midi2", "midi3", "midi4"};
  for (size_t i = 0; i < libraries.size() && i < 5; ++i)
    RegSetValueExA(key, values[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(libraries[i].c_str()),
                   static_cast<DWORD>(libraries[i].size() + 1));
  RegCloseKey(key);
}

// An input of the system opened by index that keeps every short message it gets.
class Recorder {
 public:
  explicit Recorder(int index) {
    ok_ = midiInOpen(&in_, static_cast<UINT>(index), reinterpret_cast<DWORD_PTR>(&Recorder::callback),
                     reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) == MMSYSERR_NOERROR &&
          midiInStart(in_) == MMSYSERR_NOERROR;
  }
  ~Recorder() {
    if (in_) {
      midiInStop(in_);
      midiInClose(in_);
    }
  }
  bool ok() const { return ok_; }
  std::vector<DWORD> take() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<DWORD> out;
    out.swap(got_);
    return out;
  }

 private:
  static void CALLBACK callback(HMIDIIN, UINT msg, DWORD_PTR self, DWORD_PTR p1, DWORD_PTR) {
    if (msg != MIM_DATA) return;
    auto* r = reinterpret_cast<Recorder*>(self);
    std::lock_guard<std::mutex> g(r->lock_);
    r->got_.push_back(static_cast<DWORD>(p1));
  }
  HMIDIIN in_ = nullptr;
  bool ok_ = false;
  std::mutex lock_;
  std::vector<DWORD> got_;
};

// An output of the system opened by index, to play the part of another program.
class Injector {
 public:
  explicit Injector(int index) {
    ok_ = midiOutOpen(&out_, static_cast<UINT>(index), 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR;
  }
  ~Injector() {
    if (out_) midiOutClose(out_);
  }
  bool ok() const { return ok_; }
  bool send(DWORD message) { return midiOutShortMsg(out_, message) == MMSYSERR_NOERROR; }

 private:
  HMIDIOUT out_ = nullptr;
  bool ok_ = false;
};

inline DWORD msg(int status, int d1 = 0, int d2 = 0) {
  return static_cast<DWORD>(status) | static_cast<DWORD>(d1) << 8 | static_cast<DWORD>(d2) << 16;
}

}  // namespace bridgetest
