/*
 * Turns events, parameters and MIDI input mappings into the one-line texts the editors show, each
 * one built from printf-style pieces joined as std::string.
 */
#include "bridge/ui/summary.h"

#include <cstdio>

namespace korvex {

namespace {

template <class... Args>
std::string format(const char* fmt, Args... args) {
  // snprintf cuts anything past 159 characters and always ends the buffer, so a long name gives a
  // shortened summary.
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

const char* realtimeName(rtmsg_t msg) {
  switch (msg) {
    case rtmsg_t::start: return "start";
    case rtmsg_t::stop: return "stop";
    case rtmsg_t::cont: return "continue";
  }
  // Any rtmsg_t value outside the three named ones gives an empty name.
  return "";
}

std::string eventSummary(const button_t& e) {
  if (e.type == kind_t::multi) return "Multiple events";
  switch (e.mode) {
    case evmode_t::ctrl: return format("controller %i (on=%i, off=%i)", e.controller, e.onvalue, e.offvalue);
    case evmode_t::key: return format("MIDI note %i", e.key);
    case evmode_t::prg: return format("change to program %i", e.program);
    case evmode_t::midimsg: return format("MIDI message '%s'", realtimeName(e.midimsg));
    // Channels are stored from 0 and shown from 1, e.g. vcfrom 0 and cto 9 read "set channel '1'
    // to MIDI-ch 10".
    case evmode_t::vchannel: return format("set channel '%i' to MIDI-ch %i", e.vcfrom + 1, e.cto + 1);
    case evmode_t::event: return format("set event '%s' to '%s'", e.eventname, e.eventtarget);
  }
  return "";
}

std::string parameterSummary(const parameter_t& p) {
  if (p.type == kind_t::multi) return "Multiple parameters";
  if (p.mode == parmode_t::bend) return "pitch-bend";
  // E.g. controller 7, min 0, max 127, inc set, half mode gives "ctrl 7 (min=0, max=127, inc, from
  // the centre)".
  return format("ctrl %i (min=%i, max=%i", p.controller, p.minvalue, p.maxvalue) + (p.inc ? ", inc" : "") +
         (p.mode == parmode_t::half ? ", from the centre)" : ")");
}

std::string inMappingSummary(const midiinmapping_t& m) {
  // A negative ch leaves out the channel part; ch 0 adds "of ch 1 ".
  std::string channel = m.ch < 0 ? std::string() : format("of ch %i ", m.ch + 1);
  if (m.mode == inmode_t::key) return format("MIDI note %i ", m.key) + channel + "to: " + eventSummary(m.button);
  return format("MIDI ctrl %i ", m.ctrl) + channel + "to: " + parameterSummary(m.parameter);
}

}  // namespace korvex
