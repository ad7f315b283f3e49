/*
 * Converts the mapping record to and from an XML settings text, and keeps the live mapping's load,
 * save and modified state. One templated walk, ioMapping and the io* functions under it, names
 * each field once and runs against either a Writer or a Reader. The Writer adds an element per
 * field; the Reader finds each element in order and checks its type, index and range. Each
 * helper's `reading` constant picks the direction at compile time. readMappingText checks the root
 * and version, resets the record, runs the walk and then derives light modes for old files.
 * SettingsFile loads into a fresh record before linking it to the live one, and refuses to save
 * lists a file cannot count.
 */
#include "bridge/mapping/settingsfile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "bridge/mapping/xmldocument.h"
#include "platform/files/input_file.h"
#include "platform/files/output_file.h"

namespace korvex {

namespace {

using Id = XmlDocument::Id;

// The leading decimal number with an optional sign; white space before it is skipped,
// anything that is not a number reads as 0. Saturates instead of overflowing.
int parseInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  // Traced: "  -12x" skips two spaces, takes the sign, reads 12 and stops at the x, giving -12;
  // "abc" gives 0.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // The cap is INT_MAX + 1 rather than INT_MAX so that a negated "-2147483648" still reaches
    // INT_MIN; a positive value at the cap is clamped back to INT_MAX below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// ---------------------------------------------------------------------------
// The two directions over one walk of the record. Both offer the same operations;
// each field of the record is named once, in the walk below.

// Builds the document: every operation adds an element and succeeds.
class Writer {
 public:
  // Lets the field helpers choose, with if constexpr, whether to turn the value into text or parse
  // text back into it.
  static constexpr bool reading = false;
  Writer(XmlDocument& doc, Id parent) : doc_(doc), parent_(parent) {}
  // The writer always reports the current version, so every version branch of the walk takes its
  // newest layout when writing.
  int version() const { return kSettingsVersion; }

  bool simple(const char* name, const char* type, int index, std::string& text) {
    add(name, type, index, text);
    return true;
  }
  template <class Body>
  bool compound(const char* name, const char* type, int index, Body body) {
    // The compound element itself has empty text; its fields become its children through a writer
    // rooted at it.
    Writer sub(doc_, add(name, type, index, {}));
    return body(sub);
  }
  // Read-only fields (kept to convert old files) are not written.
  template <class Body>
  bool readOnly(const char*, Body) {
    return true;
  }
  // Optional fields are written; only the reader may miss them.
  template <class Body>
  bool optional(const char*, Body body) {
    return body();
  }

 private:
  // Each element carries the type name and index the reader checks; e.g. the second track button
  // becomes element "track" with type="button_t" and i="1".
  Id add(const char* name, const char* type, int index, std::string text) {
    Id id = doc_.addChild(parent_, name, std::move(text));
    doc_.setAttribute(id, "type", type);
    doc_.setAttribute(id, "i", std::to_string(index));
    return id;
  }
  XmlDocument& doc_;
  Id parent_;
};

// Reads the children of one element: each lookup searches forward by name from just
// after the previously found child, so the fields must come in the record's order;
// elements of other names in between are skipped. A found element must carry the
// expected type and index.
class Reader {
 public:
  static constexpr bool reading = true;
  // The version comes from the root attribute and is handed to every sub-reader, so nested fields
  // pick the same layout.
  Reader(const XmlDocument& doc, Id parent, int version) : doc_(doc), parent_(parent), version_(version) {}
  int version() const { return version_; }

  bool simple(const char* name, const char* type, int index, std::string& text) {
    Id id = take(name, type, index);
    // On a missing or mismatched element the text is left alone and the field fails.
    if (id == XmlDocument::kNone) return false;
    text = doc_.element(id).text;
    return true;
  }
  template <class Body>
  bool compound(const char* name, const char* type, int index, Body body) {
    Id id = take(name, type, index);
    if (id == XmlDocument::kNone) return false;
    // A nested reader starts its own cursor at the compound's first child.
    Reader sub(doc_, id, version_);
    return body(sub);
  }
  template <class Body>
  bool readOnly(const char* name, Body body) {
    // Absent means no element of that name after the cursor; the field then keeps its value, which
    // readMappingText has reset to the default. Checking presence does not move the cursor; the
    // body's own lookup does.
    return !present(name) || body();
  }
  template <class Body>
  bool optional(const char* name, Body body) {
    return !present(name) || body();
  }

