#pragma once
// File helpers: whole-file reading and atomic replacement. Writing goes to a
// temporary file in the same directory that is renamed over the target, so a
// crash or a full disk never leaves a truncated file behind.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace nimbrel {

// Reads the whole file. A missing file gives an error with the kNotFound
// identity; texts read like "open x: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Writes bytes to path atomically. A new file gets `mode` (less the umask);
// an existing one keeps its permission bits. The directory must exist.
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Creates the directory and its missing parents with `mode` (less the umask).
Result<void> MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace nimbrel
