/*
 * Draws a workspace directory as a text tree and counts what it lists. Execute turns the path
 * argument into a directory descriptor, first with O_PATH so the type is checked, then reopened
 * for reading. It runs a treeWalker under a time-out context. The walker recurses by descriptor
 * and shares one output string, its counters and its truncated flag across all levels. It checks
 * the context and the size budget before each entry. Truncation outranks any error: the text is
 * cut to the budget and marked, then returned without an error.
 */
#include "tools/print_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/beneath_posix.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/json.h"
#include "tools/args.h"

namespace nimbrel::tools {

namespace {

// Appended after the text is cut to kTreeOutputBudget, so the final text can be longer than the
// budget by this marker.
constexpr std::string_view kTruncationMarker = "\n... [output truncated]";
// All four pieces are four columns wide, so each level's names line up under their parent's name.
constexpr std::string_view kBranch = "├── ";
constexpr std::string_view kLastBranch = "└── ";
constexpr std::string_view kIndent = "│   ";
constexpr std::string_view kLastIndent = "    ";

struct treeArgs {
  std::string path;
  int64_t depth = 0;
  bool all = false;
};

// Decodes the model's arguments ("bad arguments: ..." on failure).
Result<treeArgs> decodeArgs(const std::string& raw) {
  treeArgs out;
  if (auto ok = DecodeArgs(raw, {{"path", &out.path}, {"depth", &out.depth}, {"all", &out.all}});
      !ok) {
    return Fail(ok.error());
  }
  return out;
}

// Avoids a doubled slash when dir already ends in one: "/" and "a" give "/a".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The target stored in the link `name` of the directory open as dirFd, or
// nothing when it cannot be read.
std::optional<std::string> readLink(int dirFd, const std::string& name) {
  // readlinkat neither terminates the text nor reports a cut, so a result that fills the buffer
  // may be cut; the buffer then doubles. A 300-byte target fills 256, then fits in 512 and is
  // resized to 300.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The context's error, or "context deadline exceeded" as soon as its
// deadline has passed even when its timer has not fired yet.
std::optional<Error> doneErr(const Ctx& ctx) {
  if (auto err = ctx->Err()) return err;
  if (auto deadline = ctx->Deadline(); deadline && Context::Clock::now() >= *deadline) {
    return DeadlineExceededError();
  }
  return std::nullopt;
}

}  // namespace

std::string plural(int64_t n, const std::string& singular, const std::string& pluralWord) {
  return n == 1 ? singular : pluralWord;
}

std::optional<Error> treeWalker::walk(const Ctx& ctx, std::string& out, const std::string& dir,
                                      const std::string& prefix, int64_t depth) {
  // A directory that cannot be opened becomes an error line in the output and the walk goes on, so
  // nullopt is returned rather than an error.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out += fmt::format("{}[error opening dir: {}]\n", prefix,
                       ErrnoError("open", dir, errno).Message());
    return std::nullopt;
  }
  return walkAt(ctx, out, UniqueFd(fd), dir, prefix, depth);
}

std::optional<Error> treeWalker::walkAt(const Ctx& ctx, std::string& out, UniqueFd dirFd,
                                        const std::string& dir, const std::string& prefix,
                                        int64_t depth) {
  auto listed = ListDirAt(dirFd.get(), dir);
  if (!listed) {
    out += fmt::format("{}[error opening dir: {}]\n", prefix, listed.error().Message());
    return std::nullopt;
  }
  // Sorted by name; a link is never a directory here, even one that points
  // to a directory.
  std::vector<DirEntry>& entries = *listed;
  if (!all) {
    std::erase_if(entries, [](const DirEntry& e) { return e.name.front() == '.'; });
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    // Checked before each entry, so a cancelled or expired walk stops between lines and keeps the
    // tree drawn so far.
    if (auto err = doneErr(ctx)) return err;
    // Checked before the next line is written, so out can pass the budget by up to one line;
    // Execute cuts it back.
    if (out.size() > budget) {
      truncated = true;
      return Error("tree output truncated");
    }
    const DirEntry& e = entries[i];
    // The last entry gets the corner branch, and its children get a blank indent because no
    // sibling line continues below it.
    const bool last = i + 1 == entries.size();
    const std::string path = joinPath(dir, e.name);
    out += prefix;
    out += last ? kLastBranch : kBranch;
    out += e.name;
    if (e.IsLink()) {
      if (auto target = readLink(dirFd.get(), e.name)) {
        out += " -> ";
        out += *target;
      }
    }
    out += '\n';
    if (!e.IsDir()) {
      ++files;
      continue;
    }
    ++dirs;
    // depth is these entries' own depth. With maxDepth 2, directories at depth 1 are entered and
    // directories at depth 2 are counted but not entered.
    if (maxDepth == 0 || depth < maxDepth) {
      std::string childPrefix = prefix;
      childPrefix += last ? kLastIndent : kIndent;
      // Entered by descriptor, never through a link: a directory swapped for
      // one after the listing gives an error line instead.
      const int child =
          ::openat(dirFd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        out += fmt::format("{}[error opening dir: {}]\n", childPrefix,
                           ErrnoError("open", path, errno).Message());
        continue;
      }
      // Any error from below ends the whole walk at once, not just this level.
      if (auto err = walkAt(ctx, out, UniqueFd(child), path, childPrefix, depth + 1)) return err;
    }
  }
  return std::nullopt;
}

