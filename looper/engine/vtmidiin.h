// vtmidiin: the looper's MIDI input. Lists the system's input ports, opens the one the
// settings name, and hands each polled message to the note or controller handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "looper/platform/midiinput.h"

class vtengine;

class vtmidiin {
 public:
  explicit vtmidiin(vtengine* engine);
  virtual ~vtmidiin();

  // Creates the input and appends every port name, in index order. A MIDI system error
  // ends the program (fatal box); a host without a MIDI system has no ports.
  void init();
  // Opens port `index` when there are ports; an index that names no port leaves the
  // input unopened.
  void openPort(int index);
  bool isOpen() const { return opened_; }

  // What one poll did with the message it took.
  enum class Polled { Nothing, Note, Controller, Dropped };
  // Takes at most one message and hands it on (engine command 1, the MIDI thread).
  Polled poll();

  // Acted on only when set: at the end of engine start.
  std::atomic<std::uint8_t> enabled{0};
  vtengine* engine;
  int lastValues[127] = {};
  int fxBank = 0;
  std::vector<std::string> portNames;

 protected:
  // The note and controller mappings act on the engine from here.
  virtual void handleNote(int note, int velocity);
  virtual void handleController(int controller, int value);

 private:
  std::unique_ptr<midiin::Input> input_;
  std::vector<unsigned char> message_;  // reused: polling allocates nothing
  bool opened_ = false;
};
