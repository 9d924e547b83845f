#include "base/beneath_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <vector>

#include "base/fs_path.h"

namespace nimbrel {

namespace {

// The elements of rel with empty and "." ones left out; false when one is
// "..", which could climb out of the directory.
bool splitElements(std::string_view rel, std::vector<std::string>& out) {
  for (const std::string_view comp : PathElements(rel)) {
    if (comp == "..") return false;
    out.emplace_back(comp);
  }
  return true;
}

// True when rel goes on after its last real element ("a/", "a/.", "a/./"),
// which names that element only when it is a directory.
bool endsInDirMark(std::string_view rel) {
  std::string_view rest = rel;
  for (;;) {
    if (rest.ends_with('/')) {
      rest.remove_suffix(1);
    } else if (rest == "." || rest.ends_with("/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  return rest.size() != rel.size() && !rest.empty();
}

// Refuses what no descriptor walk should be handed: an over-long path (the
// kernel's lookup would fail with a text callers might misread) and a NUL
// byte (the kernel would see only the part before it).
int checkRel(std::string_view rel) {
  if (rel.size() >= PATH_MAX) return ENAMETOOLONG;
  if (rel.find('\0') != std::string_view::npos) return EINVAL;
  // An absolute path would start again from "/", not beneath the directory.
  if (rel.starts_with('/')) return EXDEV;
  return 0;
}

// The error of a failed open; errno keeps the reason for callers that word
// their own message.
std::unexpected<Error> failOpen(const std::string& shown, int err) {
  Error e = ErrnoError("open", shown, err);
  errno = err;
  return Fail(std::move(e));
}

// Set once the kernel has said it has no openat2; later calls go element by
// element at once. Shared by every thread; a stale read only costs one
// failed system call.
std::atomic<bool> noOpenat2{false};

Result<void> writeAt(int fd, std::string_view bytes, off_t offset, const std::string& shown) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", shown, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Creates a fresh temporary file in the directory open as dirFd. The name
// has a fixed short length, so it is valid wherever the target's own name
// is, even one of 255 bytes.
int createTemp(int dirFd, mode_t mode, std::string& tmp) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  thread_local std::minstd_rand rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()) ^
                                    counter.fetch_add(1));
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = ".nimbrel-tmp-";
    for (int i = 0; i < 6; ++i) tmp += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

// Rewrites the file in place, for a file that may be written in a directory
// that may not. The old content is read first and put back when the new
// content cannot be written whole, so a full disk or a size limit leaves the
// file as it was (as far as writing the old bytes back succeeds).
Result<void> rewriteInPlace(int parentFd, const std::string& name, std::string_view content,
                            const std::string& shown) {
  const int fd = ::openat(parentFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", shown, errno));
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("not a regular file: {}", shown));
  std::string old;
  Result<void> res = ReadFdInto(fd, old, SIZE_MAX, shown);
  if (!res) return res;
  res = writeAt(fd, content, 0, shown);
  if (res && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    res = Fail(ErrnoError("truncate", shown, errno));
  }
  if (res && ::fsync(fd) != 0) res = Fail(ErrnoError("sync", shown, errno));
  if (!res) {
    // Best effort: the old bytes fit where they were before. The first
    // error is the one reported.
    if (writeAt(fd, old, 0, shown) && ::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
    }
  }
  if (::close(owner.release()) != 0 && res) res = Fail(ErrnoError("close", shown, errno));
  return res;
}

}  // namespace

Result<UniqueFd> OpenBeneathByElements(int dirFd, std::string_view rel, int flags, mode_t mode,
                                       const std::string& shown) {
  if (const int err = checkRel(rel)) return failOpen(shown, err);
  std::vector<std::string> elems;
  if (!splitElements(rel, elems)) return failOpen(shown, EXDEV);
  if (elems.empty()) {
    const int fd = ::openat(dirFd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return failOpen(shown, errno);
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int at = dirFd;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    const int fd = ::openat(at, elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link here fails with ENOTDIR (O_DIRECTORY checks the link itself);
    // report it as the link it is.
    if (fd < 0) {
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at, elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return failOpen(shown, err);
    }
    cur = UniqueFd(fd);
    at = fd;
  }
  // A trailing "/" (or "/.") asks for a directory, as it does of the
  // kernel's lookup.
  const int dirFlag = endsInDirMark(rel) ? O_DIRECTORY : 0;
  const int fd = ::openat(at, elems.back().c_str(), flags | dirFlag | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failOpen(shown, errno);
  UniqueFd out(fd);
  if (flags & O_PATH) {
    // O_PATH with O_NOFOLLOW hands out the link itself instead of failing.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failOpen(shown, errno);
    if (S_ISLNK(st.st_mode)) return failOpen(shown, ELOOP);
  }
  return out;
}

Result<UniqueFd> OpenBeneath(int dirFd, std::string_view rel, int flags, mode_t mode,
                             const std::string& shown) {
  if (const int err = checkRel(rel)) return failOpen(shown, err);
  // openat2 would allow a ".." that stays beneath; both ways refuse it alike.
  if (std::vector<std::string> elems; !splitElements(rel, elems)) return failOpen(shown, EXDEV);
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) == O_CREAT || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno != EINTR && errno != EAGAIN) break;
    }
    if (errno != ENOSYS) return failOpen(shown, errno);
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  return OpenBeneathByElements(dirFd, rel, flags, mode, shown);
}

Result<void> ReadFdInto(int fd, std::string& out, size_t max, const std::string& shown) {
  char buf[65536];
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", shown, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFileBeneath(int dirFd, std::string_view rel, size_t max,
                                    const std::string& shown) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer that may never come.
  Result<UniqueFd> fd = OpenBeneath(dirFd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, shown);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("not a regular file: {}", shown));
  std::string out;
  if (Result<void> res = ReadFdInto(fd->get(), out, max, shown); !res) return Fail(res.error());
  return out;
}

