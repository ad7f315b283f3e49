// A MIDI input with ports and messages given by the test. This host has no MIDI
// sequencer, so the looper's port handling is exercised through this input instead.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "looper/platform/midiinput.h"

struct ScriptedMidi {
  std::mutex mutex;
  std::vector<std::string> ports;
  std::deque<std::vector<unsigned char>> queue;
  int opened = -1;
  bool ignoredAll = false;
  std::string failOnCreate;   // message of an error thrown when the input is made
  int failOnName = -1;        // the port whose name read throws

  void push(std::vector<unsigned char> m) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(m));
  }
  size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
  }
  // Makes midiin::createInput() give inputs over this script.
  void install();
  ~ScriptedMidi() { midiin::setFactory(nullptr); }
};

struct ScriptedInput : midiin::Input {
  explicit ScriptedInput(ScriptedMidi* s) : s_(s) {}
  unsigned getPortCount() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return static_cast<unsigned>(s_->ports.size());
  }
  std::string getPortName(unsigned i) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (static_cast<int>(i) == s_->failOnName) throw midiin::Error("name lookup failed");
    return s_->ports.at(i);
  }
  void openPort(unsigned i) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->opened = static_cast<int>(i);
  }
  void ignoreTypes(bool a, bool b, bool c) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->ignoredAll = a && b && c;
  }
  bool getMessage(std::vector<unsigned char>& m) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    m.clear();
    if (s_->queue.empty()) return false;
    m = s_->queue.front();
    s_->queue.pop_front();
    return true;
  }
  ScriptedMidi* s_;
};

inline void ScriptedMidi::install() {
  midiin::setFactory([this]() -> std::unique_ptr<midiin::Input> {
    if (!failOnCreate.empty()) throw midiin::Error(failOnCreate);
    return std::make_unique<ScriptedInput>(this);
  });
}
