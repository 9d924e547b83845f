#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "tools/args.h"
#include "tools/binary.h"
#include "tools/diff.h"

namespace nimbrel::tools {

namespace {

ToolOutput failed(Error e) { return ToolOutput{std::string(), std::move(e)}; }
ToolOutput done(std::string text) { return ToolOutput{std::move(text), std::nullopt}; }

// --- Reading ---------------------------------------------------------------

// At most `max` bytes from the start of the file. Reading stops there, so a
// huge file costs no more memory than the part that is returned.
Result<std::string> readPrefix(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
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

// --- Writing ---------------------------------------------------------------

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

std::string tempName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  const size_t slash = path.find_last_of('/');
  return fmt::format("{}.{}.tmp-{:x}-{:x}", path.substr(0, slash + 1), path.substr(slash + 1),
                     seed ^ static_cast<unsigned>(::getpid()), counter.fetch_add(1));
}

// Rewrites the file in place, for a file that may be written in a directory
// that may not. The old content is read first and put back when the new
// content cannot be written whole, so a full disk or a size limit leaves the
// file as it was (as far as writing the old bytes back succeeds).
Result<void> rewriteInPlace(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string old;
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
    old.append(buf, static_cast<size_t>(n));
  }
  Result<void> res = writeAt(fd, content, 0, path);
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

// Replaces the file's content without ever leaving it half written: the new
// content goes to a temporary file beside it, which takes the old file's
// mode (and owner, where allowed) and is renamed over it. A new file gets
// 0644 less the umask. Only when the directory refuses new files but the file
// itself may be written is it rewritten in place.
Result<void> replaceFile(const std::string& path, std::string_view content) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("open", path, EISDIR));
    // A file its owner made read-only stays protected, as an in-place write
    // would be refused too.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return Fail(ErrnoError("open", path, errno));
    }
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempName(path);
    // An existing file's content may be private: the temporary file stays
    // 0600 until it is complete and takes the old mode. A new file is
    // created 0644 and the kernel applies the umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    if (exists && (err == EACCES || err == EPERM)) return rewriteInPlace(path, content);
    return Fail(ErrnoError("open", path, err));
  }

  Result<void> res = writeAt(fd, content, 0, path);
  if (res && exists) {
    // Keep the owner when we may (root editing a user's file); chown clears
    // set-user-ID bits, so the mode is set after it.
    // Refused for an ordinary user on someone else's file: the file then
    // belongs to whoever wrote it, as with any editor's save.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) res = Fail(ErrnoError("chmod", path, errno));
  }
  if (res && ::fsync(fd) != 0) res = Fail(ErrnoError("sync", path, errno));
  if (::close(fd) != 0 && res) res = Fail(ErrnoError("close", path, errno));
  if (res && ::rename(tmp.c_str(), path.c_str()) != 0) {
    res = Fail(ErrnoError("rename", path, errno));
  }
  if (!res) ::unlink(tmp.c_str());
  return res;
}

std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// --- edit_file's shared computation ----------------------------------------

struct editPlan {
  std::string path;  // resolved
  std::string oldContent;
  std::string newContent;
};

Result<editPlan> computeEdit(const Workspace& ws, const std::string& raw) {
  std::string path, oldString, newString;
  if (auto ok = DecodeArgs(
          raw, {{"path", &path}, {"old_string", &oldString}, {"new_string", &newString}});
      !ok) {
    return Fail(ok.error());
  }
  if (path.empty()) return Fail("path is required");
  if (oldString.empty()) return Fail("old_string is required");
  Result<std::string> abs = ws.Resolve(path);
  if (!abs) return Fail(abs.error());
  Result<std::string> content = nimbrel::ReadFile(*abs);
  if (!content) return Fail(content.error());

  // Exact byte matches, each search resuming after the previous match; two
  // are enough to know the text is not unique.
  const size_t first = content->find(oldString);
  if (first == std::string::npos) {
    return Fail(Errorf("old_string not found in {}", utf8::Sanitize(ws.Rel(*abs))));
  }
  if (content->find(oldString, first + oldString.size()) != std::string::npos) {
    return Fail(Errorf("old_string is not unique in {}; add more surrounding context",
                       utf8::Sanitize(ws.Rel(*abs))));
  }
  editPlan plan{*abs, std::move(*content), std::string()};
  const size_t newSize = plan.oldContent.size() - oldString.size() + newString.size();
  if (newSize > kWriteLimit) {
    return Fail(
        Errorf("edited file ({} bytes) would exceed limit of {} bytes", newSize, kWriteLimit));
  }
  plan.newContent.reserve(newSize);
  plan.newContent.append(plan.oldContent, 0, first);
  plan.newContent.append(newString);
  plan.newContent.append(plan.oldContent, first + oldString.size());
  return plan;
}

}  // namespace

// --- read_file -------------------------------------------------------------

std::string ReadFile::Description() const {
  return "Read the contents of a UTF-8 text file in the workspace and return them.";
}

std::string ReadFile::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative path to the file"}},"required":["path"]})";
}

