// MIDI input start-up and polling.
#include "looper/engine/vtmidiin.h"

#include "looper/engine/vtcommon.h"

vtmidiin::vtmidiin(vtengine* e) : engine(e) { message_.reserve(16); }

vtmidiin::~vtmidiin() = default;

void vtmidiin::init() {
  try {
    input_ = midiin::createInput();
    const std::string reason = input_->unavailableReason();
    if (!reason.empty())
      vtlog("vtmidiin::init() no MIDI system on this host (%s): no input ports\n",
            reason.c_str());
    const unsigned count = input_->getPortCount();
    for (unsigned i = 0; i < count; ++i) portNames.push_back(input_->getPortName(i));
  } catch (const midiin::Error& e) {
    vtfatal("vtmidiin::init() ERROR %s", e.what());
  }
}

void vtmidiin::openPort(int index) {
  if (portNames.empty() || !input_) return;
  if (index < 0 || static_cast<size_t>(index) >= portNames.size()) {
    vtlog("vtmidiin::init() no MIDI input port %d (%zu listed): input not opened\n", index,
          portNames.size());
    // -1 is the dialog's "no port" and stays quiet; any other stored port that is gone
    // leaves the looper deaf to MIDI, which the user must hear of.
    if (index >= 0)
      vtmessage("The MIDI input port %d stored in 'vantor.ini' is not there (%zu ports are "
                "listed), so the looper runs without MIDI control; the keyboard still works.",
                index, portNames.size());
    return;
  }
  try {
    input_->openPort(static_cast<unsigned>(index));
  } catch (const midiin::Error& e) {
    vtlog("vtmidiin::init() could not open '%s': %s\n", portNames[index].c_str(), e.what());
    vtmessage("Could not open the MIDI input '%s': %s\n\nThe looper runs without MIDI "
              "control; the keyboard still works.",
              portNames[index].c_str(), e.what());
    return;
  }
  opened_ = true;
  vtlog("vtmidiin::init() opened '%s'", portNames[index].c_str());
  input_->ignoreTypes(true, true, true);
}

vtmidiin::Polled vtmidiin::poll() {
  if (!input_ || !opened_) return Polled::Nothing;
  if (!input_->getMessage(message_)) return Polled::Nothing;
  if (message_.size() == 3 && enabled) {
    if (message_[0] == 0x90) {
      handleNote(message_[1], message_[2]);
      return Polled::Note;
    }
    if (message_[0] == 0xB0) {
      handleController(message_[1], message_[2]);
      return Polled::Controller;
    }
  }
  return Polled::Dropped;
}

void vtmidiin::handleNote(int, int) {}

void vtmidiin::handleController(int, int) {}
