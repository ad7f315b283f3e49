// vtfmod: the looper's audio engine. Owns the playback systems (one per output device
// in use), the two decks and the FX sample, lists the output devices, checks the audio
// library's version and loads the effect plug-ins into each deck's system.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "looper/engine/vtchannel.h"
#include "looper/engine/vttrack.h"
#include "looper/platform/audioservice.h"

class vtengine;

class vtfmod {
 public:
  explicit vtfmod(vtengine* engine);
  virtual ~vtfmod();

  // Adds the next deck on output device `driver`: deck B shares deck A's system when
  // both use the same device, else gets a system of its own. A third deck is refused.
  void addSoundCard(int driver);
  // Lists the output devices and checks the library's version (initFMOD).
  void init();
  void initFMOD();
  // Ends the program (fatal box) when `version` is older than kRequiredVersion.
  static void checkVersion(unsigned version);
  // For every deck: builds its bend table and, with effects on, loads every file of its
  // plug-in list in order.
  void loadPlugins();
  // Loads "VST/<file>" into deck d's system; a box names the path when it fails.
  void loadPlugin(int deck, const std::string& file);
  // Releases the FX sound, both decks' tracks, then each deck: its channel, group,
  // plug-ins and system (a shared system once); then the driver names.
  void destroy();

  // Unloads and deletes every track of deck d and empties its table; the deck lets go
  // of its track when it was one of them.
  void destroyTracks(int d);
  // Puts the track named `name` on deck d (stopping the deck, unloading its old track,
  // speed 0); it is loaded at the deck's next play. A name not in the table shows the
  // box "could not find vtfmod::track[ d ][ 'name' ]" and changes nothing.
  void selectTrack(const std::string& name, int d);
  // Plays FX sample i of the engine's FX list on deck d's system, releasing the one
  // before; nothing when there is no sample i.
  void playFX(int i, int d);
  // Moves the FX sample to three quarters of its length.
  void cutFX();
  // The audio thread's step: updates deck A, then deck B. A playback system the decks
  // share is updated once a round, by the first playing deck: on the non-real-time
  // output an update mixes the recording's next stretch, so a second one would run the
  // recording twice as fast as the decks play.
  void updateDecks();

  // The guard of the decks, their tracks, the track tables and the engine's track and
  // FX lists (see vtchannel.h). Readers on other threads (the screen drawing a track's
  // loop points) hold it while they look.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(guard); }

  // With the guard held: selectTrack without its box (false when the name is not in
  // the table), and taking deck d's tracks out of the table (the deck lets go of its
  // track when it was one of them) so that the caller can delete them after letting go
  // of the guard. selectTrackLocked unloads the old track but hands its sound over in
  // `oldSound` (null when none), for the caller to release after letting go of the
  // guard (releaseSound).
  bool selectTrackLocked(const std::string& name, int d, vtaudio::Sound*& oldSound);
  std::map<std::string, std::unique_ptr<vttrack>> takeTracksLocked(int d);

  static constexpr unsigned kRequiredVersion = 0x00040724;

  vtaudio::Sound* fxSound = nullptr;
  vtaudio::ChannelGroup* groups[2] = {nullptr, nullptr};
  int numDrivers = 0;
  unsigned version = 0;
  int fxDeck = 0;
  vtaudio::System* systems[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<vtchannel>> decks;
  std::map<std::string, std::unique_ptr<vttrack>> track[2];
  std::vector<std::string> driverNames;
  vtengine* engine;
  std::mutex guard;

 private:
  // Says, in the log and on the error output, where deck `deck` plays: the output
  // device by index and name, with deck A when it shares deck A's system, or plainly
  // that there is no sound output.
  void sayOutput(int deck, bool withDeckA);

  std::set<std::string> failedPlugins_;  // plug-ins the user was told could not load
};

// Releases a sound handed over by selectTrackLocked; null is ignored.
void releaseSound(vtaudio::Sound* sound);
// Unloads and deletes tracks taken out of a table.
void deleteTracks(std::map<std::string, std::unique_ptr<vttrack>>& tracks);

extern const char* const kTrackNotFoundText;  // "could not find vtfmod::track[ %i ][ '%s' ]"


// The output device names, listed through a temporary audio engine.
std::vector<std::string> listAudioDrivers();
