// Replacing a file so that a reader only ever finds the old or the new bytes, never a
// torn mix: a full disk, a crash or a killed process halfway leaves the old file.
#pragma once

#include <string>

// Writes `bytes` to a temporary file beside `path` (the same folder, so the rename
// stays on one file system), flushes it to disk and renames it over `path`; then
// flushes the folder so the rename itself is kept. A link at `path` is followed and
// its target replaced. The new file keeps the old file's permissions, or gets the
// usual ones (0666 less the process's umask) when there was none.
// Refuses a path that names anything but a regular file. On failure the old file is
// untouched, the temporary file is removed, `error` (when given) says why, and the
// answer is false.
bool replaceFileAtomically(const std::string& path, const std::string& bytes,
                           std::string* error = nullptr);
