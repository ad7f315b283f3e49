#pragma once
// The pictures built into the program: the two character sheets and the help picture.

#include <string_view>

#include "looper/screen/pixel.h"

inline constexpr std::string_view kHelpPicture = "help.gif";
inline constexpr std::string_view kSmallFontPicture = "data/font_terminal_8.gif";
inline constexpr std::string_view kBigFontPicture = "data/font_myriad_36.gif";

// Decodes the built-in picture of that name into `image`; false for an unknown name.
bool loadBuiltinPicture(std::string_view name, vtimage& image);
