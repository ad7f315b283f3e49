// korvex's program settings: the per-user profile of organisation "halvik",
// application "korvex", group "Settings".
#pragma once

#include <string>

namespace korvex {

struct ProgramSettings {
  std::string outPort;   // "Midi_out_port"
  std::string inPort;    // "Midi_in_port"
  float tempo = 140.0f;  // "BPM", stored as an unsigned integer
  int noteoff = 0;       // "NoteOFF"
};

// The tempo range the MIDI Settings dialog offers; a stored tempo is held to it.
inline constexpr int kMinTempo = 20;
inline constexpr int kMaxTempo = 200;

// Reads the ports, "BPM" (default: `tempo`; limited to kMinTempo ... kMaxTempo, as
// a tempo far out of range would flood the output with clock) and "NoteOFF"
// (default 0).
ProgramSettings readSettings(float tempo);
// The writers answer false when the profile could not be written (the file as it was
// stays: it is replaced in one step).
bool writePortNames(const std::string& outPort, const std::string& inPort);
// Writes the ports, the tempo truncated to an integer, and the note-off flag.
bool writeSettings(const ProgramSettings& s);

std::string readLastFile();
bool writeLastFile(const std::string& path);

// The profile's file, for messages.
std::string profilePath();

}  // namespace korvex
