// The folder browser a deck's folder is chosen with: the system's directory picker
// titled "Pick a Directory", shown modally on the main thread (Qt Widgets).
//
// Without a display it is not shown: it says so on standard error and answers as if
// cancelled. Tests and scripted runs answer it through the environment:
//   VANTOR_FOLDER_ANSWER=cancel     cancelled
//   VANTOR_FOLDER_ANSWER=PATH       PATH chosen
#pragma once

#include <string>

extern const char* const kPickDirectoryTitle;  // "Pick a Directory"

// True with the chosen folder in `path`; false (path untouched) when cancelled, so that
// the caller can keep the deck's old folder.
bool pickDirectory(std::string& path);