std::string PrintTree::Description() const {
  return "Print a recursive tree view of a workspace directory. Hidden entries (dotfiles) are "
         "skipped unless \"all\" is true; \"depth\" limits how many levels are descended (0 or "
         "omitted = unlimited).";
}

std::string PrintTree::Schema() const {
  return R"json({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative directory path; use \".\" for the root"},"depth":{"type":"integer","description":"Maximum levels to descend (0 or omitted = unlimited)"},"all":{"type":"boolean","description":"Include hidden entries (dotfiles); default false"}},"required":["path"]})json";
}

ToolOutput PrintTree::Execute(const Ctx& ctx, const std::string& raw) {
  auto args = decodeArgs(raw);
  if (!args) return {"", args.error()};
  // An empty path means the workspace root.
  if (args->path.empty()) args->path.push_back('.');
  auto resolved = WS->Resolve(args->path);
  if (!resolved) return {"", resolved.error()};
  auto rel = WS->BeneathRoot(*resolved);
  if (!rel) return {"", rel.error()};
  // O_PATH first: the type is checked before anything is opened for reading.
  auto found = OpenBeneath(WS->RootFd(), *rel, O_PATH, 0, *resolved);
  struct stat st {};
  if (!found || ::fstat(found->get(), &st) != 0) {
    return {"", ErrnoError("stat", *resolved, errno)};
  }
  if (!S_ISDIR(st.st_mode)) return {"", Errorf("not a directory: {}", args->path)};
  // Reopens the directory held by the O_PATH descriptor, since that descriptor cannot be listed.
  const int dirFd = ::openat(found->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return {"", ErrnoError("open", *resolved, errno)};

  // Derived from ctx, so ctx->Done later tells the tool's own time-out apart from the caller's
  // cancel.
  const Ctx timeout = Context::WithTimeout(ctx, Timeout);
  std::string out = ".\n";
  treeWalker w;
  w.all = args->all;
  w.maxDepth = args->depth;
  // Depth 1 is the starting directory's entries; the path is shown in error lines.
  const std::optional<Error> err = w.walkAt(timeout, out, UniqueFd(dirFd), *resolved, "", 1);

  if (w.truncated) {
    if (out.size() > kTreeOutputBudget) out.resize(kTreeOutputBudget);
    out += kTruncationMarker;
    return {std::move(out), std::nullopt};
  }
  if (err) {
    // A walk that finished is complete even when the deadline passes just
    // after it; only a walk the deadline stopped is reported as timed out.
    if (err->Is(ErrKind::kDeadlineExceeded) && !ctx->Done()) {
      return {std::move(out), Errorf("print_tree timed out after {}", FormatDuration(Timeout))};
    }
    return {std::move(out), Wrap("print_tree: ", *err)};
  }
  // dirs + 1 counts the starting directory too. One subdirectory and three files give "2
  // directories, 3 files".
  out += fmt::format("\n{} {}, {} {}\n", w.dirs + 1, plural(w.dirs + 1, "directory", "directories"),
                     w.files, plural(w.files, "file", "files"));
  return {std::move(out), std::nullopt};
}

}  // namespace nimbrel::tools