ToolOutput ReadFile::Execute(const Ctx&, const std::string& raw) {
  std::string path;
  if (auto ok = DecodeArgs(raw, {{"path", &path}}); !ok) return failed(ok.error());
  if (path.empty()) return failed(Error("path is required"));
  Result<std::string> abs = WS->Resolve(path);
  if (!abs) return failed(abs.error());
  // One byte past the limit tells a file that needs cutting from one that
  // fits exactly.
  Result<std::string> content = readPrefix(*abs, kReadLimit + 1);
  if (!content) return failed(content.error());
  if (content->size() > kReadLimit) {
    // The size test comes first: a long file is returned cut whatever it
    // holds. A character split by the cut becomes U+FFFD.
    content->resize(kReadLimit);
    return done(utf8::Sanitize(*content) + "\n... [truncated]");
  }
  if (isBinary(*content)) return done("binary file");
  return done(utf8::Sanitize(*content));
}

// --- list_dir --------------------------------------------------------------

std::string ListDir::Description() const {
  return "List the entries (files and subdirectories) of a directory in the workspace.";
}

std::string ListDir::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative directory path; use \".\" for the root"}},"required":["path"]})";
}

ToolOutput ListDir::Execute(const Ctx&, const std::string& raw) {
  std::string path;
  if (auto ok = DecodeArgs(raw, {{"path", &path}}); !ok) return failed(ok.error());
  Result<std::string> abs = WS->Resolve(path.empty() ? std::string(".") : path);
  if (!abs) return failed(abs.error());

  DIR* dir = ::opendir(abs->c_str());
  if (dir == nullptr) return failed(ErrnoError("open", *abs, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return failed(ErrnoError("readdirent", *abs, err));
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A link is listed by its bare name whatever it points to, so only the
    // entry itself is looked at, never its target.
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    if (isDir) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  if (names.empty()) return done("(empty directory)");
  // std::string compares bytes as unsigned values: byte order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += '\n';
    out += name;
  }
  return done(utf8::Sanitize(out));
}

// --- write_file ------------------------------------------------------------

std::string WriteFile::Description() const {
  return "Create or overwrite a text file in the workspace with the given contents.";
}

std::string WriteFile::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative path to write"},"content":{"type":"string","description":"Full contents to write to the file"}},"required":["path","content"]})";
}

ToolOutput WriteFile::Execute(const Ctx&, const std::string& raw) {
  std::string path, content;
  if (auto ok = DecodeArgs(raw, {{"path", &path}, {"content", &content}}); !ok) {
    return failed(ok.error());
  }
  if (path.empty()) return failed(Error("path is required"));
  if (content.size() > kWriteLimit) {
    return failed(
        Errorf("write content ({} bytes) exceeds limit of {} bytes", content.size(), kWriteLimit));
  }
  Result<std::string> abs = WS->Resolve(path);
  if (!abs) return failed(abs.error());
  if (Result<void> made = MakeDirs(parentDir(*abs), 0755); !made) return failed(made.error());
  if (Result<void> written = replaceFile(*abs, content); !written) {
    return failed(written.error());
  }
  return done(fmt::format("wrote {} bytes to {}", content.size(), utf8::Sanitize(WS->Rel(*abs))));
}

Result<std::string> WriteFile::Preview(const Ctx&, const std::string& raw) {
  std::string path, content;
  if (auto ok = DecodeArgs(raw, {{"path", &path}, {"content", &content}}); !ok) {
    return Fail(ok.error());
  }
  if (path.empty()) return Fail("path is required");
  Result<std::string> abs = WS->Resolve(path);
  if (!abs) return Fail(abs.error());
  // Any failure to read, absence included, shows the write as all new.
  const std::string old = nimbrel::ReadFile(*abs).value_or(std::string());
  return diffText(WS->Rel(*abs), old, content);
}

// --- edit_file -------------------------------------------------------------

std::string EditFile::Description() const {
  return "Replace an exact substring in a workspace file. old_string must appear exactly once; "
         "everything else is left unchanged. Prefer this over write_file for targeted edits to "
         "existing files. Include enough surrounding context to make old_string unique.";
}

std::string EditFile::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative path to edit"},"old_string":{"type":"string","description":"Exact text to replace; must be unique in the file"},"new_string":{"type":"string","description":"Replacement text"}},"required":["path","old_string","new_string"]})";
}

ToolOutput EditFile::Execute(const Ctx&, const std::string& raw) {
  Result<editPlan> plan = computeEdit(*WS, raw);
  if (!plan) return failed(plan.error());
  if (Result<void> written = replaceFile(plan->path, plan->newContent); !written) {
    return failed(written.error());
  }
  return done(fmt::format("edited {}", utf8::Sanitize(WS->Rel(plan->path))));
}

Result<std::string> EditFile::Preview(const Ctx&, const std::string& raw) {
  Result<editPlan> plan = computeEdit(*WS, raw);
  if (!plan) return Fail(plan.error());
  return diffText(WS->Rel(plan->path), plan->oldContent, plan->newContent);
}

}  // namespace nimbrel::tools
