#include "base/fs_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace nimbrel {

std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (!elem.empty() && elem != ".") parts.push_back(elem);
  }
  return parts;
}

namespace {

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

Error escapes(const std::string& input) {
  return Errorf("path escapes workspace: {}", Quote(input));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // Leading ".." elements of a relative path that cannot be cancelled.
  size_t fixedDotDots = 0;
  for (const std::string_view elem : PathElements(path)) {
    if (elem != "..") {
      parts.push_back(elem);
    } else if (parts.size() > fixedDotDots) {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(elem);
      ++fixedDotDots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

bool PathInside(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string RelPath(const std::string& base, const std::string& target) {
  const auto b = PathElements(base);
  const auto t = PathElements(target);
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

std::string RealPath(const std::string& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> ResolveUnder(const std::string& root, const std::string& path) {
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
      if (!PathInside(cur, root)) return Fail(escapes(path));
      continue;
    }

    const std::string candidate = join(cur, comp);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Too long to look at is not missing: a link could stand there.
      if (errno == ENAMETOOLONG) return Fail(Errorf("path too long: {}", Quote(path)));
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
        std::string text = std::strerror(errno);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
          text[0] = static_cast<char>(text[0] + 32);
        return Fail(Wrap(fmt::format("readlink {}: ", Quote(candidate)), Error(std::move(text))));
      }
      const std::string target(buf.data(), static_cast<size_t>(n));
      const std::string full =
          !target.empty() && target.front() == '/' ? target : join(cur, target);
      const std::string real = RealPath(full);
      if (real.empty()) {
        return Fail(Errorf("symlink {} -> {}: target not found", Quote(candidate), Quote(target)));
      }
      if (!PathInside(real, root)) {
        return Fail(Errorf("symlink {} -> {} escapes workspace", Quote(candidate), Quote(target)));
      }
      cur = real;
      continue;
    }
    if (!PathInside(candidate, root)) return Fail(escapes(path));
    cur = candidate;
  }
  return cur;
}

}  // namespace nimbrel
