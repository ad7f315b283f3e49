// vttrack: one sound file of a deck's track list, with the markers stored in the file
// and the loop points they delimit. vtmarker and vtlooppoint are its records.
//
// A track is not safe to use from two threads by itself: the deck's guard (vtfmod)
// covers every track that a deck can reach.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "looper/platform/audioservice.h"

struct vtmarker {
  int index = -1;      // the sync point it came from (unset for "begin")
  std::string name;    // as stored in the file
  int offset = 0;      // PCM bytes
  int percentage = 0;  // share of the track (hidden markers only)
};

struct vtlooppoint {
  vtmarker start;      // the marker it begins at
  vtmarker end;        // the marker it ends at
  int percentage = 0;  // its length as a share of the track, truncated
};

class vttrack {
 public:
  explicit vttrack(const std::string& name);
  virtual ~vttrack();

  // Opens the sound (an MP3, by ".mp3" in the name, as a stream) and sets it to loop
  // for ever; marks the track loaded even when the file cannot be opened.
  void load(vtaudio::System* system);
  // Releases the sound; the track is no longer loaded.
  void unload();
  // Unloads without releasing: the track is no longer loaded and the sound (null when
  // there was none) is handed to the caller, who releases it. A deck lets go of its
  // track under its guard and releases the sound after letting go of the guard, since
  // releasing a stream waits for the library's decoder and closes the file.
  vtaudio::Sound* takeSound();
  // The sound's length in PCM bytes; 0 without a sound.
  int length() const;
  // Turns the sound's sync points into markers, hidden markers and loop points (at
  // most kMaxLoopPoints; a box says when more were found). Nothing for a stream.
  void buildLoopPoints();
  // Chooses the loop point to follow, clamped to the track's loop points; `immediate`
  // (the deck is stopped) makes it the current one at the next play.
  void setNextLoopPoint(int index, bool immediate);
  // The first loop point that strictly contains `position`; 0 when none does.
  int loopPointAt(int position) const;
  // Takes over what `other` loaded (sound, stream flag, markers, loop points) and
  // leaves it unloaded: a deck loads into a scratch track outside its guard and moves
  // the result in under it.
  void adopt(vttrack& other);

  static constexpr int kMaxLoopPoints = 11;
  // The "end" sync point announces the end marker this many bytes before the end.
  static constexpr int kEndSyncLead = 2000;
  // The end marker lies this many bytes before the end of the sound.
  static constexpr int kEndMarkerLead = 2;

  std::string name;
  std::string path = "no filename set";
  bool pending = true;
  bool stream = false;
  int current = 0;
  int next = 0;
  bool loaded = false;
  vtaudio::Sound* sound = nullptr;
  std::map<int, vtmarker> hiddenMarkers;
  std::vector<vtmarker> markers;
  std::vector<vtlooppoint> loopPoint;
};

extern const char* const kTooManyLoopPointsText;
