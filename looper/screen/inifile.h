// CIniFile: an in-memory store of a text settings file (sections, name=value entries,
// comments) that keeps file order and writes the file back in a fixed layout.
//
// Names keep the form they were stored with; lookups compare lower-cased copies when
// caseInsensitive is set (always, in this program). Nothing is sorted: new sections,
// entries and comments go to the end. Indices are 32-bit unsigned; noID (all bits set)
// means "not found".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CIniFile {
 public:
  using index_t = std::uint32_t;
  static constexpr index_t noID = 0xFFFFFFFFu;

  struct section {
    std::vector<std::string> entryNames;
    std::vector<std::string> entryValues;  // parallel to entryNames
    std::vector<std::string> comments;     // without their comment character
  };

  explicit CIniFile(std::string path = "");
  virtual ~CIniFile();

  bool caseInsensitive = true;
  std::string path;
  std::vector<section> sections;
  std::vector<std::string> sectionNames;  // parallel to sections
  std::vector<std::string> headerComments;

  // Reads `path` and adds what it holds to the store (the store is not cleared first).
  // A UTF-8 byte-order mark at the very start of the file is skipped.
  // False when the file cannot be opened, when a line starts with a byte that is not
  // printable (what was read before stays; stoppedAtLine tells where), or when the
  // store ends up with no section.
  bool load();
  // The line (from 1) and its first byte where the last load stopped before the end of
  // the file; 0 when it read the file whole or could not open it.
  int stoppedAtLine = 0;
  int stoppedAtByte = 0;

  // Writes the store to `path`, replacing the file in one step: the text goes to a
  // temporary file in the same folder, which is renamed over the old file only once it
  // is completely written and flushed to disk. On any failure the old file stays as it
  // was, nothing is left behind, the answer is false and lastError() says why. A path
  // that names something other than a regular file (a device, a folder) is refused.
  bool save() const;
  const std::string& lastError() const { return lastError_; }
  // The file's text as save writes it.
  std::string text() const;

  index_t findSection(const std::string& name) const;
  index_t findEntry(index_t sectionID, const std::string& name) const;
  index_t addSection(const std::string& name);

  std::string getString(const std::string& sectionName, const std::string& name,
                        const std::string& def = "") const;
  int getInt(const std::string& sectionName, const std::string& name, int def = 0) const;
  double getFloat(const std::string& sectionName, const std::string& name,
                  double def = 0.0) const;
  // Scans the value with a scanf format into the targets that follow (at most 16);
  // answers the number of targets filled, 0 when the entry is missing or empty.
  int getFormatted(const std::string& sectionName, const std::string& name,
                   const char* format, ...) const
      __attribute__((format(scanf, 4, 5)));

  bool putString(const std::string& sectionName, const std::string& name,
                 const std::string& value, bool create = true);
  bool putInt(const std::string& sectionName, const std::string& name, int value);
  bool putFloat(const std::string& sectionName, const std::string& name, double value);
  bool putFormatted(const std::string& sectionName, const std::string& name,
                    const char* format, ...) __attribute__((format(printf, 4, 5)));

  bool addSectionComment(const std::string& sectionName, const std::string& text);
  void addHeaderComment(const std::string& text) { headerComments.push_back(text); }

  index_t numSections() const { return static_cast<index_t>(sections.size()); }
  std::string getSectionName(index_t sectionID) const;
  index_t numEntries(index_t sectionID) const;
  std::string getEntryName(index_t sectionID, index_t entryID) const;
  std::string getEntryValue(index_t sectionID, index_t entryID) const;
  index_t numSectionComments(index_t sectionID) const;
  std::string getSectionComment(index_t sectionID, index_t commentID) const;
  index_t numHeaderComments() const { return static_cast<index_t>(headerComments.size()); }
  std::string getHeaderComment(index_t commentID) const;

  bool deleteEntry(const std::string& sectionName, const std::string& name);
  bool deleteSection(const std::string& sectionName);
  bool deleteSectionComment(const std::string& sectionName, index_t commentID);
  bool deleteSectionComments(const std::string& sectionName);
  bool deleteHeaderComment(index_t commentID);
  // Empties the store (the path stays).
  void erase();

 private:
  mutable std::string lastError_;
  bool namesEqual(const std::string& a, const std::string& b) const;
};
