// Loading and saving the settings.
#include "looper/engine/vtsettings.h"

#include "looper/engine/vtcommon.h"
#include "looper/engine/vtengine.h"
#include "platform/files/output_file.h"
#include "looper/screen/inifile.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// The name is relative, so the file lives in the working directory; load and save both point the
// engine's INI store at it before using it.
const char* const kSettingsFile = "vantor.ini";
const char* const kSettingsSection = "settings";
const char* const kWelcomeText =
    "Welcome to your first session!\r\n\r\n To make your mixman dm2 work, load the "
    "'vantor.dm2'-into the korvex.exe application.\r\n\r\nAnd always remember..you can "
    "press 'F1' for help anytime!\n\n\nWARNING: markers werken niet 100%, gebruik loop "
    "on/off!";

vtsettings::vtsettings(vtengine* engine) : engine_(engine) {}

vtsettings::~vtsettings() = default;

void vtsettings::load() {
  CIniFile& ini = *engine_->ini;
  ini.path = kSettingsFile;
  ini.load();  // a missing or unreadable file leaves the store as it is
  // A positive stoppedAtLine means the store stopped before the file's end. The copy is made
  // before any key is read, so if no copy can be kept, mayOverwrite_ is already false before save
  // can run.
  if (ini.stoppedAtLine > 0) keepPartlyReadFile(ini.stoppedAtLine, ini.stoppedAtByte);

  const char* s = kSettingsSection;
  midiInDevice = ini.getInt(s, "midiInDevice", 0);
  audioDevice1 = ini.getInt(s, "audioDevice1", 0);
  audioDevice2 = ini.getInt(s, "audioDevice2", 0);
  // Any nonzero stored value becomes 1, so the MIDI thread only ever sees 0 or 1.
  usefx = ini.getInt(s, "usefx", 0) != 0 ? 1 : 0;
  dir1 = ini.getString(s, "dir1", "");
  dir2 = ini.getString(s, "dir2", "");
  bufferlength = ini.getInt(s, "bufferlength", 0);
  numbuffers = ini.getInt(s, "numbuffers", 0);
  useheadphones = ini.getInt(s, "useheadphones", 0);
  // showhelp is not kept as a member: save always writes 1, so the welcome box appears only until
  // the first successful save.
  const int showhelp = ini.getInt(s, "showhelp", 0);

  // The welcome text holds a '%': it is shown as it stands, never as a format.
  if (showhelp == 0) vtmessage("%s", kWelcomeText);

  // The engine takes the folders even when they are empty; save writes a folder key only when it
  // is set, so an empty folder leaves the stored value as it was.
  engine_->folder[0] = dir1;
  engine_->folder[1] = dir2;
  loaded = 1;
}

void vtsettings::keepPartlyReadFile(int line, int byte) {
  // The file is read whole as bytes, so the copy is exact. If the file cannot be opened, `in` is
  // failed and the loop below stops without making a copy.
  std::ifstream in(kSettingsFile, std::ios::binary);
  std::ostringstream original;
  original << in.rdbuf();
  // An earlier copy may hold the only good settings: never write over it.
  std::string error = "no free name for a copy";
  // The names tried are kSettingsFile plus ".bak", then ".bak1" up to ".bak99". When lstat finds
  // anything under a name, even a link, that name is skipped.
  for (int n = 0; n < 100; ++n) {
    std::string candidate = std::string(kSettingsFile) + ".bak";
    if (n > 0) candidate += std::to_string(n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // If replaceFile fails, it fills `error`, and that text is what the box below shows.
    if (!in || !rig::files::replaceFile(candidate, original.str(), &error)) break;
    backupPath = candidate;
    break;
  }
  char what[200];
  std::snprintf(what, sizeof what,
                "'%s' could not be read whole: line %d starts with a character the settings "
                "file cannot hold (byte %d), so the settings from there on were not read.",
                kSettingsFile, line, byte);
  if (!backupPath.empty()) {
    vtmessage("%s\n\nThe file as it was is kept as '%s'. When the looper ends, '%s' is saved "
              "with the settings in use.",
              what, backupPath.c_str(), kSettingsFile);
    return;
  }
  // Without a copy, every later save in this run refuses to write.
  mayOverwrite_ = false;
  vtmessage("%s\n\nNo copy of it could be kept (%s), so the looper will not save its "
            "settings over it.",
            what, error.c_str());
}

bool vtsettings::save() {
  if (!mayOverwrite_) {
    vtlog("vtsettings::save() left '%s' as it was: it was not read whole\n", kSettingsFile);
    return false;
  }
  CIniFile& ini = *engine_->ini;
  ini.path = kSettingsFile;
  const char* s = kSettingsSection;
  ini.putInt(s, "midiInDevice", midiInDevice);
  ini.putInt(s, "audioDevice1", audioDevice1);
  ini.putInt(s, "audioDevice2", audioDevice2);
  ini.putInt(s, "usefx", usefx ? 1 : 0);
  // A start after this save skips the welcome box.
  ini.putInt(s, "showhelp", 1);
  ini.putInt(s, "bufferlength", bufferlength);
  ini.putInt(s, "numbuffers", numbuffers);
  ini.putInt(s, "useheadphones", useheadphones);
  if (!dir2.empty()) ini.putString(s, "dir2", dir2, true);
  if (!dir1.empty()) ini.putString(s, "dir1", dir1, true);
  if (ini.save()) return true;
  vtlog("vtsettings::save() could not write '%s'\n", kSettingsFile);
  vtmessage("Could not save the settings to '%s': %s.\n\nThe file as it was before is kept; "
            "changes made since it was read are lost.",
            kSettingsFile, ini.lastError().c_str());
  return false;
}
