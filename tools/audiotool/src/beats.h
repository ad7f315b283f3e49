// Where the music's hits and beats are: note onsets (found by aubio, then placed on
// the exact frame where the hit's attack begins), the tempo and beats (aubio's beat
// tracker), and from both a beat grid with its bars.
//
// A beat tracker finds beats but not which of them starts a bar. The grid takes the
// bar's first beat from the hits' loudness: when one beat in four is clearly louder
// than the others (an accented downbeat), that one; otherwise the first beat that is
// hit after the silence at the start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audiotool {

struct Onset {
  std::int64_t frame = 0;  // first frame of the attack
  float level = 0;         // the hit's peak level (0..1) just after it
};

// The whole file as one channel (the mean of its channels). False with the reason.
bool readMono(const std::string& path, std::vector<float>* mono, int* rate, std::string* error);

// Note onsets, at least `minGapSeconds` apart, in time order.
std::vector<Onset> detectOnsets(const std::vector<float>& mono, int rate, double minGapSeconds);

// Moves a detected onset near `detected` to the frame where the attack begins (not
// before `from`): where the level of the next 10 ms rises most above that of the 10 ms
// before it.
std::int64_t attackFrame(const std::vector<float>& mono, std::int64_t detected, std::int64_t from, int rate);

// Beat times (frames) from aubio's beat tracker, and its tempo.
std::vector<double> trackBeats(const std::vector<float>& mono, int rate, double* bpm);

struct BeatGrid {
  double period = 0;        // frames per beat
  double origin = 0;        // the first bar's first beat, exactly (may lie a little before 0)
  double bpm = 0;
  std::int64_t downbeat = 0;  // the same on a frame of the track
  bool accented = false;    // the downbeat was found by its accent (else: the first hit)
};

// Fits a beat grid to the onsets: the tempo from `beats` (aubio's), chosen between it,
// its double and its half by which one the strong hits fill, refined by a least-squares
// line through the hits on the grid. `bpm` > 0 fixes the tempo instead; `firstFrame`
// >= 0 fixes the downbeat. False with the reason when the audio holds too few beats.
bool fitBeatGrid(const std::vector<Onset>& onsets, const std::vector<double>& beats, int rate, double bpm,
                 std::int64_t firstFrame, BeatGrid* grid, std::string* error);

}  // namespace audiotool
