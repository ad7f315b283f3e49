#pragma once
// The pictures compiled into the program, by name: "help.gif",
// "data/font_terminal_8.gif" and "data/font_myriad_36.gif". The bytes are the GIF files
// of this folder, turned into arrays when the program is built.

#include <cstddef>
#include <string_view>

struct vtembedded {
    const unsigned char* data = nullptr;  // null for an unknown name
    size_t size = 0;
};

vtembedded embeddedPicture(std::string_view name);
