// `audiotool mark`: writes loop markers into a WAV file, at given times, every few
// bars of the music's beat, or at its note onsets.
#pragma once

namespace audiotool {

extern const char* const kMarkUsage;

// Runs the command on argv[2...] (argv[1] is "mark"); answers the exit status.
int markCommand(int argc, char** argv);

}  // namespace audiotool
