// korvex's settings files (".dm2"): a whole mapping as a small XML document with the
// root "Korvex" and its "version" (5 written; 2 to 5 read). Every stored field is one
// element named after it, with the attributes "type" (its type name) and "i" (its
// index in an array, else 0), in the record's order.
//
// The settings-file object points at the live mapping and holds the modified flag. A
// load replaces the live mapping only through Link, so the caller pauses processing
// around loadFile (and around link).
#pragma once

#include <string>
#include <string_view>

#include "bridge/mapping/mapping.h"

namespace korvex {

inline constexpr int kSettingsVersion = 5;

// The document of a mapping, as the files hold it.
std::string writeMappingText(const mapping_t& m);

// Reads a document into `into`, which starts from the defaults. On failure returns
// false with one of the load error texts ("Config file is corrupt", "Incompatible
// version. ...", "Error reading config file"); `into` is then unspecified. The
// version found in the root is stored in `version` when given.
bool readMappingText(std::string_view text, mapping_t& into, std::string& error, int* version = nullptr);

// The deepest nesting of multi-events (or multi-parameters) inside one another that a
// file may hold. Nothing sensible needs more, and a bound keeps a hostile file from
// exhausting the stack of the reader and of everything that walks the record later.
inline constexpr int kMaxMultiNesting = 16;

// The largest settings file read. A file holds a few dozen kilobytes; the parse takes
// about 30 times a file's size in memory, so a bound keeps a wrong file (a disk image,
// a log) from taking all of it.
inline constexpr std::size_t kMaxSettingsFileBytes = 8u << 20;

// The most items a count in the file can say (an unsigned7): the MIDI input mappings
// and the entries of each multi list.
inline constexpr std::size_t kMaxFileListItems = 127;

// Why `m` cannot be saved whole: names the first list longer than a file can count,
// or "" when every list fits.
std::string listTooLongForFile(const mapping_t& m);

// Reads a settings file into `into` without touching the live mapping: only a regular
// file of at most kMaxSettingsFileBytes is read (a pipe or a device is never waited
// on), then parsed and checked. Needs no pause of the processing thread. On failure
// `error` holds one of the load error texts.
bool readMappingFile(const std::string& path, mapping_t& into, std::string& error, int* version = nullptr);

class SettingsFile {
 public:
  // Loads the default mapping into `live` (with its names resolved).
  explicit SettingsFile(mapping_t& live);

  // Loads `path` into the live mapping: readMappingFile, then adopt. On failure the
  // live mapping and the modified flag are unchanged and `error` holds the reason.
  // A program whose processing thread runs reads first and pauses only for adopt.
  bool loadFile(const std::string& path, std::string& error);
  // Makes a record read from a file of `version` the live mapping (Link) and clears the
  // modified flag. The caller pauses processing.
  void adopt(const mapping_t& fresh, int version);

  // Writes the live mapping to `path` (saveMapping of the live mapping).
  bool saveFile(const std::string& path, std::string* error = nullptr);
  // Writes `m` (a copy of the live mapping taken while processing was paused) to
  // `path`: the whole file is written beside it and takes its place only when complete,
  // so a failure leaves the previous file as it was. Refuses a path that is not a
  // regular file and a list longer than the file can count. On success the modified
  // flag is cleared; on failure `error` says why.
  bool saveMapping(const mapping_t& m, const std::string& path, std::string* error = nullptr);

  // Applies a record to the live mapping (Link); marks the settings modified when it
  // differs from what was live.
  void link(const mapping_t& applied);

  bool modified() const { return modified_; }
  void setModified(bool modified) { modified_ = modified; }
  // The version of the file being (or last) read.
  int version() const { return version_; }

 private:
  mapping_t& live_;
  int version_ = kSettingsVersion;
  bool modified_ = false;
};

}  // namespace korvex
