// CIniFile: load, save and the name/value operations.
#include "looper/screen/inifile.h"

#include "platform/files/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Printable in the C locale: the space and the visible ASCII characters. Written out
// so that a user locale set by the dialog library cannot change what loads.
bool printableC(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Only ASCII letters are lowered, by arithmetic, so comparisons never depend on the locale; bytes
// above 0x7F compare as they are.
char lowerC(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The C library's decimal conversion as atoi does it: blanks, a sign, digits up to the
// first other character; no digits gives 0. Out-of-range numbers saturate.
int toInt(const std::string& s) {
  errno = 0;
  // strtol stops at the first non-digit: "12abc" gives 12 and "abc" gives 0. On overflow it
  // returns LONG_MAX or LONG_MIN, which the checks cut to int; where long is 64-bit, "99999999999"
  // becomes INT_MAX.
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string formatted(const char* format, va_list args) {
  va_list copy;
  // The measuring call consumes a va_list, so it runs on a copy and the original is used once, for
  // the write.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error gives an empty string, which putFormatted then stores as the value.
  if (n < 0) return {};
  // One byte more than n for the terminator vsnprintf writes, dropped by the resize: "%d" of 42
  // gives n 2, a buffer of 3, and "42".
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

CIniFile::CIniFile(std::string p) : path(std::move(p)) {}

CIniFile::~CIniFile() = default;

bool CIniFile::namesEqual(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  if (!caseInsensitive) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerC(a[i]) != lowerC(b[i])) return false;
  return true;
}

bool CIniFile::load() {
  stoppedAtLine = 0;
  stoppedAtByte = 0;
  // The fclose deleter closes the file on every return, the early ones included.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) return false;

  // Editors on some desktops start a UTF-8 file with a byte-order mark. It marks the
  // encoding, not a line: skip it, or the whole file would stop at its first byte.
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  unsigned char head[3] = {};
  const size_t got = std::fread(head, 1, sizeof head, f.get());
  // With fewer than three bytes or no mark, rewinding makes those bytes part of the first line.
  if (got != sizeof head || std::memcmp(head, kBom, sizeof kBom) != 0) std::rewind(f.get());

  std::string current;  // the section entries and comments go to
  std::string line;
  int lineNumber = 0;
  bool more = true;
  while (more) {
    line.clear();
    ++lineNumber;
    int c;
    while ((c = std::fgetc(f.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without a newline is still handled; an empty read at end of file ends the loop.
    if (c == EOF) {
      more = false;
      if (line.empty()) break;
    }
    // One trailing CR is dropped, so CRLF files give the same names and values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;

    const unsigned char first = static_cast<unsigned char>(line[0]);
    // Only a line's first byte is checked; later bytes are kept whatever they are.
    if (!printableC(first)) {
      std::printf("Failing on char %d\n", first);
      std::fflush(stdout);
      stoppedAtLine = lineNumber;
      stoppedAtByte = first;
      return false;
    }
    // The earliest of these characters decides the line: "a=b;c" is entry a with value "b;c",
    // "x;y=1" is the comment "y=1", and a line with none of them is skipped.
    const size_t p = line.find_first_of(";#[=");
    if (p == std::string::npos) continue;
    switch (line[p]) {
      case ';':
      case '#': {
        std::string text = line.substr(p + 1);
        // Until a section exists, comments are header comments; after that they go to the section
        // being read.
        if (!sections.empty()) addSectionComment(current, text);
        else headerComments.push_back(text);
        break;
      }
      case '=':
        // With create set, an entry before any header makes a section named "". Spaces stay: "a =
        // 1" stores name "a " and value " 1".
        putString(current, line.substr(0, p), line.substr(p + 1), true);
        break;
      case '[': {
        // The name runs to the last ']', so "[a]b]" names "a]b"; a line with no ']' after '[' is
        // ignored and current stays.
        const size_t q = line.rfind(']');
        if (q == std::string::npos || q <= p) break;
        current = line.substr(p + 1, q - p - 1);
        // addSection always appends, so a repeated header adds a second section of that name;
        // findSection finds the first, and entries read after the repeat land there.
        addSection(current);
        break;
      }
    }
  }
  // Sections in the store before this load count too.
  return !sections.empty();
}

std::string CIniFile::text() const {
  std::string out;
  // Every comment comes back behind ';', those read with '#' included; a section's comments
  // precede its entries whatever order they were read in.
  for (const std::string& c : headerComments) out += ";" + c + "\n";
  if (!headerComments.empty()) out += "\n";
  for (size_t s = 0; s < sections.size(); ++s) {
    out += "[" + sectionNames[s] + "]\n";
    for (const std::string& c : sections[s].comments) out += ";" + c + "\n";
    for (size_t e = 0; e < sections[s].entryNames.size(); ++e)
      out += sections[s].entryNames[e] + "=" + sections[s].entryValues[e] + "\n";
    out += "\n";
  }
  return out;
}

bool CIniFile::save() const {
  // Cleared first so an earlier failure's message does not outlast a successful save; the member
  // is mutable because save is const.
  lastError_.clear();
  // Whole strings are written, so a value holding any byte comes back as it was read.
  if (!rig::files::replaceFile(path, text(), &lastError_)) return false;
  return true;
}

CIniFile::index_t CIniFile::findSection(const std::string& name) const {
  for (size_t i = 0; i < sectionNames.size(); ++i)
    if (namesEqual(sectionNames[i], name)) return static_cast<index_t>(i);
  return noID;
}

CIniFile::index_t CIniFile::findEntry(index_t sectionID, const std::string& name) const {
  // noID, like any index past the end, gives noID.
  if (sections.empty() || sectionID >= sections.size()) return noID;
  const auto& names = sections[sectionID].entryNames;
  for (size_t i = 0; i < names.size(); ++i)
    if (namesEqual(names[i], name)) return static_cast<index_t>(i);
  return noID;
}

CIniFile::index_t CIniFile::addSection(const std::string& name) {
  sectionNames.push_back(name);
  sections.emplace_back();
  return static_cast<index_t>(sections.size() - 1);
}

std::string CIniFile::getString(const std::string& sectionName, const std::string& name,
                                const std::string& def) const {
  const index_t s = findSection(sectionName);
  if (s == noID) return def;
  const index_t e = findEntry(s, name);
  if (e == noID) return def;
  // A present but empty value is returned as is, not def.
  return sections[s].entryValues[e];
}

int CIniFile::getInt(const std::string& sectionName, const std::string& name, int def) const {
  char buf[32];
  // The default takes the same text path as a stored value; 32 bytes hold any int. An entry
  // present but empty gives 0, not def.
  std::snprintf(buf, sizeof buf, "%d", def);
  return toInt(getString(sectionName, name, buf));
}

double CIniFile::getFloat(const std::string& sectionName, const std::string& name,
                          double def) const {
  char buf[512];
  // "%f" keeps six decimals, so a default of 1e-7 comes back as 0; 512 bytes hold the longest "%f"
  // of a finite double, over 300 digits.
  std::snprintf(buf, sizeof buf, "%f", def);
  return std::atof(getString(sectionName, name, buf).c_str());
}

int CIniFile::getFormatted(const std::string& sectionName, const std::string& name,
                           const char* format, ...) const {
  const std::string value = getString(sectionName, name, "");
  if (value.empty()) return 0;
  va_list args;
  va_start(args, format);
  // vsscanf returns EOF when input ends before the first conversion; that is reported as 0.
  int n = std::vsscanf(value.c_str(), format, args);
  va_end(args);
  return n < 0 ? 0 : n;
}

bool CIniFile::putString(const std::string& sectionName, const std::string& name,
                         const std::string& value, bool create) {
  // Names are matched with namesEqual, so an existing section or entry keeps its stored spelling
  // and only the value changes.
  index_t s = findSection(sectionName);
  if (s == noID) {
    if (!create) return false;
    s = addSection(sectionName);
  }
  section& sec = sections[s];
  index_t e = findEntry(s, name);
  // With create false, a missing section or entry leaves the store unchanged and gives false.
  if (e == noID) {
    if (!create) return false;
    sec.entryNames.push_back(name);
    sec.entryValues.push_back(value);
    return true;
  }
  sec.entryValues[e] = value;
  return true;
}

bool CIniFile::putInt(const std::string& sectionName, const std::string& name, int value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d", value);
  return putString(sectionName, name, buf, true);
}

bool CIniFile::putFloat(const std::string& sectionName, const std::string& name, double value) {
  char buf[512];
  // Six decimals: 0.1234567 is stored as "0.123457".
  std::snprintf(buf, sizeof buf, "%f", value);
  return putString(sectionName, name, buf, true);
}

bool CIniFile::putFormatted(const std::string& sectionName, const std::string& name,
                            const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string value = formatted(format, args);
  va_end(args);
  return putString(sectionName, name, value, true);
}

bool CIniFile::addSectionComment(const std::string& sectionName, const std::string& text) {
  const index_t s = findSection(sectionName);
  if (s == noID) return false;
  sections[s].comments.push_back(text);
  return true;
}

std::string CIniFile::getSectionName(index_t sectionID) const {
  // Out-of-range indices, noID among them, give an empty string or 0 in these accessors.
  return sectionID < sectionNames.size() ? sectionNames[sectionID] : std::string();
}

CIniFile::index_t CIniFile::numEntries(index_t sectionID) const {
  return sectionID < sections.size() ? static_cast<index_t>(sections[sectionID].entryNames.size())
                                     : 0;
}

std::string CIniFile::getEntryName(index_t sectionID, index_t entryID) const {
  if (sectionID >= sections.size() || entryID >= sections[sectionID].entryNames.size()) return {};
  return sections[sectionID].entryNames[entryID];
}

std::string CIniFile::getEntryValue(index_t sectionID, index_t entryID) const {
  if (sectionID >= sections.size() || entryID >= sections[sectionID].entryValues.size()) return {};
  return sections[sectionID].entryValues[entryID];
}

CIniFile::index_t CIniFile::numSectionComments(index_t sectionID) const {
  return sectionID < sections.size() ? static_cast<index_t>(sections[sectionID].comments.size())
                                     : 0;
}

std::string CIniFile::getSectionComment(index_t sectionID, index_t commentID) const {
  if (sectionID >= sections.size() || commentID >= sections[sectionID].comments.size()) return {};
  return sections[sectionID].comments[commentID];
}

std::string CIniFile::getHeaderComment(index_t commentID) const {
  return commentID < headerComments.size() ? headerComments[commentID] : std::string();
}

bool CIniFile::deleteEntry(const std::string& sectionName, const std::string& name) {
  const index_t s = findSection(sectionName);
  if (s == noID) return false;
  const index_t e = findEntry(s, name);
  if (e == noID) return false;
  // Both parallel vectors lose the same index so names and values stay paired; later entries'
  // indices drop by one.
  sections[s].entryNames.erase(sections[s].entryNames.begin() + e);
  sections[s].entryValues.erase(sections[s].entryValues.begin() + e);
  return true;
}

bool CIniFile::deleteSection(const std::string& sectionName) {
  const index_t s = findSection(sectionName);
  if (s == noID) return false;
  // When several sections share the name, only the first is removed.
  sections.erase(sections.begin() + s);
  sectionNames.erase(sectionNames.begin() + s);
  return true;
}

bool CIniFile::deleteSectionComment(const std::string& sectionName, index_t commentID) {
  const index_t s = findSection(sectionName);
  if (s == noID || commentID >= sections[s].comments.size()) return false;
  sections[s].comments.erase(sections[s].comments.begin() + commentID);
  return true;
}

bool CIniFile::deleteSectionComments(const std::string& sectionName) {
  const index_t s = findSection(sectionName);
  if (s == noID) return false;
  sections[s].comments.clear();
  return true;
}

bool CIniFile::deleteHeaderComment(index_t commentID) {
  if (commentID >= headerComments.size()) return false;
  headerComments.erase(headerComments.begin() + commentID);
  return true;
}

// path, caseInsensitive, stoppedAtLine and stoppedAtByte keep their values.
void CIniFile::erase() {
  sections.clear();
  sectionNames.clear();
  headerComments.clear();
}
