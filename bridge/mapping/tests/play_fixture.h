// Common ground for the tests that play a mapping: korvex's real MIDI port object on
// the loopback test drivers (its output recorded, its input fed by an injector), the
// flags the executor changes, a previous-state record and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "bridge/mapping/executor.h"
#include "bridge/mapping/pass.h"
#include "bridge/midi/tests/test_ports.h"

namespace playtest {

using bridgetest::msg;
using Messages = std::vector<DWORD>;

class DriverEnvironment : public testing::Environment {
 public:
  void SetUp() override { bridgetest::installTestDrivers({TEST_DRIVER_A, TEST_DRIVER_B, TEST_DRIVER_THRU}); }
};

inline korvex::button_t keyEvent(int key, int vchannel = 0) {
  korvex::button_t b;
  b.mode = korvex::evmode_t::key;
  b.key = key;
  b.vchannel = vchannel;
  return b;
}

inline korvex::button_t ctrlEvent(int controller, int on, int off) {
  korvex::button_t b;
  b.mode = korvex::evmode_t::ctrl;
  b.controller = controller;
  b.onvalue = on;
  b.offvalue = off;
  return b;
}

inline korvex::multievent_t entry(const char* name, const korvex::button_t& b) {
  korvex::multievent_t e;
  korvex::setName(e.name, name);
  e.button = b;
  return e;
}

inline korvex::button_t multiEvent(korvex::multimode_t mode, std::vector<korvex::multievent_t> entries) {
  korvex::button_t b;
  b.type = korvex::kind_t::multi;
  b.multimode = mode;
  b.multi = std::move(entries);
  return b;
}

// Entries "A", "B", "C" playing notes 60, 61, 62.
inline std::vector<korvex::multievent_t> abc() {
  return {entry("A", keyEvent(60)), entry("B", keyEvent(61)), entry("C", keyEvent(62))};
}

inline korvex::parameter_t ctrlParam(int controller, int minvalue = 0, int maxvalue = 127) {
  korvex::parameter_t p;
  p.controller = controller;
  p.minvalue = minvalue;
  p.maxvalue = maxvalue;
  return p;
}

// The port's output goes to "BRIDGE TEST PORT" (the later of the two names that differ
// only in case), recorded; its input is the thru port, fed by the injector.
struct Rig {
  bridgetest::Recorder out{bridgetest::kIndexB};
  bridgetest::Injector in{bridgetest::kIndexThru};
  korvex::MidiPort port;
  korvex::mapping_t m;
  std::atomic<int> clockrunning{0};
  bool noteoff = false;
  korvex::PrevState prev;
  korvex::msclock_t now = 5000;

  // With `defaults` the default mapping, otherwise an empty one with one virtual
  // channel on MIDI channel 0.
  explicit Rig(bool defaults = false) {
    port.open(bridgetest::kPortB, bridgetest::kPortThru);
    if (defaults) {
      korvex::resetMapping(m);
    } else {
      m.vchannel.nchannels = 1;
    }
    korvex::resolveMapping(m);
  }
  bool ready() const { return out.ok() && in.ok() && port.isOpen(); }

  korvex::Executor executor() { return korvex::Executor(port, m, clockrunning, noteoff); }

  // One mapping pass on `state` at the current clock; returns what it sent.
  Messages pass(const DM2State& state, std::uint32_t lights[2] = nullptr) {
    std::uint32_t own[2] = {0, 0};
    std::uint32_t* l = lights ? lights : own;
    l[0] = l[1] = 0;
    korvex::PassContext ctx{port, m, clockrunning, noteoff, now};
    korvex::mappingPass(ctx, prev, state, l);
    prev.firstpass = 0;
    return out.take();
  }
  // Passes every 2 ms for `ms` milliseconds on the same state; returns all they sent.
  Messages hold(const DM2State& state, int ms) {
    Messages all;
    for (int t = 0; t < ms; t += 2) {
      now += 2;
      for (DWORD d : pass(state)) all.push_back(d);
    }
    return all;
  }
};

}  // namespace playtest
