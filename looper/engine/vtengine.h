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

  // The worker threads' entry: 0 = update both decks, 1 = take the MIDI messages waiting.
  void command(int number, int argument = 0);
  // After a MIDI message was taken: on the non-real-time output, logs it with the frame
  // the recording has reached ("vantor: MIDI 90 01 7f taken at frame 44100").
  void logOnTimeline(const std::vector<unsigned char>& message);

  // Lists the files of `folder` matching `pattern` ("*.wav"; letter case ignored) into
  // `list`, in the order the file system gives them; folders are skipped. An empty
  // folder name lists nothing. False when the folder cannot be read (errno tells why).
  static bool listFolder(const std::string& folder, const std::string& pattern,
                         std::vector<std::string>& list);

  // Rebuilds deck d's track list and tracks from its folder ("*.wav", then "*.mp3";
  // deck A also lists the FX folder) and puts the first track on the deck; then d is
  // the selected deck and a redraw is requested. A playing deck is stopped first.
  // A deck folder that cannot be read is named in a box, with the reason.
  void rescanDeck(int d);
  // Makes `path` deck d's folder (in the settings and the engine), saves the settings
  // and rescans the deck.
  void setFolder(int d, const std::string& path);
  // Steps the selected deck's track index by +1 or -1 (wrapping) and puts that track
  // on the deck.
  void stepTrack(int direction);
  // Makes `deck` the selected deck and, when it has a loaded track and loops (mode 1
  // or 2), chooses loop point `index` to follow (at once when the deck is stopped).
  void setMarker(int deck, int index);
  // Selected deck = the other one.
  void toggleSelected();
  // The deck command (vtchannel::command) on the selected deck.
  void selectedCommand(int number);
  // Copies both decks into the snapshot record (under the decks' guard) and gives it.
  vtsnapshot* fillSnapshot();
  // The name of marker k of the deck's track, the label of loop point k; empty when
  // there is none.
  std::string markerName(int deck, int k);

  // Destroys the owned objects in their fixed order: audio engine, MIDI input,
  // snapshot, INI store (the settings last).
  void destroy();

  std::atomic<int> selected{0};
  // The track and FX lists change under the audio engine's guard (vtfmod::lock): the
  // MIDI thread reads them under it, the main thread (which alone changes them) may
  // read them directly.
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

 private:
  // Set at the end of init: the output records (non-real-time), so each MIDI message
  // taken is logged on its timeline.
  bool logsTimeline_ = false;
};

// The engine, created on first use.
vtengine* getEngine();
// Deletes the engine (program end); the next getEngine() makes a new one.
void destroyEngine();

// The folders and pattern the engine uses beside the deck folders.
extern const char* const kFxFolder;       // "FX"
extern const char* const kPluginFolder;   // "VST"
extern const char* const kPluginPattern;  // shared libraries: "*.so"
