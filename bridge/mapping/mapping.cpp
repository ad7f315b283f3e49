/*
 * Resets, deep-copies, compares and resolves the mapping record. A copy is done member by member
 * and then re-points each redefinition target, pairing the two records' objects by walking both in
 * the same fixed order. Resolution clamps virtual channels and latches the first entry of every
 * multi list. It also binds each event's "eventname"/"eventtarget" to a multi-event or
 * multi-parameter that the lookup visitor finds. linkMapping chains comparison, copy and
 * resolution in that order.
 */
#include "bridge/mapping/mapping.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace korvex {

namespace {

// ---------------------------------------------------------------------------
// Walking the record

// Every event and parameter of the record, nested entries included, in one fixed
// order. Used to pair up the objects of two records of the same shape.
template <class P, class FB, class FP>
void walkParam(P& p, FB& fb, FP& fp) {
  // Pre-order, and it descends into every entry whatever the type. Pairing has to reach each
  // object both records hold, even entries a single-type object keeps but never uses.
  fp(p);
  for (auto& e : p.multi) walkParam(e.parameter, fb, fp);
}

template <class B, class FB, class FP>
void walkEvent(B& b, FB& fb, FP& fp) {
  fb(b);
  for (auto& e : b.multi) walkEvent(e.button, fb, fp);
}

template <class M, class FB, class FP>
void walkAll(M& m, FB fb, FP fp) {
  // Both lambdas capture fb and fp by reference, so every callback sees the same counters or
  // lists.
  auto ev = [&](auto& b) { walkEvent(b, fb, fp); };
  auto pa = [&](auto& p) { walkParam(p, fb, fp); };
  // Both records must be walked in this exact order. copyMapping pairs the k-th object of one walk
  // with the k-th of the other.
  for (auto& s : m.scratch) {
    pa(s.scratch);
    ev(s.relevent);
  }
  for (auto& b : m.warp.button) ev(b);
  ev(m.playrec.play);
  ev(m.playrec.rec);
  for (auto& b : m.playrec.button) ev(b);
  for (auto& p : m.joy.axis) pa(p);
  pa(m.fader.fader);
  ev(m.fader.a);
  ev(m.fader.b);
  for (auto& b : m.tracks.track) ev(b);
  for (auto& b : m.tracks.button) ev(b);
  for (auto& b : m.macro.button) ev(b);
  for (auto& mm : m.midiin.map) {
    ev(mm.button);
    pa(mm.parameter);
  }
}

// The events and parameters in use, in the multi-name lookup's order: the visit
// descends into the entries of every multi-event and multi-parameter.
struct LookupVisitor {
  // Subclasses decide what a visited event or parameter means. run fixes the order, and with it
  // which duplicate name wins in findMulti.
  virtual ~LookupVisitor() = default;
  virtual void event(button_t& b) = 0;
  virtual void param(parameter_t& p) = 0;

