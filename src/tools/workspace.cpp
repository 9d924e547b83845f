/*
 * Builds a Workspace from a directory path by making it absolute, cleaning it and checking that it
 * is a directory, then holds the root open as an O_PATH descriptor. The path checks compare
 * candidate paths with the root after its links are resolved afresh on each call, falling back to
 * the stored root when that resolution fails. Rel prefers the resolved root only when it differs
 * from the stored one, so a workspace reached through a link names its files without "../".
 */
#include "tools/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs_path.h"
#include "base/strings.h"

namespace nimbrel::tools {

Result<std::shared_ptr<Workspace>> Workspace::New(const std::string& path) {
  std::string abs = path;
  // An empty or relative path is joined to the current directory before cleaning; an empty one
  // therefore denotes the current directory itself.
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", "", errno));
    abs = std::string(buf) + "/" + path;
  }
  abs = CleanPath(abs);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return Fail(ErrnoError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("workspace root is not a directory: {}", abs));
  return std::make_shared<Workspace>(std::move(abs));
}

Workspace::Workspace(std::string root)
    : root_(std::move(root)), rootFd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Result<std::string> Workspace::BeneathRoot(const std::string& abs) const {
  const std::string real = resolvedRoot();
  const std::string clean = CleanPath(abs);
  // Both sides are compared in resolved form, so Resolve's results, which lie under the resolved
  // root, pass even when root_ is a link.
  if (!PathInside(clean, real)) return Fail(Errorf("path escapes workspace: {}", Quote(abs)));
  return RelPath(real, clean);
}

std::string Workspace::resolvedRoot() const {
  std::string real = RealPath(root_);
  return real.empty() ? root_ : real;
}

Result<std::string> Workspace::Resolve(const std::string& path) const {
  // Resolving against the resolved root rather than root_ gives results the prefix that
  // BeneathRoot and Rel test for.
  return ResolveUnder(resolvedRoot(), path);
}

std::string Workspace::Rel(const std::string& abs) const {
  // Empty or relative input has no root to be related to and is returned as given.
  if (abs.empty() || abs.front() != '/') return abs;
  const std::string clean = CleanPath(abs);
  // Resolve hands out paths under the resolved root; when the workspace was
  // reached through a link, relate those to it so the model never sees its own
  // files as "../" paths.
  const std::string real = resolvedRoot();
  if (real != root_ && PathInside(clean, real)) return RelPath(real, clean);
  return RelPath(root_, clean);
}

}  // namespace nimbrel::tools
