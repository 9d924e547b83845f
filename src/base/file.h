#pragma once
// File helpers shared by every layer: whole and capped reads, atomic
// replacement, directory creation and directory listing. Writing goes to a
// temporary file in the same directory that is renamed over the target, so a
// crash or a full disk never leaves a truncated file behind. Nothing here
// confines paths to a workspace; callers resolve paths first.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel {

// Owns a file descriptor and closes it on every way out of a scope; movable,
// so a function can hand an open descriptor to its caller.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
using FdCloser = UniqueFd;

// Reads the whole file. A missing file gives an error with the kNotFound
// identity; texts read like "open x: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Reads at most `max` bytes from the start of the file. Reading stops there,
// so a huge file costs no more memory than the part returned. Errors as
// ReadFile.
Result<std::string> ReadFilePrefix(const std::string& path, size_t max);

// Replaces the file at path with bytes atomically. A symbolic link at path is
// followed, so the file it leads to is replaced and the link stays a link. An
// existing file keeps its permission bits and, where allowed, its owner and
// group; a new file gets `mode` less the umask. The directory must exist; a
// directory at path is refused ("open x: is a directory").
//
// With kInPlace, a file whose directory refuses new files but which may
// itself be written is rewritten in place, its old content put back if the
// new cannot be written whole (not atomic: a crash midway leaves it cut). With
// kNone such a write fails and the file stays as it was.
enum class InPlaceFallback { kNone, kInPlace };
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                             InPlaceFallback fallback = InPlaceFallback::kNone);

// Creates the directory and its missing parents with `mode` (less the umask).
Result<void> MakeDirs(const std::string& path, mode_t mode = 0755);

// What a directory entry is, read from the entry itself: a link is kLink
// whatever it points to.
enum class EntryType { kFile, kDir, kLink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;

  bool IsDir() const { return type == EntryType::kDir; }
  bool IsLink() const { return type == EntryType::kLink; }
};

// The entries of the directory at path, "." and ".." left out, sorted by the
// bytes of their names. An entry removed while the listing is read is left
// out. Errors read "open x: ..." and "readdirent x: ...".
Result<std::vector<DirEntry>> ListDir(const std::string& path);
// The same for a directory already open as dirFd (which stays open and owned
// by the caller); `path` only names it in errors.
Result<std::vector<DirEntry>> ListDirAt(int dirFd, const std::string& path);

}  // namespace nimbrel
