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

class SettingsFile {
 public:
  // Loads the default mapping into `live` (with its names resolved).
  explicit SettingsFile(mapping_t& live);

  // Loads `path` into the live mapping. On failure the live mapping and the modified
  // flag are unchanged and `error` holds the reason.
  bool loadFile(const std::string& path, std::string& error);
  // Writes the live mapping to `path`; false when the file cannot be written whole.
  bool saveFile(const std::string& path);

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
