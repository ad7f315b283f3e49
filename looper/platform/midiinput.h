// The MIDI input port the looper reads: a small interface with the system's MIDI input
// behind it (the rig's MIDI services: the ports of the installed MIDI drivers, such as
// the virtual cable, then the host's own ports), so that the input can be routed
// elsewhere without touching the looper.
//
// Errors of the MIDI system arrive as midiin::Error with the system's message text.
// A host without any MIDI input (no driver port and no sequencer device, as on
// servers) is no error: the system input then has no ports and says why in
// unavailableReason().
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace midiin {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Input {
 public:
  virtual ~Input() = default;
  virtual unsigned getPortCount() = 0;
  virtual std::string getPortName(unsigned index) = 0;
  virtual void openPort(unsigned index) = 0;
  // Drop system exclusive, timing and active sensing messages when true (all three are
  // dropped until this says otherwise). The system input never delivers system
  // exclusive, whatever is asked: the looper reads only short messages.
  virtual void ignoreTypes(bool sysex, bool timing, bool sensing) = 0;
  // Takes the oldest waiting message into `message`; false (and `message` empty) when
  // none waits. Never blocks. Messages that came while kQueueSize were waiting are
  // dropped (and reported on the error output).
  virtual bool getMessage(std::vector<unsigned char>& message) = 0;
  // Why the input has no ports even though nothing failed; empty normally.
  virtual std::string unavailableReason() const { return {}; }
};

// Messages an input keeps before it drops new ones.
constexpr unsigned kQueueSize = 1024;

// The system's MIDI input (or what a factory set below makes instead).
std::unique_ptr<Input> createInput();

// Replaces what createInput makes (tests, other routings); null restores the system's.
using Factory = std::function<std::unique_ptr<Input>()>;
void setFactory(Factory factory);

// The system's MIDI input through the MIDI services, whatever factory is set.
std::unique_ptr<Input> createSystemInput();

}  // namespace midiin
