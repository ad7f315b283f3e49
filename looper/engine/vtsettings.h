// vtsettings: the looper's settings, kept in "vantor.ini" (section "settings") in the
// working directory through the engine's INI store.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class vtengine;

class vtsettings {
 public:
  explicit vtsettings(vtengine* engine);
  virtual ~vtsettings();

  // Reads every key (missing ones give their defaults), shows the welcome message on a
  // first start, and copies the folders into the engine.
  // A file that stops loading before its end (a line the store cannot read) would lose
  // what follows that line at the next save: its bytes are first kept beside it (see
  // backupPath) and a box tells the user. When no copy can be made, the file is never
  // saved over.
  void load();
  // Writes every key back, creating missing ones; the folders only when set. The file
  // is replaced in one step; when that fails the old file stays and a box says why.
  // Answers whether the file was written.
  bool save();

  // Where the file as it was before a partial load was kept; empty when it was read whole.
  std::string backupPath;

  std::atomic<std::uint8_t> loaded{0};
  std::atomic<std::uint8_t> usefx{0};  // read by the MIDI thread
  int audioDevice1 = 0;
  int audioDevice2 = 0;
  int midiInDevice = 0;
  std::string dir1;
  std::string dir2;
  int bufferlength = 0;
  int numbuffers = 0;
  int useheadphones = 0;

 private:
  void keepPartlyReadFile(int line, int byte);

  vtengine* engine_;
  bool mayOverwrite_ = true;  // false when a partly read file could not be kept
};

// The settings file, its section and the welcome text of a first start.
extern const char* const kSettingsFile;     // "vantor.ini"
extern const char* const kSettingsSection;  // "settings"
extern const char* const kWelcomeText;
