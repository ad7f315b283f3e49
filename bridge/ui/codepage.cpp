#include "bridge/ui/codepage.h"

namespace korvex {

namespace {

// 0x80 ... 0x9F; the rest of the code page is Latin-1 (the byte is the code point).
// The undefined bytes keep their own number.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

char16_t decode(unsigned char b) { return b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b); }

// The byte of a character, or -1 when it has none.
int encode(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int k = 0; k < 32; ++k)
    if (kHigh[k] == c) return 0x80 + k;
  return -1;
}

}  // namespace

QString fromCp1252(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (char b : bytes) text += QChar(decode(static_cast<unsigned char>(b)));
  return text;
}

bool toCp1252(const QString& text, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) {
    const int b = encode(c.unicode());
    if (b < 0) return false;
    out += static_cast<char>(b);
  }
  return true;
}

bool fitsCp1252(const QString& text) {
  std::string bytes;
  return toCp1252(text, bytes);
}

}  // namespace korvex