 private:
  // Returns the child position, or the child count when no child of that name follows the cursor.
  std::size_t find(const char* name) const {
    const auto& children = doc_.element(parent_).children;
    for (std::size_t k = cursor_; k < children.size(); ++k)
      if (doc_.element(children[k]).name == name) return k;
    return children.size();
  }
  bool present(const char* name) const { return find(name) < doc_.element(parent_).children.size(); }

  Id take(const char* name, const char* type, int index) {
    const auto& children = doc_.element(parent_).children;
    std::size_t k = find(name);
    if (k >= children.size()) return XmlDocument::kNone;
    // The cursor moves past the named element before its type and index are checked, so a mismatch
    // fails the field rather than searching on for another element of that name.
    cursor_ = k + 1;
    Id id = children[k];
    const std::string* t = doc_.attribute(id, "type");
    const std::string* i = doc_.attribute(id, "i");
    // A missing "i" attribute parses as 0, so it can match only index 0.
    if (!t || *t != type || parseInt(i ? *i : std::string_view()) != index) return XmlDocument::kNone;
    return id;
  }

  const XmlDocument& doc_;
  Id parent_;
  int version_;
  // Position of the first child not yet passed; each parent's reader starts at 0.
  std::size_t cursor_ = 0;
};

// ---------------------------------------------------------------------------
// Simple types

template <class A>
bool intField(A& a, const char* name, int& v, int lo = INT_MIN, int hi = INT_MAX, int index = 0) {
  std::string text;
  if constexpr (!A::reading) text = std::to_string(v);
  if (!a.simple(name, "int", index, text)) return false;
  if constexpr (A::reading) {
    // v changes only when the parsed number lies in lo..hi, so a failed field keeps the previous
    // value. Parsing is lenient: "42abc" reads as 42, and text with no number reads as 0 and must
    // then pass the range check.
    int x = parseInt(text);
    if (x < lo || x > hi) return false;
    v = x;
  }
  return true;
}

// 0 to 127; `hi` narrows the range further where the model allows less.
template <class A>
bool u7Field(A& a, const char* name, int& v, int index = 0, int hi = 127) {
  std::string text;
  if constexpr (!A::reading) text = std::to_string(v);
  // Same scheme as intField, with the range fixed at 0..hi and the type attribute "unsigned7".
  if (!a.simple(name, "unsigned7", index, text)) return false;
  if constexpr (A::reading) {
    int x = parseInt(text);
    if (x < 0 || x > hi) return false;
    v = x;
  }
  return true;
}

template <class A>
bool boolField(A& a, const char* name, bool& v, int index = 0) {
  std::string text;
  if constexpr (!A::reading) text = v ? "true" : "false";
  if (!a.simple(name, "bool", index, text)) return false;
  if constexpr (A::reading) {
    // Only the exact lowercase words pass; "1" or "True" fail the field.
    if (text != "true" && text != "false") return false;
    v = text == "true";
  }
  return true;
}

// An enumeration by its names, exact and case-sensitive. A value without a name is
// written empty and cannot be read back.
template <class A, class E, std::size_t N>
bool enumField(A& a, const char* name, E& v, const char* const (&names)[N]) {
  std::string text;
  if constexpr (!A::reading) {
    int k = static_cast<int>(v);
    if (k >= 0 && k < static_cast<int>(N)) text = names[k];
  }
  // Enumerations always use index 0 and the type "string", like names.
  if (!a.simple(name, "string", 0, text)) return false;
  if constexpr (A::reading) {
    // Reading maps the first exact match back to its position; e.g. "all" in kMultiModes gives the
    // enumerator with value 1.
    for (std::size_t k = 0; k < N; ++k) {
      if (text == names[k]) {
        v = static_cast<E>(k);
        return true;
      }
    }
    return false;
  }
  return true;
}

// A name no longer than `maxLen` characters.
template <class A, std::size_t N>
bool nameField(A& a, const char* name, char (&v)[N], std::size_t maxLen = kNameLen) {
  // Every name array must have room for more than kVchNameLen characters, checked at compile time.
  static_assert(N > kVchNameLen);
  std::string text;
  // Writing takes characters up to the first zero byte or the array's end, whichever comes first.
  if constexpr (!A::reading) text.assign(v, strnlen(v, N));
  if (!a.simple(name, "string", 0, text)) return false;
  if constexpr (A::reading) {
    // A longer name fails the field rather than being cut short; setName stores the accepted text.
    if (text.size() > maxLen) return false;
    setName(v, text);
  }
  return true;
}

// A count followed by that many items. The file stores at most 127 items; the writer
// stores no more than that, so that what it writes can always be read back.
template <class A, class T, class Item>
bool listField(A& a, const char* countName, const char* itemName, const char* itemType, std::vector<T>& list,
               Item item) {
  // Traced: a list of 130 items writes the count 127 and then items 0..126. Reading a count of 5
  // replaces the list with five default items before each is filled.
  int n = static_cast<int>(std::min<std::size_t>(list.size(), 127));
  if (!u7Field(a, countName, n)) return false;
  // The list is replaced only after the count has been read; if an item then fails, the items from
  // it onward keep their defaults.
  if constexpr (A::reading) list.assign(static_cast<std::size_t>(n), T{});
  for (int i = 0; i < n; ++i)
    if (!a.compound(itemName, itemType, i, [&](A& sub) { return item(sub, list[static_cast<std::size_t>(i)]); }))
      return false;
  return true;
}

// ---------------------------------------------------------------------------
// The record

const char* const kKinds[] = {"single", "multi"};
// Each of these tables, like kKinds, lists names in enumerator order. A name's position is the
// value it stands for, so reordering a table, or inserting into its middle, changes what existing
// files mean.
const char* const kEventModes[] = {"ctrl", "key", "prg", "midimsg", "vchannel", "event"};
const char* const kRealtime[] = {"start", "stop", "continue"};
const char* const kMultiModes[] = {"one", "all", "cycle"};
const char* const kParamModes[] = {"ctrl", "bend", "half"};
const char* const kScratchModes[] = {"limit", "overflow", "reflect"};
const char* const kSens[] = {"verylow", "low", "normal", "high", "veryhigh"};
const char* const kPlayrecModes[] = {"playrec", "button"};
const char* const kFaderModes[] = {"trafo", "button"};
const char* const kTrackModes[] = {"mix", "button"};
const char* const kMacroModes[] = {"mix", "button"};
const char* const kThruModes[] = {"none", "all", "unproc"};
const char* const kInModes[] = {"key", "ctrl"};
const char* const kLightModes[] = {"disabled", "dm2", "trackcurrent", "tracklast", "ringpos", "MIDIctrl", "MIDIButtons"};

// Channels held as numbers: a MIDI channel is 0 to 15, or -1 for any channel.
constexpr int kLastChannel = 15;

// Declared ahead because a button's multi entries hold buttons, so ioButton and ioButtonAt call
// each other.
template <class A>
bool ioButton(A& a, button_t& b, int depth);

template <class A>
bool ioButtonAt(A& a, const char* name, int index, button_t& b, int depth = 0) {
  // Depth is 0 for a top-level button and grows by one for each multi entry it sits in.
  return a.compound(name, "button_t", index, [&](A& s) { return ioButton(s, b, depth); });
}

template <class A>
bool ioButton(A& a, button_t& b, int depth) {
  // Only the reader limits nesting: a file whose buttons nest more than kMaxMultiNesting levels
  // deep fails to load rather than recursing without bound.
  if (A::reading && depth > kMaxMultiNesting) return false;
  // The && chain stops at the first failing field, and the reader's cursor needs the fields in
  // exactly this order.
  bool ok = enumField(a, "type", b.type, kKinds) && u7Field(a, "vchannel", b.vchannel) &&
            enumField(a, "mode", b.mode, kEventModes) && u7Field(a, "controller", b.controller) &&
            u7Field(a, "onvalue", b.onvalue) && u7Field(a, "offvalue", b.offvalue) && u7Field(a, "key", b.key) &&
            u7Field(a, "program", b.program) && enumField(a, "midimsg", b.midimsg, kRealtime) &&
            u7Field(a, "vcfrom", b.vcfrom) && u7Field(a, "cto", b.cto, 0, kLastChannel) &&
            nameField(a, "eventname", b.eventname) && nameField(a, "eventtarget", b.eventtarget) &&
            nameField(a, "multiname", b.multiname);
  if (!ok) return false;
  // From version 3 the multi mode is stored by name; version 2 files store a bool in its place,
  // under a different element name.
  if (a.version() >= 3) {
    if (!enumField(a, "multimode", b.multimode, kMultiModes)) return false;
  } else {
    // Older files only knew "run the active entry" or "run them all".
    bool all = false;
    if (!boolField(a, "multi_exall", all)) return false;
    b.multimode = all ? multimode_t::all : multimode_t::one;
  }
  // Each entry holds a name and a nested button at index 0, read one level deeper.
  return listField(a, "n_multi", "multi", "multievent_t", b.multi, [&](A& e, multievent_t& m) {
    return nameField(e, "name", m.name) && ioButtonAt(e, "button", 0, m.button, depth + 1);
  });
}

template <class A>
bool ioParameter(A& a, parameter_t& p, int depth) {
  if (A::reading && depth > kMaxMultiNesting) return false;
  bool ok = enumField(a, "type", p.type, kKinds) && u7Field(a, "vchannel", p.vchannel) &&
            enumField(a, "mode", p.mode, kParamModes) && u7Field(a, "controller", p.controller) &&
            u7Field(a, "minvalue", p.minvalue) && u7Field(a, "maxvalue", p.maxvalue) && boolField(a, "inc", p.inc) &&
            nameField(a, "multiname", p.multiname);
  if (!ok) return false;
  // Entries use their own compound so the depth carries through; ioParameterAt would restart it at
  // 0.
  return listField(a, "n_multi", "multi", "multiparam_t", p.multi, [&](A& e, multiparam_t& m) {
    return nameField(e, "name", m.name) &&
           e.compound("parameter", "parameter_t", 0, [&](A& s) { return ioParameter(s, m.parameter, depth + 1); });
  });
}

template <class A>
bool ioParameterAt(A& a, const char* name, int index, parameter_t& p) {
  // Top-level parameters start at depth 0.
  return a.compound(name, "parameter_t", index, [&](A& s) { return ioParameter(s, p, 0); });
}

// What files before version 4 imply for the ring's release event.
void oldReleaseEvent(scratch_t& s) {
  // Used only for versions below 4, whose files hold none of the release fields; the event is
  // preset but left disabled.
  s.enable_relevent = false;
  s.relevent = button_t{};
  s.relevent.type = kind_t::single;
  s.relevent.mode = evmode_t::key;
  s.relevent.key = 1;
  s.relevent.controller = 1;
  s.relevent.onvalue = 127;
  s.relevent.offvalue = 0;
  s.relevent.vchannel = 0;
  s.rel_delay = 20;
}

template <class A>
bool ioScratch(A& a, scratch_t& s) {
  // showlight is read only when the file has it and is never written; deriveOldLightModes uses it
  // for old files.
  bool ok = ioParameterAt(a, "scratch", 0, s.scratch) &&
            a.readOnly("showlight", [&] { return boolField(a, "showlight", s.showlight); }) &&
            boolField(a, "invert", s.invert) && enumField(a, "mode", s.mode, kScratchModes) &&
            enumField(a, "sens", s.sens, kSens);
  if (!ok) return false;
  // In a version 2 or 3 file the scratch element ends here; the release fields take their old
  // defaults instead.
  if (a.version() < 4) {
    oldReleaseEvent(s);
    return true;
  }
  return boolField(a, "enable_relevent", s.enable_relevent) && ioButtonAt(a, "relevent", 0, s.relevent) &&
         intField(a, "rel_delay", s.rel_delay);
}

template <class A, std::size_t N>
bool ioButtons(A& a, const char* name, button_t (&list)[N]) {
  // All N buttons share one element name and carry their position as index, so they must appear in
  // the order 0..N-1.
  for (std::size_t i = 0; i < N; ++i)
    if (!ioButtonAt(a, name, static_cast<int>(i), list[i])) return false;
  return true;
}

template <class A>
bool ioPlayrec(A& a, playrec_t& p) {
  return enumField(a, "mode", p.mode, kPlayrecModes) && ioButtonAt(a, "play", 0, p.play) &&
         ioButtonAt(a, "rec", 0, p.rec) && ioButtons(a, "button", p.button);
}

template <class A>
bool ioJoy(A& a, joy_t& j) {
  return ioParameterAt(a, "axis", 0, j.axis[0]) && ioParameterAt(a, "axis", 1, j.axis[1]);
}

template <class A>
bool ioFader(A& a, fader_t& f) {
  return ioParameterAt(a, "fader", 0, f.fader) && enumField(a, "mode", f.mode, kFaderModes) &&
         ioButtonAt(a, "a", 0, f.a) && ioButtonAt(a, "b", 0, f.b);
}

template <class A>
bool ioTracks(A& a, track_t& t) {
  // light and lightlast are read only from files that still hold them and are never written; they
  // feed deriveOldLightModes.
  return enumField(a, "mode", t.mode, kTrackModes) && ioButtons(a, "track", t.track) &&
         ioButtons(a, "button", t.button) &&
         a.readOnly("light", [&] { return boolField(a, "light", t.light); }) &&
         a.readOnly("lightlast", [&] { return boolField(a, "lightlast", t.lightlast); });
}

template <class A>
bool ioMacro(A& a, macro_t& m) {
  if (!enumField(a, "mode", m.mode, kMacroModes) || !ioButtons(a, "button", m.button)) return false;
  for (int i = 0; i < 4; ++i) {
    // Each of the four macros is one element holding 16 "track" flags indexed 0..15; e.g. macro
    // 2's flag for track 5 is element "track" with i="4" inside the macro with i="1".
    bool ok = a.compound("macro", "trackmacro_t", i, [&](A& s) {
      for (int t = 0; t < 16; ++t)
        if (!boolField(s, "track", m.macro[i].track[t], t)) return false;
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

template <class A>
bool ioWarp(A& a, warp_t& w) {
  return ioButtons(a, "button", w.button);
}

template <class A>
bool ioVchannels(A& a, vchannel_t& v) {
  // Writing clamps the count into 0..kMaxVChannels so only existing slots are walked; reading
  // replaces it with the file's count, which must lie in that range.
  int n = std::clamp(v.nchannels, 0, kMaxVChannels);
  if (!u7Field(a, "nchannels", n, 0, kMaxVChannels)) return false;
  if constexpr (A::reading) v.nchannels = n;
  // Only the first n slots are read; the rest keep their reset values.
  for (int i = 0; i < n; ++i) {
    bool ok = a.compound("ch", "vch_t", i, [&](A& s) {
      // Channel names use the kVchNameLen limit instead of the default name length.
      return u7Field(s, "cto", v.ch[i].cto, 0, kLastChannel) && nameField(s, "name", v.ch[i].name, kVchNameLen);
    });
    if (!ok) return false;
  }
  return true;
}

template <class A>
bool ioMidiIn(A& a, midiinmappings_t& m) {
  bool ok = listField(a, "n_map", "map", "midiinmapping_t", m.map, [&](A& s, midiinmapping_t& e) {
    // Each mapping's fields come in this order; ch alone allows -1, which stands for any channel.
    return enumField(s, "mode", e.mode, kInModes) && u7Field(s, "key", e.key) &&
           ioButtonAt(s, "button", 0, e.button) && u7Field(s, "ctrl", e.ctrl) &&
           ioParameterAt(s, "parameter", 0, e.parameter) && intField(s, "ch", e.ch, -1, kLastChannel);
  });
  if (!ok) return false;
  // Version 2 files stop after the list and get no thru.
  if (a.version() < 3) {
    m.thru_mode = thrumode_t::none;  // older files had no thru
    return true;
  }
  return enumField(a, "thru_mode", m.thru_mode, kThruModes);
}

template <class A>
bool ioLights(A& a, lights_t& l) {
  if (!enumField(a, "mode", l.mode, kLightModes) || !u7Field(a, "midictrl", l.midictrl)) return false;
  // The eight MIDI button numbers share one element name and are told apart by index.
  for (int k = 0; k < 8; ++k)
    if (!u7Field(a, "midibutton", l.midibutton[k], k)) return false;
  return boolField(a, "showringquick", l.showringquick) && intField(a, "midich", l.midich, -1, kLastChannel);
}

template <class A>
bool ioMapping(A& a, mapping_t& m) {
  // Both rings come first, the left one at index 0.
  for (int s = 0; s < 2; ++s)
    if (!a.compound("scratch", "scratch_t", s, [&](A& sub) { return ioScratch(sub, m.scratch[s]); })) return false;
  bool ok = a.compound("warp", "warp_t", 0, [&](A& s) { return ioWarp(s, m.warp); }) &&
            a.compound("playrec", "playrec_t", 0, [&](A& s) { return ioPlayrec(s, m.playrec); }) &&
            a.compound("joy", "joy_t", 0, [&](A& s) { return ioJoy(s, m.joy); }) &&
            a.compound("fader", "fader_t", 0, [&](A& s) { return ioFader(s, m.fader); }) &&
            a.compound("tracks", "track_t", 0, [&](A& s) { return ioTracks(s, m.tracks); }) &&
            a.compound("macro", "macro_t", 0, [&](A& s) { return ioMacro(s, m.macro); }) &&
            a.compound("vchannel", "vchannel_t", 0, [&](A& s) { return ioVchannels(s, m.vchannel); }) &&
            a.compound("midiin", "midiinmappings_t", 0, [&](A& s) { return ioMidiIn(s, m.midiin); });
  if (!ok) return false;
  // A ring without its "lights" element keeps its defaults.
  for (int s = 0; s < 2; ++s) {
    // Each pass looks for a "lights" element after the cursor. A file with one such element at
    // index 0 loads it for the left ring and keeps the right ring's defaults. A file whose only
    // one is at index 1 fails: the left pass takes it and finds the wrong index.
    ok = a.optional("lights", [&] {
      return a.compound("lights", "lights_t", s, [&](A& sub) { return ioLights(sub, m.lights[s]); });
    });
    if (!ok) return false;
  }
  return true;
}

// Files before version 5 kept the light settings with the tracks and the rings.
void deriveOldLightModes(mapping_t& m) {
  // Mix-mode tracks imply the dm2 light mode; button-mode tracks pick one from the old flags, with
  // light taking precedence over lightlast.
  lightmode_t mode = lightmode_t::dm2;
  if (m.tracks.mode == trackmode_t::button) {
    mode = m.tracks.light ? lightmode_t::trackcurrent
           : m.tracks.lightlast ? lightmode_t::tracklast
                                : lightmode_t::disabled;
  }
  // A ring that showed its position gets ringpos regardless of the tracks. E.g. button mode with
  // only lightlast set, and showlight set on the left ring only, gives the left ring ringpos and
  // the right ring tracklast.
  for (int s = 0; s < 2; ++s) m.lights[s].mode = m.scratch[s].showlight ? lightmode_t::ringpos : mode;
}

}  // namespace

std::string writeMappingText(const mapping_t& m) {
  XmlDocument doc;
  // The root name and its version attribute are what readMappingText checks before reading
  // anything else.
  Id root = doc.setRoot("Korvex");
  doc.setAttribute(root, "version", std::to_string(kSettingsVersion));
  Writer w(doc, root);
  // The walk takes the record by reference for both directions. In the writer's
  // direction nothing assigns to it: values are stored only when reading, and the
  // branches of older versions never run at the version written.
  ioMapping(w, const_cast<mapping_t&>(m));
  return doc.write();
}

bool readMappingText(std::string_view text, mapping_t& into, std::string& error, int* versionOut) {
  XmlDocument doc;
  if (!doc.parse(text)) {
    error = "Config file is corrupt";
    return false;
  }
  Id root = doc.root();
  int version = 0;
  // A root of any other name leaves the version at 0, which the range check below rejects as
  // incompatible.
  if (doc.element(root).name == "Korvex") {
    const std::string* v = doc.attribute(root, "version");
    version = v ? parseInt(*v) : 0;
  }
  // The version is reported before the range check, so a caller learns the file's version even
  // when the file is refused.
  if (versionOut) *versionOut = version;
  if (version < 2 || version > kSettingsVersion) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Incompatible version. Current version is %i, file has version %i.",
                  kSettingsVersion, version);
    error = buf;
    return false;
  }
  // Reading starts from defaults, so optional and read-only fields missing from the file keep
  // them; a failed walk leaves the record partly filled.
  resetMapping(into);
  Reader r(doc, root, version);
  if (!ioMapping(r, into)) {
    error = "Error reading config file";
    return false;
  }
  if (version < 5) deriveOldLightModes(into);
  return true;
}

// ---------------------------------------------------------------------------

SettingsFile::SettingsFile(mapping_t& live) : live_(live) {
  // The live mapping starts from the defaults before any file is loaded.
  resetMapping(live_);
  resolveMapping(live_);
}

namespace {

// The first list of `b` (or of the events inside it) longer than a file can count.
std::string tooLong(const button_t& b, const std::string& where) {
  // Only the first too-long list is described: the button's own multi list, then each entry's
  // nested button in order, depth first.
  if (b.multi.size() > kMaxFileListItems)
    return "the multi-event '" + std::string(b.multiname) + "' (" + where + ") holds " + std::to_string(b.multi.size()) +
           " entries";
  for (const multievent_t& e : b.multi)
    if (std::string why = tooLong(e.button, where); !why.empty()) return why;
  return {};
}

std::string tooLong(const parameter_t& p, const std::string& where) {
  if (p.multi.size() > kMaxFileListItems)
    return "the multi-parameter '" + std::string(p.multiname) + "' (" + where + ") holds " +
           std::to_string(p.multi.size()) + " entries";
  for (const multiparam_t& e : p.multi)
    if (std::string why = tooLong(e.parameter, where); !why.empty()) return why;
  return {};
}

}  // namespace

std::string listTooLongForFile(const mapping_t& m) {
  std::string why;
  // Once a reason is found, later checks are skipped, so the message names the first offending
  // list in the order below.
  auto check = [&](const auto& item, const std::string& where) {
    if (why.empty()) why = tooLong(item, where);
  };
  for (int s = 0; s < 2; ++s) {
    const std::string ring = s == 0 ? "left scratch ring" : "right scratch ring";
    check(m.scratch[s].scratch, ring);
    check(m.scratch[s].relevent, ring + " release");
  }
  for (int i = 0; i < 3; ++i) check(m.warp.button[i], "warp button " + std::to_string(i + 1));
  check(m.playrec.play, "play state");
  check(m.playrec.rec, "record state");
  for (int i = 0; i < 3; ++i) check(m.playrec.button[i], "play/record button " + std::to_string(i + 1));
  check(m.joy.axis[0], "joystick X");
  check(m.joy.axis[1], "joystick Y");
  check(m.fader.fader, "crossfader");
  check(m.fader.a, "A button");
  check(m.fader.b, "B button");
  for (int t = 0; t < 16; ++t) check(m.tracks.track[t], "track " + std::to_string(t + 1));
  for (int i = 0; i < 3; ++i) check(m.tracks.button[i], "lock/solo button " + std::to_string(i + 1));
  for (int i = 0; i < 4; ++i) check(m.macro.button[i], "macro button " + std::to_string(i + 1));
  for (std::size_t i = 0; i < m.midiin.map.size(); ++i) {
    check(m.midiin.map[i].button, "MIDI input mapping " + std::to_string(i + 1));
    check(m.midiin.map[i].parameter, "MIDI input mapping " + std::to_string(i + 1));
  }
  // The input list's own length is checked only after every mapping in it.
  if (why.empty() && m.midiin.map.size() > kMaxFileListItems)
    why = "the MIDI input list holds " + std::to_string(m.midiin.map.size()) + " MIDI input mappings";
  // An empty result means every list fits; otherwise the file's limit is appended to the reason.
  if (why.empty()) return why;
  return why + "; a settings file holds at most " + std::to_string(kMaxFileListItems);
}

bool readMappingFile(const std::string& path, mapping_t& into, std::string& error, int* version) {
  if (path.empty()) {
    error = "Empty filename";
    return false;
  }
  std::string text;
  // The file is read whole, up to kMaxSettingsFileBytes, and each failure status gets its own
  // message.
  switch (rig::files::readRegularFile(path, kMaxSettingsFileBytes, text)) {
    case rig::files::ReadStatus::ok:
      break;
    case rig::files::ReadStatus::cannotOpen:
      error = "Couldn't open file";
      return false;
    case rig::files::ReadStatus::notRegular:
      error = "Couldn't open file: not a regular file";
      return false;
    case rig::files::ReadStatus::tooLarge:
      // Shifting right by 20 turns the byte limit into whole megabytes, rounding down.
      error = "Couldn't open file: larger than " + std::to_string(kMaxSettingsFileBytes >> 20) + " MB";
      return false;
    case rig::files::ReadStatus::outOfMemory:
      error = "Out of memory";
      return false;
  }
  // The parse builds the whole tree before anything is checked: memory may run out
  // there (or while the record is filled), and that is a failed load, not the end of
  // the program.
  try {
    return readMappingText(text, into, error, version);
  } catch (const std::bad_alloc&) {
    error = "Out of memory";
    return false;
  }
}

bool SettingsFile::loadFile(const std::string& path, std::string& error) {
  // Loading goes into a fresh record, so a failed load leaves the live mapping and version_
  // untouched.
  mapping_t fresh;
  int version = version_;
  if (!readMappingFile(path, fresh, error, &version)) return false;
  adopt(fresh, version);
  // On success the error text is cleared, so it never carries an older message.
  error.clear();
  return true;
}

void SettingsFile::adopt(const mapping_t& fresh, int version) {
  version_ = version;
  // A freshly loaded mapping counts as unmodified, whatever linkMapping reports.
  linkMapping(live_, fresh);
  modified_ = false;
}

bool SettingsFile::saveFile(const std::string& path, std::string* error) { return saveMapping(live_, path, error); }

bool SettingsFile::saveMapping(const mapping_t& m, const std::string& path, std::string* error) {
  // Nothing is dropped without a word: a list the file cannot count fails the save.
  if (std::string why = listTooLongForFile(m); !why.empty()) {
    if (error) *error = why;
    return false;
  }
  // modified_ is cleared only after replaceFile succeeds.
  if (!rig::files::replaceFile(path, writeMappingText(m), error)) return false;
  modified_ = false;
  return true;
}

void SettingsFile::link(const mapping_t& applied) {
  // The mapping counts as modified only when linkMapping reports a change.
  if (linkMapping(live_, applied)) modified_ = true;
}

}  // namespace korvex
