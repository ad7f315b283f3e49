#include "bridge/mapping/pass.h"

#include "bridge/mapping/executor.h"
#include "bridge/mapping/lights.h"

namespace korvex {

namespace {

// Motion factors of the ring sensitivities "verylow" ... "veryhigh".
constexpr float kSensitivity[5] = {0.25f, 0.5f, 1.0f, 2.0f, 4.0f};

// A held macro button stores after this long; a shorter press recalls.
constexpr std::int32_t kMacroStoreMs = 1000;
// After a store, the press time moves this far ahead, so neither the store repeats
// nor the release recalls.
constexpr msclock_t kMacroStoredOffset = 1'000'000;
// How long "showringquick" shows the ring position after a motion.
constexpr std::int32_t kRingQuickMs = 100;

class Pass {
 public:
  Pass(const PassContext& ctx, PrevState& prev, const DM2State& state, std::uint32_t* lights)
      : ctx_(ctx), m_(ctx.mapping), prev_(prev), s_(state), lights_(lights),
        ex_(ctx.midi, ctx.mapping, ctx.clockrunning, ctx.noteoff) {}

  void run() {
    midiInput();
    warps();
    playrec();
    joystick();
    crossfader();
    tracks();
    macros();
    midiLights();
    rings();
  }

 private:
  bool first() const { return prev_.firstpass != 0; }
  bool held(std::uint16_t mask) const { return (s_.buttons & mask) != 0; }
  bool trackBit(int t) const { return ((t < 8 ? s_.lefttrack : s_.righttrack) >> (t % 8)) & 1; }

  // Edge execution: run the event only when its state changed, or on the first pass.
  bool edge(button_t& ev, bool& stored, bool pressed) {
    if (pressed == stored && !first()) return false;
    stored = pressed;
    ex_.executeEvent(ev, pressed);
    return true;
  }
  // The same rule for an absolute control.
  void absolute(parameter_t& p, float& stored, float x) {
    if (x == stored && !first()) return;
    stored = x;
    ex_.executeParameter(p, x);
  }

  void midiInput();
  void warps();
  void playrec();
  void joystick();
  void crossfader();
  void tracks();
  void tracksAsButtons();
  void tracksMixed();
  void macros();
  void midiLights();
  void rings();

