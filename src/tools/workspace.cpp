#include "tools/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace nimbrel::tools {

namespace {

// Lexical cleaning of an absolute path: collapses repeated slashes, drops "."
// and resolves ".." against the preceding name (".." at the top stays at "/").
// Does not touch the file system.
std::string cleanAbs(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// The components of a clean absolute path ("/" has none).
std::vector<std::string_view> components(std::string_view clean) {
  std::vector<std::string_view> parts;
  size_t pos = 1;
  while (pos < clean.size()) {
    size_t next = clean.find('/', pos);
    if (next == std::string_view::npos) next = clean.size();
    parts.push_back(clean.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// The physical path of p with every link resolved, or nothing when a part of
// it is missing, unreadable or loops.
std::optional<std::string> realPath(const std::string& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// True when path equals root or lies below it. A shared prefix is not enough:
// "/w/project" is not inside "/w/proj".
bool inside(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string parentOf(const std::string& clean) {
  const size_t slash = clean.find_last_of('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  if (dir != "/") out += dir;
  out += '/';
  out += name;
  return out;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Relative form of a clean absolute path against a clean absolute base,
// climbing with ".." where the two part ways.
std::string relTo(const std::string& base, const std::string& target) {
  const auto b = components(base);
  const auto t = components(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

Error escapes(const std::string& input) {
  return Errorf("path escapes workspace: {}", Quote(input));
}

}  // namespace

Result<std::shared_ptr<Workspace>> Workspace::New(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError("getwd", "", errno));
    abs = std::string(buf) + "/" + path;
  }
  abs = cleanAbs(abs);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return Fail(ErrnoError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("workspace root is not a directory: {}", abs));
  return std::make_shared<Workspace>(std::move(abs));
}

std::string Workspace::resolvedRoot() const { return realPath(root_).value_or(root_); }

Result<std::string> Workspace::Resolve(const std::string& path) const {
  const std::string root = resolvedRoot();
  if (!path.empty() && path.front() == '/') return Fail(escapes(path));
  // The system calls would see only the part before a NUL byte, which may
  // name something else than the checked path (a link, say): refuse it.
  if (path.find('\0') != std::string::npos) {
    return Fail(Errorf("path contains a NUL byte: {}", Quote(path)));
  }

  std::string cur = root;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string_view comp(path.data() + pos, next - pos);
    pos = next + 1;

    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // cur holds no links (or only names that do not exist yet), so its
      // lexical parent is its physical parent.
      if (cur == "/") return Fail(escapes(path));
      cur = parentOf(cur);
      if (!inside(cur, root)) return Fail(escapes(path));
      continue;
    }

    const std::string candidate = join(cur, comp);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Missing or not searchable: accept the name as it stands so that files
      // and directories still to be created can be named.
      cur = candidate;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      ssize_t n;
      // The link may grow between lstat and readlink; retry with more room.
      while ((n = ::readlink(candidate.c_str(), buf.data(), buf.size())) >= 0 &&
             static_cast<size_t>(n) >= buf.size()) {
        buf.resize(buf.size() * 2);
      }
      if (n < 0) {
        return Fail(Wrap(fmt::format("readlink {}: ", Quote(candidate)), Error(errnoText(errno))));
      }
      const std::string target(buf.data(), static_cast<size_t>(n));
      const std::string full =
          !target.empty() && target.front() == '/' ? target : join(cur, target);
      const std::optional<std::string> real = realPath(full);
      if (!real) {
        return Fail(Errorf("symlink {} -> {}: target not found", Quote(candidate), Quote(target)));
      }
      if (!inside(*real, root)) {
        return Fail(Errorf("symlink {} -> {} escapes workspace", Quote(candidate), Quote(target)));
      }
      cur = *real;
      continue;
    }
    if (!inside(candidate, root)) return Fail(escapes(path));
    cur = candidate;
  }
  return cur;
}

std::string Workspace::Rel(const std::string& abs) const {
  if (abs.empty() || abs.front() != '/') return abs;
  const std::string clean = cleanAbs(abs);
  // Resolve hands out paths under the resolved root; when the workspace was
  // reached through a link, relate those to it so the model never sees its own
  // files as "../" paths.
  const std::string real = resolvedRoot();
  if (real != root_ && inside(clean, real)) return relTo(real, clean);
  return relTo(root_, clean);
}

}  // namespace nimbrel::tools
