#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"

namespace nimbrel {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  const std::string tmp(name.data());

  // mkstemp creates 0600; give the file the target's bits (or the new-file
  // bits less the umask) before it becomes visible under the real name.
  struct stat st {};
  mode_t want;
  if (::stat(path.c_str(), &st) == 0) {
    want = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    want = mode & ~mask;
  }
  Result<void> res = writeAll(fd, bytes, path);
  if (res && ::fchmod(fd, want) != 0) res = Fail(ErrnoError("chmod", path, errno));
  if (res && ::fsync(fd) != 0) res = Fail(ErrnoError("sync", path, errno));
  if (::close(fd) != 0 && res) res = Fail(ErrnoError("close", path, errno));
  if (res && ::rename(tmp.c_str(), path.c_str()) != 0) res = Fail(ErrnoError("rename", path, errno));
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

}  // namespace nimbrel
