#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/beneath_posix.h"
#include "base/file.h"

namespace nimbrel {

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a chain of symbolic links at path ends in (path itself when it is
// no link). A link whose target does not exist yet gives that target, so the
// write creates it and the link becomes whole.
Result<std::string> followLinks(const std::string& path) {
  std::string cur = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n;
    // The link may grow between lstat and readlink; retry with more room.
    while ((n = ::readlink(cur.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<size_t>(n) >= target.size()) {
      target.resize(target.size() * 2);
    }
    if (n < 0) return Fail(ErrnoError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    cur = !target.empty() && target.front() == '/' ? target : dirOf(cur) + "/" + target;
  }
  return Fail(ErrnoError("open", path, ELOOP));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadFile(const std::string& path) { return ReadFilePrefix(path, SIZE_MAX); }

Result<std::string> ReadFilePrefix(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  FdCloser closer(fd);
  std::string out;
  if (Result<void> res = ReadFdInto(fd, out, max, path); !res) return Fail(res.error());
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                             InPlaceFallback fallback) {
  Result<std::string> file = followLinks(path);
  if (!file) return Fail(file.error());
  // The chain of links ends here; the file is replaced through its
  // directory's descriptor under its own name.
  const size_t slash = file->find_last_of('/');
  const std::string name = slash == std::string::npos ? *file : file->substr(slash + 1);
  const int dirFd = ::open(dirOf(*file).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(ErrnoError("open", path, errno));
  UniqueFd dir(dirFd);
  return ReplaceFileAt(dirFd, name, bytes, mode, fallback, path);
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t next = path.find('/', pos);
    cur = path.substr(0, next == std::string::npos ? path.size() : next);
    pos = next == std::string::npos ? path.size() + 1 : next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir", cur, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", path, ENOTDIR));
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  FdCloser closer(fd);
  return ListDirAt(fd, path);
}

Result<std::vector<DirEntry>> ListDirAt(int dirFd, const std::string& path) {
  // fdopendir takes the descriptor it is given; a duplicate leaves the
  // caller's own open.
  const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open", path, err));
  }
  // A duplicate shares the read position: start from the first entry.
  ::rewinddir(dir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return Fail(ErrnoError("readdirent", path, err));
      }
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    EntryType type;
    switch (e->d_type) {
      case DT_DIR:
        type = EntryType::kDir;
        break;
      case DT_LNK:
        type = EntryType::kLink;
        break;
      case DT_REG:
        type = EntryType::kFile;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of the listing; ask the entry
        // itself, never its target.
        struct stat st {};
        if (::fstatat(dirFd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? EntryType::kDir
               : S_ISLNK(st.st_mode) ? EntryType::kLink
               : S_ISREG(st.st_mode) ? EntryType::kFile
                                     : EntryType::kOther;
        break;
      }
      default:
        type = EntryType::kOther;
        break;
    }
    entries.push_back({n, type});
  }
  ::closedir(dir);
  // std::string compares bytes as unsigned values: byte order.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace nimbrel
