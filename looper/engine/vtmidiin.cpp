// MIDI input: start-up, polling, and the note and controller handlers that play the
// engine (a pad release arrives as a note-on with velocity 0; note-offs are dropped).
#include "looper/engine/vtmidiin.h"

#include "looper/engine/vtchannel.h"
#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "looper/engine/vtfmod.h"
#include "looper/engine/vtplugin.h"
#include "looper/engine/vtsettings.h"

namespace {

// The pads and knobs of the controller, as the bridge's default mapping sends them (all
// on MIDI channel 1).
enum Note {
  kStopPad = 0,
  kPlayPad = 1,
  kTrackPad = 2,
  kDeckAPad = 38,
  kDeckBPad = 39,
  kFxPad0 = 40,
  kFxPad3 = 43,
  kDeckALoopPad0 = 60,
  kDeckALoopPad7 = 67,
  kDeckBLoopPad0 = 68,
  kDeckBLoopPad7 = 75,
  kShiftPad = 80,
};
enum Controller {
  kFilterA = 1,
  kFilterBoth = 2,
  kFilterB = 3,
  kDelayAmountA = 7,
  kDelayAmountBoth = 8,
  kDelayAmountB = 9,
  kDelayTimeBoth = 10,
  kJogA = 12,
  kJogB = 13,
};

// A deck's speed moves by this much per jog-wheel message while shift is held.
constexpr float kJogSpeedStep = (1.0f / 254.0f) / 1.5f;

}  // namespace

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
  taken.fetch_add(1, std::memory_order_relaxed);
  // A data byte with its top bit set is no MIDI data (a broken sender or a corrupted
  // stream); taken as it is it would reach the tables as a note or value above 127
  // and push the knobs beyond their ranges.
  if (message_.size() == 3 && enabled && message_[1] < 0x80 && message_[2] < 0x80) {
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

unsigned vtmidiin::takeWaiting(const std::function<void(const std::vector<unsigned char>&)>& onTaken) {
  unsigned count = 0;
  while (count < midiin::kQueueSize && poll() != Polled::Nothing) {
    ++count;
    if (onTaken) onTaken(message_);
  }
  return count;
}

vtchannel* vtmidiin::deck(int d) const {
  if (!engine || !engine->fmod || d < 0 || static_cast<size_t>(d) >= engine->fmod->decks.size())
    return nullptr;
  return engine->fmod->decks[d].get();
}

void vtmidiin::handleNote(int note, int velocity) {
  if (bankIndicator() != -1) {
    setBankIndicator(-1);
    requestRedraw(0);
  }
  if (!engine) return;
  const bool pressed = velocity > 0;
  vtchannel* selected = deck(engine->selected);

  switch (note) {
    case kStopPad:
      if (pressed) engine->selectedCommand(1);
      if (selected) selected->stopHeld = pressed;
      return;
    case kPlayPad:
      if (selected && selected->shift) {
        engine->selectedCommand(6);
        return;
      }
      // Play while playing restarts at the current loop point.
      if (pressed) {
        engine->selectedCommand(1);
        engine->selectedCommand(0);
      }
      if (selected) selected->playHeld = pressed;
      return;
    case kTrackPad:
      if (!pressed || !selected) return;
      if (selected->isPlaying()) {
        vtlog("CHANNEL IS PLAYING!!! WAKEY WAKEEEEEY :)");
        return;
      }
      engine->stepTrack(selected->shift ? -1 : 1);
      return;
    case kDeckAPad:
    case kDeckBPad: {
      if (!pressed) return;
      const int d = note - kDeckAPad;
      engine->selected = d;
      vtchannel* chosen = deck(d);
      if (chosen && chosen->shift)
        chosen->toggleLoop();
      else if (engine->fmod)
        engine->fmod->cutFX();
      requestRedraw(0);
      return;
    }
    case kShiftPad:
      for (int d = 0; d < 2; ++d)
        if (vtchannel* ch = deck(d)) ch->shift = pressed;
      return;
    default:
      break;
  }

  if (note >= kFxPad0 && note <= kFxPad3) {
    if (!pressed) return;
    const int pad = note - kFxPad0;
    vtchannel* deckA = deck(0);
    if (deckA && deckA->shift) {
      fxBank = pad;
      setBankIndicator(pad);
    } else if (engine->fmod) {
      engine->fmod->playFX(fxBank * 4 + pad, engine->selected);
    }
  } else if (note >= kDeckALoopPad0 && note <= kDeckALoopPad7) {
    // Pressed or released alike; shift reaches loop points 8 to 15.
    vtchannel* deckA = deck(0);
    engine->setMarker(0, note - (deckA && deckA->shift ? 52 : 60));
  } else if (note >= kDeckBLoopPad0 && note <= kDeckBLoopPad7) {
    vtchannel* deckB = deck(1);
    engine->setMarker(1, note - (deckB && deckB->shift ? 60 : 68));
  }
}

void vtmidiin::handleController(int controller, int value) {
  if (!engine) return;
  const bool fx = engine->settings && engine->settings->usefx;
  switch (controller) {
    case kFilterA:
    case kFilterB:
      if (fx) effect(controller == kFilterA ? 0 : 1, kFilterPlugin, vtplugin::kSweep, value);
      break;
    case kFilterBoth:
      if (fx)
        for (int d = 0; d < 2; ++d) effect(d, kFilterPlugin, vtplugin::kSweep, value);
      break;
    case kDelayAmountA:
    case kDelayAmountB:
      if (fx) delayAmount(controller == kDelayAmountA ? 0 : 1, value);
      break;
    case kDelayAmountBoth:
      if (fx)
        for (int d = 0; d < 2; ++d) delayAmount(d, value);
      break;
    case kDelayTimeBoth:
      if (fx)
        for (int d = 0; d < 2; ++d) effect(d, kDelayPlugin, vtplugin::kSweep, value);
      break;
    case kJogA:
    case kJogB:
      jog(controller - kJogA, controller, value);
      break;
    default:
      break;
  }
}

void vtmidiin::jog(int d, int controller, int value) {
  vtchannel* ch = deck(d);
  // A stopped deck drops the message and keeps the last value it saw.
  if (!ch || !ch->isPlaying()) return;
  const int last = lastValues[controller];
  const bool held = ch->playHeld || ch->stopHeld;
  if (!held) {
    // Either bend is ignored while one runs.
    if (value > last || value == 127) ch->command(2);
    if (value < last || value == 0) ch->command(3);
    if (ch->shift) {
      if (value > last)
        ch->speed.fetch_add(kJogSpeedStep);
      else if (value < last)
        ch->speed.fetch_sub(kJogSpeedStep);
    }
  }
  lastValues[controller] = value;
}

void vtmidiin::effect(int d, const char* plugin, int kind, int value) {
  vtchannel* ch = deck(d);
  if (!ch) return;
  // The plug-in records are made before the worker threads start and never change
  // afterwards, so the MIDI thread reads them without the guard.
  for (auto& [file, record] : ch->plugins)
    if (record.name() == plugin) record.control(kind, value);
}

void vtmidiin::delayAmount(int d, int value) {
  effect(d, kDelayPlugin, vtplugin::kDelayRightHalf, value);
  effect(d, kDelayPlugin, vtplugin::kDelayLeftHalf, value);
}
