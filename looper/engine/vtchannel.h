// vtchannel: one deck, bound to a playback system and its master group. It plays one
// track at a time, loops inside the current loop point, moves to the chosen next loop
// point when playback passes a marker (the sync-point callback), and sets its pitch
// from the speed and the short pitch bend.
//
// Threads: the MIDI thread and the main thread give commands, the audio thread runs
// update (and, inside it, the sync-point callback). Every field that several threads
// change or read together (track, channel, loop points, the track's indices and lists)
// is guarded by one mutex, shared by both decks and their audio engine (vtfmod::guard)
// so that the callback, which may come for either deck from a shared system, finds them
// consistent. The guard is held only for list, map and audio-library calls that return
// at once; loading a file and showing a box happen outside it. The small flags that
// the screen and the MIDI handlers read on their own are atomics.
//
// command, toggleLoop and update take the guard; the operations named ...Locked, and
// applyLoop and process, expect the caller to hold it already.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "looper/engine/vtplugin.h"
#include "looper/engine/vttrack.h"
#include "looper/platform/audioservice.h"

class vtfmod;

class vtchannel {
 public:
  // `guard` is the mutex shared with the other deck and the audio engine; null gives
  // the deck a guard of its own. `owner` is the audio engine whose decks the
  // sync-point callback looks through (null: this deck alone).
  vtchannel(vtaudio::System* system, vtaudio::ChannelGroup* group,
            std::mutex* guard = nullptr, vtfmod* owner = nullptr);
  virtual ~vtchannel();

  // The deck's command entry: 0 play, 1 stop, 2 bend up, 3 bend down (each only when
  // no bend runs), 4 speed + 0.005, 5 speed - 0.005, 6 speed 0.
  void command(int number);
  // Loop mode 0 -> 1 -> 2 -> 0, and the loop that goes with it.
  void toggleLoop();
  // The audio thread's step: while playing, update the system (sync callbacks arrive
  // inside; not when `updateSystem` is false because the other deck already updated the
  // system they share this round), apply the pitch, read the position and its
  // percentage. Answers whether it updated the system.
  bool update(bool updateSystem = true);
  // Sets the group's pitch from the speed and the running bend (audio thread, inside
  // update).
  void process();

  // Builds the pitch bend table "speed": 0.15 × cos(k × 11.25°) for k = 0 to 6, then 0.
  void buildSpeedTable();
  // Value `index` of the bend table; its last value (0) from index 8 on.
  float getSine(int index) const;

  bool isPlaying() const { return playing != 0; }

  // With the guard held. justLoaded: the track was loaded for this play, which sets the
  // loop mode and starts the sound.
  void playLocked(bool justLoaded);
  void stopLocked();
  void toggleLoopLocked();
  // Gives the channel new loop points (kept in loopStart and loopEnd) and, unless the
  // track is a stream, the sync-point callback again.
  void applyLoop(int start, int end);
  // What passing sync point `syncIndex` of this deck's channel does.
  void syncPointLocked(int syncIndex);

  std::mutex& guard() const { return *guard_; }

  // The sync-point callback given to the audio library; `user` is the deck.
  static void onSyncPoint(vtaudio::Channel channel, int syncIndex, void* user);

  std::map<std::string, std::vector<float>> tables;
  std::atomic<std::uint8_t> playing{0};
  std::atomic<int> position{0};
  std::atomic<int> loopStart{0};
  std::atomic<int> loopEnd{0};
  std::atomic<int> percentage{0};
  std::atomic<int> loopMode{0};
  std::atomic<std::uint8_t> playHeld{0};
  std::atomic<std::uint8_t> stopHeld{0};
  std::atomic<std::uint8_t> shift{0};
  std::atomic<std::uint8_t> hasLoopPoints{0};
  std::map<std::string, vtplugin> plugins;
  vttrack* track = nullptr;  // guarded
  vtaudio::System* system;
  vtaudio::Channel channel;    // guarded
  vtaudio::Channel fxChannel;  // guarded
  vtaudio::ChannelGroup* group;
  // The deck's own channel group on its system: its track and the FX samples played
  // on it sound there, and its plug-ins process that group only, so that decks sharing
  // a system keep their effects apart. Made by the audio engine; null leaves them in
  // the system's output.
  vtaudio::ChannelGroup* deckGroup = nullptr;
  std::string trackName;  // guarded
  std::atomic<float> speed{-0.1f};
  float lastSpeed = 0.0f;     // audio thread only
  bool lastSpeedSet = false;  // no speed applied yet
  std::atomic<int> bendStep{0};
  std::atomic<std::uint8_t> bendUp{0};
  // Counts the tracks put on the deck, so that a load made outside the guard is only
  // taken over by the track it was made for.
  std::uint64_t trackSerial = 0;  // guarded
  vtfmod* owner;

 private:
  void play();
  std::mutex ownGuard_;
  std::mutex* guard_;
};
