// vtengine: the looper's one core object, reached from every thread through getEngine().
// It owns the settings, the MIDI input, the audio engine, the INI store and the deck
// snapshot, and keeps the per-deck track lists, folders and track indices.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class vtsettings;
class vtmidiin;
class vtfmod;
class CIniFile;
struct vtsnapshot;

class vtengine {
 public:
  vtengine();
  virtual ~vtengine();

  // The start-up steps: settings, snapshot, audio engine, MIDI input, sound cards, MIDI
  // port, drivers, folder scans, plug-ins, deck selection, MIDI enabled. True on success.
  bool init();

  // The worker threads' entry: 0 = update both decks, 1 = poll MIDI input once.
  void command(int number, int argument = 0);

  // Lists the files of `folder` matching `pattern` ("*.wav"; letter case ignored) into
  // `list`, in the order the file system gives them; folders are skipped. An empty
  // folder name lists nothing.
  static void listFolder(const std::string& folder, const std::string& pattern,
                         std::vector<std::string>& list);

  // Lists deck d's folder ("*.wav", then "*.mp3") into its track list (deck A also
  // lists the FX folder), makes d the selected deck and requests a redraw.
  void rescanDeck(int d);

  // Destroys the owned objects in their fixed order: audio engine, MIDI input,
  // snapshot, INI store (the settings last).
  void destroy();

  std::atomic<int> selected{0};
  std::vector<std::string> trackList[2];
  std::vector<std::string> fxList;
  std::vector<std::string> pluginList[2];
  std::string folder[2];
  std::atomic<int> trackIndex[2] = {0, 0};

  std::unique_ptr<vtsettings> settings;
  std::unique_ptr<vtmidiin> midiin;
  std::unique_ptr<vtfmod> fmod;
  std::unique_ptr<CIniFile> ini;
  std::unique_ptr<vtsnapshot> snapshot;
};

// The engine, created on first use.
vtengine* getEngine();
// Deletes the engine (program end); the next getEngine() makes a new one.
void destroyEngine();

// The folders and pattern the engine uses beside the deck folders.
extern const char* const kFxFolder;       // "FX"
extern const char* const kPluginFolder;   // "VST"
extern const char* const kPluginPattern;  // shared libraries: "*.so"