  void visitEvent(button_t& b) {
    event(b);
    // Only a multi-typed event is descended into, so entries left behind on a single event are not
    // found.
    if (b.type == kind_t::multi)
      for (auto& e : b.multi) visitEvent(e.button);
  }
  void visitParam(parameter_t& p) {
    param(p);
    if (p.type == kind_t::multi)
      for (auto& e : p.multi) visitParam(e.parameter);
  }
  // Parts not in use by their mode are skipped. Fader A/B are only seen in fader button mode, and
  // an incoming mapping contributes its parameter in ctrl mode or its event otherwise.
  void run(mapping_t& m) {
    visitParam(m.fader.fader);
    if (m.fader.mode == fadermode_t::button) {
      visitEvent(m.fader.a);
      visitEvent(m.fader.b);
    }
    visitParam(m.joy.axis[0]);
    visitParam(m.joy.axis[1]);
    visitParam(m.scratch[0].scratch);
    visitParam(m.scratch[1].scratch);
    for (auto& s : m.scratch)
      if (s.enable_relevent) visitEvent(s.relevent);
    if (m.macro.mode == macromode_t::button)
      for (auto& b : m.macro.button) visitEvent(b);
    if (m.playrec.mode == playrecmode_t::button) {
      for (auto& b : m.playrec.button) visitEvent(b);
    } else {
      visitEvent(m.playrec.play);
      visitEvent(m.playrec.rec);
    }
    for (auto& b : m.tracks.track) visitEvent(b);
    if (m.tracks.mode == trackmode_t::button)
      for (auto& b : m.tracks.button) visitEvent(b);
    for (auto& b : m.warp.button) visitEvent(b);
    for (auto& mm : m.midiin.map) {
      if (mm.mode == inmode_t::ctrl)
        visitParam(mm.parameter);
      else
        visitEvent(mm.button);
    }
  }
};

// Only multi-events in mode "one" qualify; "all" and "cycle" multi-events are never redefinition
// targets.
bool qualifies(const button_t& b) { return b.type == kind_t::multi && b.multimode == multimode_t::one; }
bool qualifies(const parameter_t& p) { return p.type == kind_t::multi; }

template <std::size_t N>
bool nameIs(const char (&name)[N], std::string_view wanted) {
  // strnlen is bounded by N, so a name buffer with no terminator is read only up to its size.
  return std::string_view(name, strnlen(name, N)) == wanted;
}

template <std::size_t N>
bool sameName(const char (&a)[N], const char (&b)[N]) {
  // strncmp stops at the first NUL, so bytes behind the terminator do not affect the comparison.
  return std::strncmp(a, b, N) == 0;
}

// ---------------------------------------------------------------------------
// Resolution

void clampChannel(int& v, int nchannels) {
  // An out-of-range channel falls back to 0. With one virtual channel, a stored 3 becomes 0; with
  // nchannels 0, every value becomes 0.
  if (v < 0 || v >= nchannels) v = 0;
}

// Latches the first entry, deactivates the rest and recurses, so nested lists are reset too. For
// example, three entries become latched, inactive, inactive.
void resolveParam(mapping_t& m, parameter_t& p) {
  clampChannel(p.vchannel, m.vchannel.nchannels);
  if (p.type != kind_t::multi) return;
  for (std::size_t i = 0; i < p.multi.size(); ++i) {
    p.multi[i].state = i == 0 ? kEntryLatched : kEntryInactive;
    resolveParam(m, p.multi[i].parameter);
  }
}

template <class List>
int findEntry(const List& entries, const char* wanted) {
  // Compares the whole name buffer, kNameLen + 1 characters. The first matching entry wins.
  for (std::size_t j = 0; j < entries.size(); ++j)
    if (std::strncmp(entries[j].name, wanted, kNameLen + 1) == 0) return static_cast<int>(j);
  return -1;
}

void resolveEvent(mapping_t& m, button_t& b) {
  clampChannel(b.vchannel, m.vchannel.nchannels);
  clampChannel(b.vcfrom, m.vchannel.nchannels);

  // An empty eventname finds nothing. An unknown name is erased from the stored field, so a later
  // mappingEqual against the unresolved record reports a difference.
  multi_ref r = findMulti(m, std::string_view(b.eventname, strnlen(b.eventname, kNameLen + 1)));
  b.target_event = r.event;
  b.target_param = r.param;
  b.target_index = -1;
  if (!r) {
    setName(b.eventname, "");
  } else {
    // The entry is searched in whichever list was found. An unknown entry name is erased, but the
    // target pointer stays set with index -1.
    int j = r.event ? findEntry(r.event->multi, b.eventtarget) : findEntry(r.param->multi, b.eventtarget);
    if (j < 0)
      setName(b.eventtarget, "");
    else
      b.target_index = j;
  }

  // Entries are resolved recursively, so redefinitions nested in a multi-event get their own
  // targets.
  if (b.type == kind_t::multi) {
    for (std::size_t i = 0; i < b.multi.size(); ++i) {
      b.multi[i].state = i == 0 ? kEntryLatched : kEntryInactive;
      resolveEvent(m, b.multi[i].button);
    }
    // An out-of-range cycle position restarts at 0. For example, with four entries, a stored 5
    // becomes 0.
    if (b.cycle_pos < 0 || b.cycle_pos >= static_cast<int>(b.multi.size())) b.cycle_pos = 0;
  }
}

// ---------------------------------------------------------------------------
// Defaults

button_t keyEvent(const char* name, int key, int controller) {
  // A key-mode event whose multiname is what findMulti and redefinitions look up.
  button_t b;
  setName(b.multiname, name);
  b.mode = evmode_t::key;
  b.key = key;
  b.controller = controller;
  return b;
}

// A mode "event" redefinition that names a multi and one of its entries. It is only bound to
// objects by resolveEvent.
button_t redefineEvent(const char* eventname, const char* eventtarget) {
  button_t b;
  b.mode = evmode_t::event;
  setName(b.eventname, eventname);
  setName(b.eventtarget, eventtarget);
  return b;
}

parameter_t ctrlParam(const char* name, int controller) {
  parameter_t p;
  setName(p.multiname, name);
  p.controller = controller;
  return p;
}

// The 32-byte buffer truncates longer output; the pattern takes one int.
std::string fmt(const char* pattern, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

// A multi-parameter of three ctrl entries named "bank 1" to "bank 3", on controllers banks[0..2].
// These are the entry names the warp buttons redefine.
void joyDefault(parameter_t& p, const char* name, int controller, parmode_t mode, const int (&banks)[3]) {
  p = ctrlParam(name, controller);
  p.type = kind_t::multi;
  p.mode = mode;
  for (int i = 0; i < 3; ++i) {
    multiparam_t e;
    setName(e.name, fmt("bank %i", i + 1));
    e.parameter = ctrlParam("", banks[i]);
    p.multi.push_back(e);
  }
}

}  // namespace

// Position names around a ring, by bit, for the default track names.
static const char* const kPositions[8] = {"upper-left", "left", "lower-left", "lower",
                                          "lower-right", "right", "upper right", "upper"};

void resetMapping(mapping_t& m) {
  m = mapping_t{};  // frees every multi list

  for (int side = 0; side < 2; ++side) {
    scratch_t& s = m.scratch[side];
    const char* lr = side == 0 ? "L" : "R";
    // The left ring uses controller 12 and the right 13. Its release event sends the same
    // controller with both values 0.
    s.scratch = ctrlParam(side == 0 ? "L scratch" : "R scratch", 12 + side);
    s.invert = false;
    s.mode = scratchmode_t::limit;
    s.sens = sens_t::normal;
    s.enable_relevent = false;
    s.rel_delay = 20;
    s.relevent = button_t{};
    setName(s.relevent.multiname, std::string(lr) + " scratch rel");
    s.relevent.mode = evmode_t::ctrl;
    s.relevent.controller = 12 + side;
    s.relevent.onvalue = 0;
    s.relevent.offvalue = 0;
    s.relevent.key = 42 + side;
  }

  for (int i = 1; i <= 3; ++i) {
    button_t& w = m.warp.button[i - 1];
    // Warp i presses key 39 + i and controller 19 + i, for example key 40 and controller 20 for
    // warp 1. Its two entries redefine "joy X" and "joy Y" to entry "bank i".
    w = keyEvent(fmt("warp %i", i).c_str(), 39 + i, 19 + i);
    w.type = kind_t::multi;
    w.multimode = multimode_t::all;
    for (const char* axis : {"joy X", "joy Y"}) {
      multievent_t e;
      setName(e.name, fmt("warp bank %i", i));
      e.button = redefineEvent(axis, fmt("bank %i", i).c_str());
      w.multi.push_back(e);
    }
  }

  m.playrec.mode = playrecmode_t::playrec;
  // In playrec mode, play and rec reuse the key and controller of the play and record buttons
  // below.
  m.playrec.play = keyEvent("playevent", 44, 24);
  m.playrec.rec = keyEvent("recevent", 45, 25);
  m.playrec.button[0] = keyEvent("stop", 43, 23);
  m.playrec.button[1] = keyEvent("play", 44, 24);
  m.playrec.button[2] = keyEvent("rec", 45, 25);

  // Joy X sends pitch bend; its banks use controllers 7, 8, 9. Joy Y uses controllers 1, 2, 3.
  joyDefault(m.joy.axis[0], "joy X", 7, parmode_t::bend, {7, 8, 9});
  joyDefault(m.joy.axis[1], "joy Y", 1, parmode_t::ctrl, {1, 2, 3});

  m.fader.fader = ctrlParam("Fader", 10);
  m.fader.mode = fadermode_t::trafo;
  m.fader.a = keyEvent("fader A", 38, 14);
  m.fader.b = keyEvent("fader B", 39, 15);

  m.tracks.mode = trackmode_t::mix;
  for (int t = 0; t < 16; ++t) {
    // The name is side plus position, for example t = 9 gives "R left". Every name fits the
    // 16-character buffer.
    std::string name = std::string(t < 8 ? "L " : "R ") + kPositions[t % 8];
    button_t& b = m.tracks.track[t];
    b = keyEvent(name.c_str(), 60 + t, 64 + t);
    b.type = kind_t::multi;
    // Mode "one" makes each track a multi-event that findMulti can find, which the macro entries
    // rely on.
    b.multimode = multimode_t::one;
    for (int j = 0; j < 4; ++j) {
      multievent_t e;
      setName(e.name, fmt("bank %i", j + 1));
      // Bank j shifts the key and controller by 16 * j. The highest, t = 15 and j = 3, gives key
      // 123 and controller 127, still within 0..127.
      e.button = keyEvent("", 60 + t + 16 * j, 64 + t + 16 * j);
      b.multi.push_back(e);
    }
  }
  m.tracks.button[0] = keyEvent("L lock", 50, 30);
  m.tracks.button[1] = keyEvent("R lock", 51, 31);
  m.tracks.button[2] = keyEvent("solo", 52, 32);

  m.macro.mode = macromode_t::mix;
  for (int i = 1; i <= 4; ++i) {
    button_t& b = m.macro.button[i - 1];
    b = keyEvent(fmt("macro %i", i).c_str(), 45 + i, 25 + i);
    b.type = kind_t::multi;
    b.multimode = multimode_t::all;
    for (int t = 0; t < 16; ++t) {
      multievent_t e;
      setName(e.name, fmt("set bank %i", i));
      // Each entry names a track by its multiname, so the macro redefines all 16 tracks to entry
      // "bank i". The track names must be set before this loop.
      e.button = redefineEvent(m.tracks.track[t].multiname, fmt("bank %i", i).c_str());
      b.multi.push_back(e);
    }
    m.macro.macro[i - 1] = trackmacro_t{};
  }

  // One virtual channel, "Default", on MIDI channel 0, so clampChannel sends every stored channel
  // to it.
  m.vchannel.nchannels = 1;
  m.vchannel.ch[0].cto = 0;
  setName(m.vchannel.ch[0].name, "Default");

  m.midiin.map.clear();
  m.midiin.thru_mode = thrumode_t::none;

  for (int side = 0; side < 2; ++side) {
    lights_t& l = m.lights[side];
    l.mode = lightmode_t::dm2;
    l.midictrl = 1;
    l.midich = -1;
    l.showringquick = false;
    // Left ring notes are 41 to 48, right 51 to 58.
    for (int k = 0; k < 8; ++k) l.midibutton[k] = (side == 0 ? 41 : 51) + k;
  }
}

// ---------------------------------------------------------------------------
// Copy

mapping_t::mapping_t(const mapping_t& other) { copyMapping(*this, other); }

mapping_t& mapping_t::operator=(const mapping_t& other) {
  if (this != &other) copyMapping(*this, other);
  return *this;
}

// A self-copy returns at once, so no pointer is rewritten against its own objects.
void copyMapping(mapping_t& dst, const mapping_t& src) {
  if (&dst == &src) return;
  // Each sub-record is assigned member by member; the multi vectors are copied entry by entry.
  // Target pointers still refer into src afterwards.
  dst.scratch[0] = src.scratch[0];
  dst.scratch[1] = src.scratch[1];
  dst.warp = src.warp;
  dst.playrec = src.playrec;
  dst.joy = src.joy;
  dst.fader = src.fader;
  dst.tracks = src.tracks;
  dst.macro = src.macro;
  dst.vchannel = src.vchannel;
  dst.midiin = src.midiin;
  dst.lights[0] = src.lights[0];
  dst.lights[1] = src.lights[1];

  // The member-wise copy carried the redefinition targets along, still pointing into
  // `src`. Pair up the objects of both records and point each target at its twin.
  std::unordered_map<const void*, void*> twin;
  // Both records now have the same list sizes, so the two walks below visit the same number of
  // objects and index k pairs up twins.
  std::vector<void*> dstEvents, dstParams;
  walkAll(dst, [&](button_t& b) { dstEvents.push_back(&b); }, [&](parameter_t& p) { dstParams.push_back(&p); });
  std::size_t ei = 0, pi = 0;
  walkAll(src, [&](const button_t& b) { twin[&b] = dstEvents[ei++]; },
          [&](const parameter_t& p) { twin[&p] = dstParams[pi++]; });
  walkAll(
      dst,
      [&](button_t& b) {
        // A target not among src's objects becomes null rather than pointing outside dst.
        if (b.target_event) {
          auto it = twin.find(b.target_event);
          b.target_event = it == twin.end() ? nullptr : static_cast<button_t*>(it->second);
        }
        if (b.target_param) {
          auto it = twin.find(b.target_param);
          b.target_param = it == twin.end() ? nullptr : static_cast<parameter_t*>(it->second);
        }
        // With no target left, the index is cleared as well, so an event never carries an index
        // without a target. Parameters hold no pointers and need no patching.
        if (!b.target_event && !b.target_param) b.target_index = -1;
      },
      [](parameter_t&) {});
}

// ---------------------------------------------------------------------------
// Equality of the stored fields

bool buttonEqual(const button_t& a, const button_t& b) {
  // Only stored fields are compared; target pointers, target_index, cycle_pos and entry states are
  // ignored. Entries are compared in order, so the same entries in another order differ.
  if (a.type != b.type || a.vchannel != b.vchannel || a.mode != b.mode || a.controller != b.controller ||
      a.onvalue != b.onvalue || a.offvalue != b.offvalue || a.key != b.key || a.program != b.program ||
      a.midimsg != b.midimsg || a.vcfrom != b.vcfrom || a.cto != b.cto || !sameName(a.eventname, b.eventname) ||
      !sameName(a.eventtarget, b.eventtarget) || !sameName(a.multiname, b.multiname) ||
      a.multimode != b.multimode || a.multi.size() != b.multi.size())
    return false;
  for (std::size_t i = 0; i < a.multi.size(); ++i)
    if (!sameName(a.multi[i].name, b.multi[i].name) || !buttonEqual(a.multi[i].button, b.multi[i].button))
      return false;
  return true;
}

// The runtime ring fields position and direction are ignored.
bool parameterEqual(const parameter_t& a, const parameter_t& b) {
  if (a.type != b.type || a.vchannel != b.vchannel || a.mode != b.mode || a.controller != b.controller ||
      a.minvalue != b.minvalue || a.maxvalue != b.maxvalue || a.inc != b.inc ||
      !sameName(a.multiname, b.multiname) || a.multi.size() != b.multi.size())
    return false;
  for (std::size_t i = 0; i < a.multi.size(); ++i)
    if (!sameName(a.multi[i].name, b.multi[i].name) || !parameterEqual(a.multi[i].parameter, b.multi[i].parameter))
      return false;
  return true;
}

namespace {

// last_move is runtime and left out.
bool scratchEqual(const scratch_t& a, const scratch_t& b) {
  return parameterEqual(a.scratch, b.scratch) && a.showlight == b.showlight && a.invert == b.invert &&
         a.mode == b.mode && a.sens == b.sens && a.enable_relevent == b.enable_relevent &&
         buttonEqual(a.relevent, b.relevent) && a.rel_delay == b.rel_delay;
}

template <std::size_t N>
bool buttonsEqual(const button_t (&a)[N], const button_t (&b)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (!buttonEqual(a[i], b[i])) return false;
  return true;
}

bool lightsEqual(const lights_t& a, const lights_t& b) {
  if (a.mode != b.mode || a.midictrl != b.midictrl || a.showringquick != b.showringquick || a.midich != b.midich)
    return false;
  for (int k = 0; k < 8; ++k)
    if (a.midibutton[k] != b.midibutton[k]) return false;
  return true;
}

bool inMappingEqual(const midiinmapping_t& a, const midiinmapping_t& b) {
  return a.mode == b.mode && a.key == b.key && buttonEqual(a.button, b.button) && a.ctrl == b.ctrl &&
         parameterEqual(a.parameter, b.parameter) && a.ch == b.ch;
}

}  // namespace

bool mappingEqual(const mapping_t& a, const mapping_t& b) {
  for (int s = 0; s < 2; ++s)
    if (!scratchEqual(a.scratch[s], b.scratch[s]) || !lightsEqual(a.lights[s], b.lights[s])) return false;
  if (!buttonsEqual(a.warp.button, b.warp.button)) return false;
  if (a.playrec.mode != b.playrec.mode || !buttonEqual(a.playrec.play, b.playrec.play) ||
      !buttonEqual(a.playrec.rec, b.playrec.rec) || !buttonsEqual(a.playrec.button, b.playrec.button))
    return false;
  if (!parameterEqual(a.joy.axis[0], b.joy.axis[0]) || !parameterEqual(a.joy.axis[1], b.joy.axis[1])) return false;
  if (!parameterEqual(a.fader.fader, b.fader.fader) || a.fader.mode != b.fader.mode ||
      !buttonEqual(a.fader.a, b.fader.a) || !buttonEqual(a.fader.b, b.fader.b))
    return false;
  if (a.tracks.mode != b.tracks.mode || !buttonsEqual(a.tracks.track, b.tracks.track) ||
      !buttonsEqual(a.tracks.button, b.tracks.button) || a.tracks.light != b.tracks.light ||
      a.tracks.lightlast != b.tracks.lightlast)
    return false;
  if (a.macro.mode != b.macro.mode || !buttonsEqual(a.macro.button, b.macro.button)) return false;
  for (int i = 0; i < 4; ++i)
    for (int t = 0; t < 16; ++t)
      if (a.macro.macro[i].track[t] != b.macro.macro[i].track[t]) return false;
  if (a.vchannel.nchannels != b.vchannel.nchannels) return false;
  // Only the first nchannels channels count, capped at the array size, so leftovers beyond the
  // count are no change.
  for (int i = 0; i < a.vchannel.nchannels && i < kMaxVChannels; ++i)
    if (a.vchannel.ch[i].cto != b.vchannel.ch[i].cto || !sameName(a.vchannel.ch[i].name, b.vchannel.ch[i].name))
      return false;
  if (a.midiin.thru_mode != b.midiin.thru_mode || a.midiin.map.size() != b.midiin.map.size()) return false;
  for (std::size_t i = 0; i < a.midiin.map.size(); ++i)
    if (!inMappingEqual(a.midiin.map[i], b.midiin.map[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Lookup, resolution, Link

multi_ref findMulti(mapping_t& m, std::string_view name) {
  // found is overwritten at every match, so the last match in visit order wins.
  struct Finder : LookupVisitor {
    std::string_view wanted;
    multi_ref found;
    void event(button_t& b) override {
      if (qualifies(b) && nameIs(b.multiname, wanted)) found = multi_ref{&b, nullptr};
    }
    void param(parameter_t& p) override {
      if (qualifies(p) && nameIs(p.multiname, wanted)) found = multi_ref{nullptr, &p};
    }
  } finder;
  // An empty name returns an empty reference without visiting anything.
  if (name.empty()) return {};
  finder.wanted = name;
  finder.run(m);
  return finder.found;
}

std::vector<std::string> multiNames(mapping_t& m) {
  struct Lister : LookupVisitor {
    std::vector<std::string> names;
    // Empty names are skipped and duplicates dropped by a linear scan, so each name keeps its
    // first position in lookup order.
    void add(const char* n) {
      std::string s(n, strnlen(n, kNameLen + 1));
      if (s.empty()) return;
      for (const auto& have : names)
        if (have == s) return;
      names.push_back(s);
    }
    void event(button_t& b) override {
      if (qualifies(b)) add(b.multiname);
    }
    void param(parameter_t& p) override {
      if (qualifies(p)) add(p.multiname);
    }
  } lister;
  lister.run(m);
  return lister.names;
}

// Every part is resolved whatever its mode, unlike the lookup, which only sees parts in use. Each
// resolveEvent runs a full findMulti over the record.
void resolveMapping(mapping_t& m) {
  for (auto& s : m.scratch) {
    resolveParam(m, s.scratch);
    resolveEvent(m, s.relevent);
  }
  resolveEvent(m, m.playrec.play);
  resolveEvent(m, m.playrec.rec);
  for (auto& b : m.playrec.button) resolveEvent(m, b);
  resolveEvent(m, m.fader.a);
  resolveEvent(m, m.fader.b);
  resolveParam(m, m.fader.fader);
  for (auto& b : m.tracks.track) resolveEvent(m, b);
  for (auto& b : m.tracks.button) resolveEvent(m, b);
  for (auto& b : m.macro.button) resolveEvent(m, b);
  for (auto& b : m.warp.button) resolveEvent(m, b);
  for (auto& p : m.joy.axis) resolveParam(m, p);
  for (auto& mm : m.midiin.map) {
    if (mm.mode == inmode_t::key)
      resolveEvent(m, mm.button);
    else
      resolveParam(m, mm.parameter);
  }
}

// Compare first, because the copy makes the records equal. Resolve last, because the copy brings
// unresolved entry states and names. Resolution can erase unknown names in live, so live may
// differ from applied afterwards even when this returns false.
bool linkMapping(mapping_t& live, const mapping_t& applied) {
  bool changed = !mappingEqual(live, applied);
  copyMapping(live, applied);
  resolveMapping(live);
  return changed;
}

}  // namespace korvex
