#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>

#include "base/file.h"

namespace nimbrel {

namespace {

// Appends up to `max` bytes read from fd to out.
Result<void> readInto(int fd, std::string& out, size_t max, const std::string& path) {
  char buf[65536];
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Result<void> writeAt(int fd, std::string_view bytes, off_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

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

// Creates a fresh temporary file in dir. The name has a fixed short length,
// so it is valid wherever the target's own name is, even one of 255 bytes.
int createTemp(const std::string& dir, mode_t mode, std::string& tmp) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  thread_local std::minstd_rand rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()) ^
                                    counter.fetch_add(1));
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".nimbrel-tmp-";
    for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    tmp = dir == "/" ? "/" + name : dir + "/" + name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

// Rewrites the file in place, for a file that may be written in a directory
// that may not. The old content is read first and put back when the new
// content cannot be written whole, so a full disk or a size limit leaves the
// file as it was (as far as writing the old bytes back succeeds).
Result<void> rewriteInPlace(const std::string& file, std::string_view content,
                            const std::string& path) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string old;
  Result<void> res = readInto(fd, old, SIZE_MAX, path);
  if (!res) {
    ::close(fd);
    return res;
  }
  res = writeAt(fd, content, 0, path);
  if (res && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    res = Fail(ErrnoError("truncate", path, errno));
  }
  if (res && ::fsync(fd) != 0) res = Fail(ErrnoError("sync", path, errno));
  if (!res) {
    // Best effort: the old bytes fit where they were before. The first
    // error is the one reported.
    if (writeAt(fd, old, 0, path) && ::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
    }
  }
  if (::close(fd) != 0 && res) res = Fail(ErrnoError("close", path, errno));
  return res;
}

}  // namespace

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadFile(const std::string& path) { return ReadFilePrefix(path, SIZE_MAX); }

Result<std::string> ReadFilePrefix(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  FdCloser closer(fd);
  std::string out;
  if (Result<void> res = readInto(fd, out, max, path); !res) return Fail(res.error());
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                             InPlaceFallback fallback) {
  Result<std::string> file = followLinks(path);
  if (!file) return Fail(file.error());
  struct stat st {};
  const bool exists = ::stat(file->c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(ErrnoError("open", path, EISDIR));

  // An existing file's content may be private: the temporary file stays 0600
  // until it is complete and takes the old mode. A new file is created with
  // `mode` and the kernel applies the umask.
  std::string tmp;
  const int fd = createTemp(dirOf(*file), exists ? 0600 : mode, tmp);
  if (fd < 0) {
    const int err = errno;
    if (exists && fallback == InPlaceFallback::kInPlace &&
        (err == EACCES || err == EPERM || err == EROFS)) {
      return rewriteInPlace(*file, bytes, path);
    }
    return Fail(ErrnoError("open", path, err));
  }

  Result<void> res = writeAt(fd, bytes, 0, path);
  if (res && exists) {
    // Keep the owner when we may (root editing a user's file). Refused for an
    // ordinary user on someone else's file: the file then belongs to whoever
    // wrote it, as with any editor's save. chown clears set-user-ID bits, so
    // the mode is set after it.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) res = Fail(ErrnoError("chmod", path, errno));
  }
  if (res && ::fsync(fd) != 0) res = Fail(ErrnoError("sync", path, errno));
  if (::close(fd) != 0 && res) res = Fail(ErrnoError("close", path, errno));
  if (res && ::rename(tmp.c_str(), file->c_str()) != 0) {
    res = Fail(ErrnoError("rename", path, errno));
  }
  if (!res) ::unlink(tmp.c_str());
  return res;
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