  const PassContext& ctx_;
  mapping_t& m_;
  PrevState& prev_;
  const DM2State& s_;
  std::uint32_t* lights_;
  Executor ex_;
};

// Incoming notes run the key mappings, incoming controllers the ctrl mappings; both
// are remembered for the MIDI-driven lights. A message that is neither ends the
// draining for this pass.
void Pass::midiInput() {
  MidiInRecord r;
  while (ctx_.midi.popInput(r)) {
    const int ch = r.channel & 0x0F;
    const int num = r.number & 0x7F;
    if (r.kind == MidiInRecord::Controller) {
      float x = (static_cast<float>(r.value) * (1.0f / 127.0f)) * 2.0f - 1.0f;
      for (auto& mm : m_.midiin.map)
        if (mm.mode == inmode_t::ctrl && mm.ctrl == num && (mm.ch == -1 || mm.ch == ch))
          ex_.executeParameter(mm.parameter, x);
      prev_.inctrl[ch][num] = r.value;
      prev_.inctrl[kAnyChannelRow][num] = r.value;
      continue;
    }
    const bool on = r.kind == MidiInRecord::NoteOn && r.value > 0;
    for (auto& mm : m_.midiin.map)
      if (mm.mode == inmode_t::key && mm.key == num && (mm.ch == -1 || mm.ch == ch)) ex_.executeEvent(mm.button, on);
    const int velocity = on ? r.value : 0;
    prev_.innote[ch][num] = velocity;
    prev_.innote[kAnyChannelRow][num] = velocity;
  }
}

void Pass::warps() {
  // Warp 3, 2, 1, in that order.
  const std::uint16_t masks[3] = {dm2button::warp1, dm2button::warp2, dm2button::warp3};
  for (int i = 2; i >= 0; --i) edge(m_.warp.button[i], prev_.warp[i], held(masks[i]));
}

void Pass::playrec() {
  playrec_t& pr = m_.playrec;
  if (pr.mode == playrecmode_t::button) {
    edge(pr.button[2], prev_.playrecbutton[2], held(dm2button::record));
    edge(pr.button[1], prev_.playrecbutton[1], held(dm2button::play));
    edge(pr.button[0], prev_.playrecbutton[0], held(dm2button::stop));
    return;
  }
  if (pr.mode != playrecmode_t::playrec) return;
  // The state machine acts only on a change of state, so holding repeats nothing.
  if (held(dm2button::stop)) {
    if (prev_.playstate) ex_.executeEvent(pr.play, false);
    if (prev_.recstate) ex_.executeEvent(pr.rec, false);
    prev_.playstate = prev_.recstate = false;
  } else if (held(dm2button::play)) {
    if (prev_.recstate) ex_.executeEvent(pr.rec, false);
    if (!prev_.playstate) ex_.executeEvent(pr.play, true);
    prev_.playstate = true;
    prev_.recstate = false;
  } else if (held(dm2button::record)) {
    if (prev_.playstate) ex_.executeEvent(pr.play, false);
    if (!prev_.recstate) ex_.executeEvent(pr.rec, true);
    prev_.recstate = true;
    prev_.playstate = false;
  }
}

void Pass::joystick() {
  absolute(m_.joy.axis[0], prev_.joyx, -s_.joyx);  // the X axis is inverted
  absolute(m_.joy.axis[1], prev_.joyy, s_.joyy);
}

void Pass::crossfader() {
  fader_t& f = m_.fader;
  const bool a = held(dm2button::a), b = held(dm2button::b);
  if (f.mode == fadermode_t::trafo) {
    // A and B punch the fader to its ends; both together hold it in the middle.
    float v = s_.crossfader;
    if (a && b)
      v = 0.0f;
    else if (a)
      v = -1.0f;
    else if (b)
      v = 1.0f;
    absolute(f.fader, prev_.crossfader, v);
  } else if (f.mode == fadermode_t::button) {
    edge(f.a, prev_.fadera, a);
    edge(f.b, prev_.faderb, b);
    absolute(f.fader, prev_.crossfader, s_.crossfader);
  }
}

void Pass::tracks() {
  if (m_.tracks.mode == trackmode_t::button)
    tracksAsButtons();
  else if (m_.tracks.mode == trackmode_t::mix)
    tracksMixed();
}

void Pass::tracksAsButtons() {
  track_t& tr = m_.tracks;
  for (int t = 0; t < 16; ++t) {
    const bool pressed = trackBit(t);
    if (edge(tr.track[t], prev_.trackoutput[t], pressed) && pressed) prev_.lasttrack[t / 8] = t;
    prev_.trackpressed[t] = pressed;
  }
  edge(tr.button[0], prev_.locksolo[0], held(dm2button::leftlock));
  edge(tr.button[1], prev_.locksolo[1], held(dm2button::rightlock));
  edge(tr.button[2], prev_.locksolo[2], held(dm2button::solo));

  for (int t = 0; t < 16; ++t) {
    const int side = t / 8;
    const lightmode_t mode = m_.lights[side].mode;
    if ((mode == lightmode_t::trackcurrent && trackBit(t)) ||
        (mode == lightmode_t::tracklast && prev_.lasttrack[side] == t))
      lights_[side] |= 1u << (t % 8);
  }
}

// The controller's own behaviour: holding a lock button while tapping a track toggles
// its latch (on the track's or the lock's release, whichever comes first); a latched
// track keeps sounding; Solo silences the latched tracks while held.
void Pass::tracksMixed() {
  track_t& tr = m_.tracks;
  const bool solo = held(dm2button::solo);
  const bool locknow[2] = {held(dm2button::leftlock), held(dm2button::rightlock)};
  for (int t = 15; t >= 0; --t) {
    const int side = t / 8;
    const bool pressed = trackBit(t);
    bool output = false;
    if (pressed) {
      output = true;
      if (prev_.lockheld[side] && !locknow[side]) prev_.tracklatch[t] = !prev_.tracklatch[t];
    } else if (prev_.trackpressed[t] && prev_.lockheld[side]) {
      prev_.tracklatch[t] = !prev_.tracklatch[t];
    }
    if (!solo && prev_.tracklatch[t]) output = true;
    edge(tr.track[t], prev_.trackoutput[t], output);
    prev_.trackpressed[t] = pressed;
    if (output && m_.lights[side].mode == lightmode_t::dm2) lights_[side] |= 1u << (t % 8);
  }
  prev_.lockheld[0] = locknow[0];
  prev_.lockheld[1] = locknow[1];
}

void Pass::macros() {
  macro_t& mc = m_.macro;
  const std::uint16_t masks[4] = {dm2button::macro1, dm2button::macro2, dm2button::macro3, dm2button::macro4};
  if (mc.mode == macromode_t::button) {
    for (int i = 3; i >= 0; --i) edge(mc.button[i], prev_.macropressed[i], held(masks[i]));
    return;
  }
  if (mc.mode != macromode_t::mix) return;
  // Track latch memory: a press held past a second stores the latches (the lights
  // flash for this pass), a shorter press recalls them.
  const msclock_t now = ctx_.now;
  for (int i = 0; i < 4; ++i) {
    const bool pressed = held(masks[i]);
    const bool was = prev_.macropressed[i];
    msclock_t& time = prev_.macrotime[i];
    if (pressed && !was) time = now;
    if (was && msSince(now, time) > kMacroStoreMs) {
      lights_[0] ^= 0xFF;
      lights_[1] ^= 0xFF;
      for (int t = 0; t < 16; ++t) mc.macro[i].track[t] = prev_.tracklatch[t];
      time = now + kMacroStoredOffset;
    }
    if (!pressed && was && msSince(now, time) > 0)
      for (int t = 0; t < 16; ++t) prev_.tracklatch[t] = mc.macro[i].track[t];
    prev_.macropressed[i] = pressed;
  }
}

void Pass::midiLights() {
  for (int side = 0; side < 2; ++side) {
    const lights_t& l = m_.lights[side];
    if (l.mode == lightmode_t::MIDIctrl)
      lights_[side] = controllerMeterLights(prev_.inctrl[lightsRow(l)][l.midictrl & 0x7F]);
    else if (l.mode == lightmode_t::MIDIButtons)
      lights_[side] = noteLights(l, prev_.innote);
  }
}

void Pass::rings() {
  const msclock_t now = ctx_.now;
  for (int r = 0; r < 2; ++r) {
    scratch_t& sc = m_.scratch[r];
    int d = s_.ring[r];
    if (!sc.invert) d = -d;
    d = d < -128 ? -128 : (d > 127 ? 127 : d);
    if (d != 0) {
      prev_.ringmotion[r] = now;
      prev_.ringmoved[r] = true;
    }
    const int sens = static_cast<int>(sc.sens);
    d = static_cast<int>(static_cast<float>(d) * (sens >= 0 && sens < 5 ? kSensitivity[sens] : 1.0f));

    const int result = ex_.executeRing(sc.scratch, d, sc);

    // The release event fires once, "rel_delay" ms after the ring stopped.
    if (d != 0) {
      sc.last_move = now;
    } else if (sc.enable_relevent && sc.last_move != -1 &&
               msSince(now, static_cast<msclock_t>(sc.last_move)) >= sc.rel_delay) {
      ex_.executeEvent(sc.relevent, true);
      sc.last_move = -1;
    }

    const lights_t& l = m_.lights[r];
    const bool quick = l.showringquick && prev_.ringmoved[r] && msSince(now, prev_.ringmotion[r]) < kRingQuickMs;
    if ((l.mode == lightmode_t::ringpos || quick) && result != Executor::kNoPosition)
      lights_[r] = ringPositionLights(result, sc.invert);
  }
}

}  // namespace

void mappingPass(const PassContext& ctx, PrevState& prev, const DM2State& state, std::uint32_t lights[2]) {
  Pass(ctx, prev, state, lights).run();
}

}  // namespace korvex