Result<UniqueFd> OpenDirBeneath(int dirFd, std::string_view rel, const std::string& shown) {
  return OpenBeneath(dirFd, rel, O_RDONLY | O_DIRECTORY, 0, shown);
}

Result<void> MakeDirsBeneath(int dirFd, std::string_view rel, mode_t mode,
                             const std::string& shown) {
  if (const int err = checkRel(rel)) return Fail(ErrnoError("mkdir", shown, err));
  std::vector<std::string> elems;
  if (!splitElements(rel, elems)) return Fail(ErrnoError("mkdir", shown, EXDEV));
  UniqueFd cur;
  int at = dirFd;
  for (const std::string& e : elems) {
    if (::mkdirat(at, e.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir", shown, errno));
    }
    const int fd = ::openat(at, e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR for a file and for a link alike: neither may stand here.
      return Fail(ErrnoError("mkdir", shown, errno));
    }
    cur = UniqueFd(fd);
    at = fd;
  }
  return {};
}

Result<UniqueFd> OpenParentBeneath(int dirFd, std::string_view rel, std::string& name,
                                   const std::string& shown) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  name = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") {
    return Fail(ErrnoError("open", shown, EISDIR));
  }
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
  return OpenBeneath(dirFd, parent, O_PATH | O_DIRECTORY, 0, shown);
}

void RemoveTreeAt(int parentFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parentFd, name.c_str(), 0);
    return;
  }
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    UniqueFd dir(fd);
    // Entries of a directory can be removed only when it is writable.
    if ((st.st_mode & 0700) != 0700) ::fchmod(fd, (st.st_mode & 07777) | 0700);
    if (Result<std::vector<DirEntry>> entries = ListDirAt(fd, name)) {
      for (const DirEntry& e : *entries) RemoveTreeAt(fd, e.name);
    }
  }
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

Result<void> ReplaceFileAt(int parentFd, const std::string& name, std::string_view bytes,
                           mode_t mode, InPlaceFallback fallback, const std::string& shown) {
  struct stat st {};
  const bool exists = ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (S_ISLNK(st.st_mode)) return Fail(ErrnoError("open", shown, ELOOP));
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("open", shown, EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("not a regular file: {}", shown));
  }

  // An existing file's content may be private: the temporary file stays 0600
  // until it is complete and takes the old mode. A new file is created with
  // `mode` and the kernel applies the umask.
  std::string tmp;
  const int fd = createTemp(parentFd, exists ? 0600 : mode, tmp);
  if (fd < 0) {
    const int err = errno;
    if (exists && fallback == InPlaceFallback::kInPlace &&
        (err == EACCES || err == EPERM || err == EROFS)) {
      return rewriteInPlace(parentFd, name, bytes, shown);
    }
    return Fail(ErrnoError("open", shown, err));
  }

  Result<void> res = writeAt(fd, bytes, 0, shown);
  if (res && exists) {
    // Keep the owner when we may (root editing a user's file). Refused for an
    // ordinary user on someone else's file: the file then belongs to whoever
    // wrote it, as with any editor's save. chown clears set-user-ID bits, so
    // the mode is set after it.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) res = Fail(ErrnoError("chmod", shown, errno));
  }
  if (res && ::fsync(fd) != 0) res = Fail(ErrnoError("sync", shown, errno));
  if (::close(fd) != 0 && res) res = Fail(ErrnoError("close", shown, errno));
  if (res && ::renameat(parentFd, tmp.c_str(), parentFd, name.c_str()) != 0) {
    res = Fail(ErrnoError("rename", shown, errno));
  }
  if (!res) ::unlinkat(parentFd, tmp.c_str(), 0);
  return res;
}

}  // namespace nimbrel
