#include "bridge/ui/settings.h"

#include <QSettings>
#include <QString>
#include <algorithm>
#include <cmath>

namespace korvex {

namespace {

// Every value lives in the "Settings" group of the program's profile.
struct Profile {
  QSettings s{"halvik", "korvex"};
  Profile() { s.beginGroup("Settings"); }
  ~Profile() {
    s.endGroup();
    s.sync();
  }
};

std::string str(const QSettings& s, const char* key) {
  return s.value(key, QString()).toString().toStdString();
}

}  // namespace

ProgramSettings readSettings(float tempo) {
  Profile p;
  ProgramSettings out;
  out.outPort = str(p.s, "Midi_out_port");
  out.inPort = str(p.s, "Midi_in_port");
  bool ok = false;
  // Read wide, then limited: a 32-bit read would wrap a huge stored value into a
  // merely large one.
  const double bpm = p.s.value("BPM", static_cast<unsigned>(tempo)).toDouble(&ok);
  out.tempo = ok && std::isfinite(bpm)
                  ? static_cast<float>(std::trunc(std::clamp(bpm, double(kMinTempo), double(kMaxTempo))))
                  : tempo;
  int noteoff = p.s.value("NoteOFF", 0).toInt(&ok);
  out.noteoff = ok ? noteoff : 0;
  return out;
}

void writePortNames(const std::string& outPort, const std::string& inPort) {
  Profile p;
  p.s.setValue("Midi_out_port", QString::fromStdString(outPort));
  p.s.setValue("Midi_in_port", QString::fromStdString(inPort));
}

void writeSettings(const ProgramSettings& st) {
  Profile p;
  p.s.setValue("Midi_out_port", QString::fromStdString(st.outPort));
  p.s.setValue("Midi_in_port", QString::fromStdString(st.inPort));
  p.s.setValue("BPM", static_cast<unsigned>(st.tempo));
  p.s.setValue("NoteOFF", st.noteoff);
}

std::string readLastFile() {
  Profile p;
  return str(p.s, "lastfile");
}

void writeLastFile(const std::string& path) {
  Profile p;
  p.s.setValue("lastfile", QString::fromStdString(path));
}

}  // namespace korvex
