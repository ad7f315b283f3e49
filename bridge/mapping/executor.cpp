#include "bridge/mapping/executor.h"

#include <cmath>
#include <cstdlib>

namespace korvex {

namespace {

int clamp7(int v) { return v < 0 ? 0 : (v > 127 ? 127 : v); }

// The offset form of an incremental controller: 64 plus or minus the step.
int offsetValue(int step, bool up) { return clamp7(up ? 64 + step : 64 - step); }

}  // namespace

int Executor::midiChannel(int vchannel) const {
  const vchannel_t& t = mapping_.vchannel;
  if (vchannel < 0 || vchannel >= t.nchannels || vchannel >= kMaxVChannels) vchannel = 0;
  return t.ch[vchannel].cto & 0x0F;
}

// ---------------------------------------------------------------------------
// Events

void Executor::executeEvent(button_t& event, bool pressed) {
  button_t* ev = &event;
  // A multi-event chooses the entry (or entries) to run; a chosen entry may itself be
  // a multi-event, so this descends until a single event is left.
  while (ev->type == kind_t::multi) {
    auto& list = ev->multi;
    const int n = static_cast<int>(list.size());
    switch (ev->multimode) {
      case multimode_t::all:
        for (int i = 0; i < n; ++i) executeEvent(list[i].button, pressed);
        return;
      case multimode_t::cycle:
        if (n == 0) return;
        // The press advances; its release reaches the same entry.
        if (ev->cycle_pos < 0 || ev->cycle_pos >= n) ev->cycle_pos = 0;
        if (pressed && ++ev->cycle_pos >= n) ev->cycle_pos = 0;
        ev = &list[ev->cycle_pos].button;
        break;
      case multimode_t::one: {
        bool ran = false;
        for (int i = 0; i < n; ++i) {
          if (list[i].state == kEntryInactive) continue;
          executeEvent(list[i].button, pressed);
          ran = true;
        }
        if (ran) return;
        if (n < 2) return;
        list[0].state = kEntryLatched;
        ev = &list[0].button;
        break;
      }
      default:
        return;
    }
  }
  sendSingleEvent(*ev, pressed);
}

void Executor::sendSingleEvent(button_t& ev, bool pressed) {
  const int ch = midiChannel(ev.vchannel);
  switch (ev.mode) {
    case evmode_t::ctrl:
      midi_.sendController(ev.controller, pressed ? ev.onvalue : ev.offvalue, ch);
      return;
    case evmode_t::key:
      if (pressed)
        midi_.sendNoteOn(ev.key, 127, ch);
      else if (noteoff_)
        midi_.sendNoteOff(ev.key, 0, ch);
      else
        midi_.sendNoteOn(ev.key, 0, ch);
      return;
    case evmode_t::prg:
      if (pressed) midi_.sendProgram(ev.program, ch);
      return;
    case evmode_t::midimsg:
      if (!pressed) return;
      switch (ev.midimsg) {
        case rtmsg_t::start:
          // Sent before the flag is set: the clock's first tick follows the Start.
          midi_.sendRealtime(0xFA);
          clockrunning_.store(1, std::memory_order_relaxed);
          return;
        case rtmsg_t::stop:
          // The clock's thread sends a tick only while the flag is set, checked under
          // the output's lock: cleared first, no tick can follow the Stop.
          clockrunning_.store(0, std::memory_order_relaxed);
          midi_.sendRealtime(0xFC);
          return;
        case rtmsg_t::cont:
          midi_.sendRealtime(0xFB);
          clockrunning_.store(1, std::memory_order_relaxed);
          return;
      }
      return;
    case evmode_t::vchannel:
      if (pressed) {
        vchannel_t& t = mapping_.vchannel;
        int from = ev.vcfrom;
        if (from < 0 || from >= t.nchannels || from >= kMaxVChannels) from = 0;
        t.ch[from].cto = ev.cto & 0x0F;
      }
      return;
    case evmode_t::event:
      redefine(ev, pressed ? kEntryHeld : kEntryLatched);
      return;
  }
}

// A redefining button makes its entry active while held and drops every latched
// entry; on release the entry stays latched unless another redefining button of the
// same target is still held.
void Executor::redefine(button_t& ev, int s) {
  auto apply = [&](auto& list) {
    const int n = static_cast<int>(list.size());
    for (int i = 0; i < n; ++i) {
      if (list[i].state == kEntryLatched) list[i].state = kEntryInactive;
      if (s == kEntryLatched && i != ev.target_index && list[i].state == kEntryHeld) s = kEntryInactive;
    }
    if (ev.target_index >= 0 && ev.target_index < n) list[ev.target_index].state = s;
  };
  if (ev.target_event)
    apply(ev.target_event->multi);
  else if (ev.target_param)
    apply(ev.target_param->multi);
}

// ---------------------------------------------------------------------------
// Parameters

void Executor::executeParameter(parameter_t& p, float x) {
  if (p.type == kind_t::multi) {
    bool ran = false;
    for (auto& e : p.multi) {
      if (e.state == kEntryInactive) continue;
      executeParameter(e.parameter, x);
      ran = true;
    }
    if (!ran && p.multi.size() >= 2) {
      p.multi[0].state = kEntryLatched;
      executeParameter(p.multi[0].parameter, x);
    }
    return;
  }
  const int ch = midiChannel(p.vchannel);
  if (p.mode == parmode_t::bend) {
    int v = static_cast<int>((x + 1.0f) * 8191.5f);
    midi_.sendPitchBend(v < 0 ? 0 : (v > 16383 ? 16383 : v), ch);
    return;
  }
  if (p.inc) {
    int step = static_cast<int>(std::fabs(x) * 64.0f);
    if (step == 0) return;
    midi_.sendController(p.controller, offsetValue(step, x > 0.0f), ch);
    return;
  }
  float range = static_cast<float>(p.maxvalue - p.minvalue);
  // The whole travel spans the range; from the centre, only the positive half does.
  float along = p.mode == parmode_t::half ? (x > 0.0f ? x : 0.0f) : (x + 1.0f) * 0.5f;
  int v = static_cast<int>(range * along + static_cast<float>(p.minvalue));
  midi_.sendController(p.controller, clamp7(v), ch);
}

// ---------------------------------------------------------------------------
// Rings

void applyRingRange(scratchmode_t mode, int& position, int& direction) {
  const int range = Executor::kRingRange;
  switch (mode) {
    case scratchmode_t::overflow:
      position = ((position % (range + 1)) + (range + 1)) % (range + 1);
      return;
    case scratchmode_t::reflect:
      if (position < 0) {
        position = -position;
        direction = -direction;
      } else if (position > range) {
        position = 2 * range - position;
        direction = -direction;
      }
      return;
    case scratchmode_t::limit:
    default:  // a mode number outside the table keeps the position in range too
      position = position < 0 ? 0 : (position > range ? range : position);
      return;
  }
}

int Executor::executeRing(parameter_t& p, int d, const scratch_t& scratch) {
  if (p.type != kind_t::multi) return ringSingle(p, d, scratch);
  int result = kNoPosition;
  bool ran = false;
  for (auto& e : p.multi) {
    if (e.state == kEntryInactive) continue;
    result = executeRing(e.parameter, d, scratch);
    ran = true;
  }
  if (!ran && p.multi.size() >= 2) {
    p.multi[0].state = kEntryLatched;
    result = executeRing(p.multi[0].parameter, d, scratch);
  }
  return result;
}

int Executor::ringSingle(parameter_t& p, int d, const scratch_t& scratch) {
  const int range = kRingRange;
  const int ch = midiChannel(p.vchannel);
  if (scratch.mode != scratchmode_t::reflect) p.direction = 1;

  if (p.mode == parmode_t::bend) {
    p.position += p.direction * d;
    applyRingRange(scratch.mode, p.position, p.direction);
    int pos = std::abs(p.position);
    midi_.sendPitchBend(pos * 16383 / range, ch);
    return pos;
  }

  if (p.inc) {
    // Offset form: the step is half the motion; the position only runs the lights.
    int step = static_cast<int>(std::fabs(static_cast<float>(d) * 0.5f));
    if (step == 0) return -p.position;
    p.position = (((p.position + d) % range) + range) % range;
    midi_.sendController(p.controller, offsetValue(step, d > 0), ch);
    return -p.position;
  }

  // Absolute form: the position starts from what was last sent on this channel and
  // controller, so another control sending the same controller moves it too. The
  // re-derived position is rounded, not truncated: the level went through single
  // precision, and truncating lost a unit at some positions on every pass, so a ring
  // at rest crept down and sent new values by itself. With no range (minimum equals
  // maximum) the position starts from 0.
  float span = static_cast<float>(p.maxvalue - p.minvalue);
  int k = 0;
  if (span != 0.0f) {
    float c = midi_.lastControllerLevel(p.controller, ch) * 127.0f;
    k = static_cast<int>(std::lround((c - static_cast<float>(p.minvalue)) * -3000.0f / span));
  }
  p.position = p.direction * d - k;
  applyRingRange(scratch.mode, p.position, p.direction);
  int pos = std::abs(p.position);
  float f = (static_cast<float>(pos) * (1.0f / 3000.0f) * span + static_cast<float>(p.minvalue)) * (1.0f / 127.0f);
  midi_.sendControllerLevel(p.controller, f, ch);
  return pos;
}

}  // namespace korvex
