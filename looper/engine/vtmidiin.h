// vtmidiin: the looper's MIDI input. Lists the system's input ports, opens the one the
// settings name, and hands each polled message to the note or controller handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "looper/platform/midiinput.h"

class vtengine;
class vtchannel;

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
  // Takes at most one message and hands it on. Messages whose data bytes are not 7-bit
  // values are dropped.
  Polled poll();
  // Engine command 1, every 5 ms on the MIDI thread: takes every message waiting, in
  // the order they came, and hands each on; answers how many it took. A controller
  // moves the bridge sends on every 2 ms pass, nine of them at once, so taking one
  // message per period would fall ever further behind (and overflow the input's
  // queue). At most one queue's worth is taken per call, so that a sender faster than
  // the handlers cannot keep the MIDI thread from ever looking at its quit flag.
  // `onTaken`, when given, sees each message taken (its bytes as they came).
  unsigned takeWaiting(const std::function<void(const std::vector<unsigned char>&)>& onTaken = {});
  // The message the last poll took (its bytes as they came).
  const std::vector<unsigned char>& lastMessage() const { return message_; }

  // Acted on only when set: at the end of engine start.
  std::atomic<std::uint8_t> enabled{0};
  vtengine* engine;
  // The last value per controller; only the jog wheels (12 and 13) use it. Written
  // and read by the MIDI thread alone.
  int lastValues[127] = {};
  int fxBank = 0;
  std::vector<std::string> portNames;
  // Messages taken from the input so far, whatever became of them: what a soak or a
  // user compares with what the sender sent. Counted by the MIDI thread, read by any.
  std::atomic<std::uint64_t> taken{0};

 protected:
  // The note and controller mappings act on the engine from here.
  virtual void handleNote(int note, int velocity);
  virtual void handleController(int controller, int value);

 private:
  // The jog wheel of deck d (controller 12 + d): bends, and with shift the speed.
  void jog(int d, int controller, int value);
  // Effect control `kind` with value v of deck d's plug-in `plugin`, when it has one.
  void effect(int d, const char* plugin, int kind, int value);
  // Delay amount: the right half, then the left half of the knob.
  void delayAmount(int d, int value);
  // The deck with index d, or null when the engine has no such deck.
  vtchannel* deck(int d) const;

  std::unique_ptr<midiin::Input> input_;
  std::vector<unsigned char> message_;  // reused: polling allocates nothing
  bool opened_ = false;
};
