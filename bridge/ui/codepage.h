// Names in korvex's settings files are bytes of the Windows code page the files come
// from (Windows-1252, Western European). The editors show them as that code page and
// write back exactly the bytes that were there, so a name nobody edited never changes
// (redefinitions find their targets by comparing these bytes).
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace korvex {

// Every byte becomes one character. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the control characters of the same number, as
// Windows itself reads them, so that all 256 bytes come back unchanged.
QString fromCp1252(std::string_view bytes);

// The bytes of `text`, one per character; false (and `out` unspecified) when a
// character has no byte in the code page.
bool toCp1252(const QString& text, std::string& out);

// True when every character of `text` has a byte in the code page.
bool fitsCp1252(const QString& text);

}  // namespace korvex
