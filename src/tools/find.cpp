#include "tools/find.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/beneath_posix.h"
#include "base/file.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/args.h"

namespace nimbrel::tools {

namespace {

// The note for a directory the walk could not open or list (out of
// descriptors, no permission, swapped for a link): the result must not look
// complete when a subtree was left out.
std::string cannotOpen(std::string_view rel, int err) {
  return "(" +
         ErrnoError("could not open", std::string(rel.empty() ? "." : rel) + "/", err).Message() +
         ")";
}

// Walks the directory open as fd (taking ownership). rel is the directory's
// relative path ("" for the root) and is restored before returning. Returns
// false when the visitor stopped the walk.
bool walkDir(int fd, std::string& rel, const walkVisitor& visit, std::vector<std::string>& notes) {
  FdCloser closer(fd);  // the walk level owns its directory
  // Sorted by byte order; a directory that cannot be listed is noted.
  Result<std::vector<DirEntry>> listing = ListDirAt(fd, rel);
  if (!listing) {
    notes.push_back("(could not " + listing.error().Message() + ")");
    return true;
  }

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
      // O_NOFOLLOW: a directory swapped for a link after the listing is not
      // entered.
      const int child =
          ::openat(fd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // An entry removed since the listing is simply gone.
        if (errno != ENOENT) notes.push_back(cannotOpen(rel, errno));
      } else if (!walkDir(child, rel, visit, notes)) {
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

std::vector<std::string> walkWorkspace(const Workspace& ws, const walkVisitor& visit) {
  // The held root descriptor is the resolved root, so a workspace reached
  // through a link (the user started in a linked directory) is searched like
  // any other, and nothing is looked up by name again.
  std::vector<std::string> notes;
  Result<UniqueFd> root = OpenDirBeneath(ws.RootFd(), ".", ".");
  walkEntry entry{".", baseName(ws.Root()), root.has_value(), false, AT_FDCWD};
  if (visit(entry) != walkStep::kContinue) return notes;
  if (!root) {
    notes.push_back(cannotOpen("", errno));
    return notes;
  }
  std::string rel;
  walkDir(root->release(), rel, visit, notes);
  return notes;
}

bool isBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (!utf8::IsSpace(utf8::Decode(text, i, &len))) return false;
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
  const std::vector<std::string> notes = walkWorkspace(*WS, [&](const walkEntry& e) {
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
  if (out.empty()) out = "No results.";
  for (const std::string& note : notes) out += "\n" + note;
  return {std::move(out), std::nullopt};
}

}  // namespace nimbrel::tools
