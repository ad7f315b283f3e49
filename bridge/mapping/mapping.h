// The bridge's mapping: for every control of the controller and for chosen incoming
// MIDI messages, what MIDI is sent. One fixed-shape record (`mapping_t`) built from a
// few reusable types. The type and field names are also the element names of the
// settings file, so they are part of that format.
//
// Fields are grouped as "stored" (saved in the file, compared by mappingEqual) and
// "runtime" (set by linking and by the processing pass; copied, never compared).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A name holds at most 16 characters; a virtual channel's name at most 15.
inline constexpr std::size_t kNameLen = 16;
inline constexpr std::size_t kVchNameLen = 15;
// Entries of one multi list held in memory (the file stores at most 127).
inline constexpr std::size_t kMaxMulti = 128;
inline constexpr int kMaxVChannels = 32;
inline constexpr int kMaxInMappings = 256;

// Copies text into a fixed name buffer: truncated to the buffer, zero-filled behind.
template <std::size_t N>
void setName(char (&dst)[N], std::string_view text) {
  std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (std::size_t i = 0; i < N; ++i) dst[i] = i < n ? text[i] : '\0';
}

enum class kind_t : int { single = 0, multi = 1 };
enum class evmode_t : int { ctrl = 0, key = 1, prg = 2, midimsg = 3, vchannel = 4, event = 5 };
enum class rtmsg_t : int { start = 0, stop = 1, cont = 2 };  // "continue"
enum class multimode_t : int { one = 0, all = 1, cycle = 2 };
// "half": a controller from the centre of an absolute control's travel, for a control
// that springs back to its centre (the joystick): "minvalue" at the centre and on the
// negative side, rising to "maxvalue" at the positive end. A ring, which has no
// centre, plays it as "ctrl".
enum class parmode_t : int { ctrl = 0, bend = 1, half = 2 };
enum class scratchmode_t : int { limit = 0, overflow = 1, reflect = 2 };
enum class sens_t : int { verylow = 0, low = 1, normal = 2, high = 3, veryhigh = 4 };
enum class playrecmode_t : int { playrec = 0, button = 1 };
enum class fadermode_t : int { trafo = 0, button = 1 };
enum class trackmode_t : int { mix = 0, button = 1 };
enum class macromode_t : int { mix = 0, button = 1 };
enum class thrumode_t : int { none = 0, all = 1, unproc = 2 };
enum class inmode_t : int { key = 0, ctrl = 1 };
enum class lightmode_t : int {
  disabled = 0, dm2 = 1, trackcurrent = 2, tracklast = 3, ringpos = 4, MIDIctrl = 5, MIDIButtons = 6
};

// State of one entry of a multi-event or multi-parameter.
enum : int { kEntryInactive = 0, kEntryHeld = 1, kEntryLatched = 2 };

struct multievent_t;
struct multiparam_t;
struct parameter_t;

// An event, bound to a button or any other on/off trigger.
struct button_t {
  // stored
  kind_t type = kind_t::single;
  int vchannel = 0;
  evmode_t mode = evmode_t::ctrl;
  int controller = 0;
  int onvalue = 127;
  int offvalue = 0;
  int key = 0;
  int program = 0;
  rtmsg_t midimsg = rtmsg_t::start;
  int vcfrom = 0;
  int cto = 0;
  char eventname[kNameLen + 1] = {};
  char eventtarget[kNameLen + 1] = {};
  char multiname[kNameLen + 1] = {};
  multimode_t multimode = multimode_t::one;
  std::vector<multievent_t> multi;  // "n_multi" is multi.size()

  // runtime: what a mode "event" redefines. Pointers refer into the same mapping
  // record as this event; copyMapping re-points them into the copy.
  button_t* target_event = nullptr;
  parameter_t* target_param = nullptr;
  int target_index = -1;
  int cycle_pos = 0;
};

struct multievent_t {
  char name[kNameLen + 1] = {};
  button_t button;
  int state = kEntryInactive;  // runtime
};

// A continuous value, bound to a fader, an axis, a ring or a MIDI controller.
struct parameter_t {
  // stored
  kind_t type = kind_t::single;
  int vchannel = 0;
  parmode_t mode = parmode_t::ctrl;
  int controller = 0;
  int minvalue = 0;
  int maxvalue = 127;
  bool inc = false;
  char multiname[kNameLen + 1] = {};
  std::vector<multiparam_t> multi;  // "n_multi" is multi.size()

