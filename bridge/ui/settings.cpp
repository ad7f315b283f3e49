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
  bool open = true;
  Profile() { s.beginGroup("Settings"); }
  ~Profile() {
    if (open) commit();
  }
  // Writes the profile out (Qt replaces the file in one step) and answers whether that
  // worked.
  bool commit() {
    open = false;
    s.endGroup();
    s.sync();
    return s.status() == QSettings::NoError;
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

bool writePortNames(const std::string& outPort, const std::string& inPort) {
  Profile p;
  p.s.setValue("Midi_out_port", QString::fromStdString(outPort));
  p.s.setValue("Midi_in_port", QString::fromStdString(inPort));
  return p.commit();
}

bool writeSettings(const ProgramSettings& st) {
  Profile p;
  p.s.setValue("Midi_out_port", QString::fromStdString(st.outPort));
  p.s.setValue("Midi_in_port", QString::fromStdString(st.inPort));
  p.s.setValue("BPM", static_cast<unsigned>(st.tempo));
  p.s.setValue("NoteOFF", st.noteoff);
  return p.commit();
}

std::string readLastFile() {
  Profile p;
  return str(p.s, "lastfile");
}

bool writeLastFile(const std::string& path) {
  Profile p;
  p.s.setValue("lastfile", QString::fromStdString(path));
  return p.commit();
}

std::string profilePath() { return QSettings("halvik", "korvex").fileName().toStdString(); }

}  // namespace korvex
