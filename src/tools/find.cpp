#include "tools/find.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/args.h"

namespace nimbrel::tools {

namespace {

// Walks the directory open as fd (taking ownership). rel is the directory's
// relative path ("" for the root) and is restored before returning. Returns
// false when the visitor stopped the walk.
bool walkDir(int fd, std::string& rel, const walkVisitor& visit) {
  FdCloser closer(fd);  // the walk level owns its directory
  // Sorted by byte order; a directory that cannot be listed is passed over.
  Result<std::vector<DirEntry>> listing = ListDirAt(fd, rel);
  if (!listing) return true;

  const size_t relSize = rel.size();
  for (const DirEntry& it : *listing) {
    if (relSize > 0) rel += '/';
    rel += it.name;
    // it.name is a std::string, so name.data() ends in the NUL the *at calls
    // need.
    walkEntry entry{rel, it.name, it.IsDir(), it.IsLink(), fd};
    const walkStep step = visit(entry);
    if (step == walkStep::kStop) {
      rel.resize(relSize);
      return false;
    }
    if (entry.isDir && step == walkStep::kContinue) {
      const int child =
          ::openat(fd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !walkDir(child, rel, visit)) {
        rel.resize(relSize);
        return false;
      }
    }
    rel.resize(relSize);
  }
  return true;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isUnicodeSpace(char32_t c) {
  return (c >= '\t' && c <= '\r') || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct findArgs {
  std::string name;
};

// Decodes the model's arguments ("bad arguments: ..." on failure).
Result<findArgs> decodeArgs(const std::string& raw) {
  findArgs out;
  if (auto ok = DecodeArgs(raw, {{"name", &out.name}}); !ok) return Fail(ok.error());
  return out;
}

// Lower-cases name into buf, with a fast path for ASCII names.
std::string_view lowerName(std::string_view name, std::string& buf) {
  buf.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      buf = lowerText(name);
      return buf;
    }
    buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return buf;
}

}  // namespace

std::string resolvedRoot(const Workspace& ws) {
  std::string real = RealPath(ws.Root());
  return real.empty() ? ws.Root() : real;
}

void walkWorkspace(const Workspace& ws, const walkVisitor& visit) {
  // Walking the resolved root means a workspace reached through a link (the
  // user started in a linked directory) is searched like any other.
  const std::string root = resolvedRoot(ws);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  const bool isDir = S_ISDIR(st.st_mode);
  walkEntry entry{".", baseName(ws.Root()), isDir, S_ISLNK(st.st_mode), AT_FDCWD};
  if (visit(entry) != walkStep::kContinue || !isDir) return;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string rel;
  walkDir(fd, rel, visit);
}

bool isBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (!isUnicodeSpace(utf8::Decode(text, i, &len))) return false;
    i += len;
  }
  return true;
}

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(text, i, &len);
    if (c == utf8::kReplacement && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];  // an invalid byte stays as it is
    } else {
      utf8::Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    i += len;
  }
  return out;
}

std::string Find::Description() const {
  return "Find files and directories in the workspace matching a case-insensitive name pattern.";
}

std::string Find::Schema() const {
  return R"json({"type":"object","properties":{"name":{"type":"string","description":"Case-insensitive name to search for"}},"required":["name"]})json";
}

ToolOutput Find::Execute(const Ctx& ctx, const std::string& raw) {
  auto args = decodeArgs(raw);
  if (!args) return {"", args.error()};
  if (isBlank(args->name)) return {"", Error("name is required")};
  const std::string needle = lowerText(args->name);

  std::string out;
  std::string lowered;
  bool interrupted = false;
  walkWorkspace(*WS, [&](const walkEntry& e) {
    // An interrupted turn ends the walk at the next entry.
    if (ctx->Done()) {
      interrupted = true;
      return walkStep::kStop;
    }
    if (lowerName(e.name, lowered).find(needle) == std::string_view::npos) {
      return walkStep::kContinue;
    }
    if (!out.empty()) out += '\n';
    out += e.rel;
    if (e.isDir) out += '/';
    return walkStep::kContinue;
  });
  if (interrupted) return {std::move(out), Wrap("find: ", *ctx->Err())};
  if (out.empty()) return {"No results.", std::nullopt};
  return {std::move(out), std::nullopt};
}

}  // namespace nimbrel::tools