  // runtime, used by the scratch rings only
  int position = 0;  // 0..3000
  int direction = 1;
};

struct multiparam_t {
  char name[kNameLen + 1] = {};
  parameter_t parameter;
  int state = kEntryInactive;  // runtime
};

struct scratch_t {
  parameter_t scratch;
  bool showlight = false;
  bool invert = false;
  scratchmode_t mode = scratchmode_t::limit;
  sens_t sens = sens_t::normal;
  bool enable_relevent = false;
  button_t relevent;
  int rel_delay = 20;
  long long last_move = -1;  // runtime: ms of the last motion, -1 when no release is pending
};

struct playrec_t {
  playrecmode_t mode = playrecmode_t::playrec;
  button_t play;
  button_t rec;
  button_t button[3];  // stop, play, record
};

struct joy_t {
  parameter_t axis[2];  // X, Y
};

struct fader_t {
  parameter_t fader;
  fadermode_t mode = fadermode_t::trafo;
  button_t a;
  button_t b;
};

struct track_t {
  trackmode_t mode = trackmode_t::mix;
  button_t track[16];   // left 0..7, right 8..15, in ring-position order
  button_t button[3];   // left lock, right lock, solo
  bool light = false;
  bool lightlast = false;
};

struct trackmacro_t {
  bool track[16] = {};
};

struct macro_t {
  macromode_t mode = macromode_t::mix;
  button_t button[4];
  trackmacro_t macro[4];
};

struct warp_t {
  button_t button[3];
};

struct vch_t {
  int cto = 0;
  char name[kVchNameLen + 1] = {};
};

struct vchannel_t {
  int nchannels = 0;
  vch_t ch[kMaxVChannels];
};

struct midiinmapping_t {
  inmode_t mode = inmode_t::key;
  int key = 0;
  button_t button;
  int ctrl = 0;
  parameter_t parameter;
  int ch = -1;  // -1: any channel ("Omni")
};

struct midiinmappings_t {
  std::vector<midiinmapping_t> map;  // "n_map" is map.size()
  thrumode_t thru_mode = thrumode_t::none;
};

struct lights_t {
  lightmode_t mode = lightmode_t::dm2;
  int midictrl = 1;
  int midibutton[8] = {};
  bool showringquick = false;
  int midich = -1;
};

// The mapping record, members in the settings file's order.
struct mapping_t {
  scratch_t scratch[2];  // left, right
  warp_t warp;
  playrec_t playrec;
  joy_t joy;
  fader_t fader;
  track_t tracks;
  macro_t macro;
  vchannel_t vchannel;
  midiinmappings_t midiin;
  lights_t lights[2];  // left, right

  mapping_t() = default;
  // Deep copy, runtime fields included; redefinition targets point into the copy.
  mapping_t(const mapping_t& other);
  mapping_t& operator=(const mapping_t& other);
};

// Fills `m` with the default mapping (File > Reset and the first start). Names are not
// resolved; call resolveMapping (or linkMapping) for that.
void resetMapping(mapping_t& m);

// Deep copy of a whole record; the same as assignment.
void copyMapping(mapping_t& dst, const mapping_t& src);

// True when every stored field of the two records is equal (multi lists recursively).
bool mappingEqual(const mapping_t& a, const mapping_t& b);
bool buttonEqual(const button_t& a, const button_t& b);
bool parameterEqual(const parameter_t& a, const parameter_t& b);

// Resolves every event and parameter in use: clamps virtual channels, finds the
// targets of redefinitions, latches the first entry of every multi list.
void resolveMapping(mapping_t& m);

// Applies `applied` to the live record: copies it over and resolves it. Returns true
// when the two differed (the caller marks its settings file modified).
bool linkMapping(mapping_t& live, const mapping_t& applied);

// What the multi-name lookup found: at most one of the two is set.
struct multi_ref {
  button_t* event = nullptr;
  parameter_t* param = nullptr;
  explicit operator bool() const { return event || param; }
};

// Finds the multi-event (mode "one") or multi-parameter in use that carries `name`;
// the last match in lookup order wins. An empty name finds nothing.
multi_ref findMulti(mapping_t& m, std::string_view name);

// Every name the lookup can find, in lookup order, each once (for the editor).
std::vector<std::string> multiNames(mapping_t& m);

}  // namespace korvex
