#include "tools/file_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/beneath_posix.h"
#include "base/file.h"
#include "base/utf8.h"
#include "tools/args.h"
#include "tools/binary.h"
#include "tools/diff.h"

namespace nimbrel::tools {

namespace {

ToolOutput failed(Error e) { return ToolOutput{std::string(), std::move(e)}; }
ToolOutput done(std::string text) { return ToolOutput{std::move(text), std::nullopt}; }

// --- Writing ---------------------------------------------------------------

// A path the model named: resolved (the text shown in results and errors)
// and its form beneath the workspace's held root, which every access uses.
struct located {
  std::string abs;
  std::string rel;
};

// Files larger than this are not read to count their lines: the approval
// question must come at once, whatever the file.
constexpr size_t kCountLimit = size_t{16} << 20;

// Lines and bytes of the file rel, read in pieces so a file of any size costs
// one buffer; what cannot be read counts as far as it was read. Past
// kCountLimit only the size is taken and the lines are left unknown.
textSize measureBeneath(const Workspace& ws, const std::string& rel, const std::string& shown) {
  textSize size;
  Result<UniqueFd> fd = OpenBeneath(ws.RootFd(), rel, O_RDONLY | O_NONBLOCK, 0, shown);
  if (!fd) return size;
  if (struct stat st{}; ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<size_t>(st.st_size) > kCountLimit) {
    size.bytes = static_cast<size_t>(st.st_size);
    size.linesKnown = false;
    return size;
  }
  std::vector<char> buf(size_t{1} << 16);
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto got = static_cast<size_t>(n);
    size.bytes += got;
    size.lines += static_cast<size_t>(std::count(buf.data(), buf.data() + got, '\n'));
    last = buf[got - 1];
  }
  // A last line without its line break counts too, as splitLines does.
  if (last != '\n') ++size.lines;
  return size;
}

Result<located> locate(const Workspace& ws, const std::string& path) {
  Result<std::string> abs = ws.Resolve(path);
  if (!abs) return Fail(abs.error());
  Result<std::string> rel = ws.BeneathRoot(*abs);
  if (!rel) return Fail(rel.error());
  return located{std::move(*abs), std::move(*rel)};
}

// Replaces the file's content atomically through its directory's descriptor
// (base/beneath_posix.h), keeping its mode and owner. A file its owner made
// read-only stays protected, as an in-place write would be refused too.
Result<void> replaceFile(const Workspace& ws, const located& at, std::string_view content) {
  std::string name;
  Result<UniqueFd> parent = OpenParentBeneath(ws.RootFd(), at.rel, name, at.abs);
  if (!parent) return Fail(parent.error());
  if (::faccessat(parent->get(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOENT) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return Fail(ErrnoError("open", at.abs, EISDIR));
    }
    return Fail(ErrnoError("open", at.abs, err));
  }
  // A file that may be written in a directory that may not is rewritten in
  // place, as any editor would.
  return ReplaceFileAt(parent->get(), name, content, 0644, InPlaceFallback::kInPlace, at.abs);
}

std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// --- edit_file's shared computation ----------------------------------------

struct editPlan {
  located path;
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
  Result<located> at = locate(ws, path);
  if (!at) return Fail(at.error());
  // A file too big to stay within the write limit after the edit is not
  // read beyond what shows that.
  Result<std::string> content =
      ReadFileBeneath(ws.RootFd(), at->rel, kWriteLimit + oldString.size() + 1, at->abs);
  if (!content) return Fail(content.error());
  const std::string& abs = at->abs;

  // Exact byte matches, each search resuming after the previous match; two
  // are enough to know the text is not unique.
  const size_t first = content->find(oldString);
  if (first == std::string::npos) {
    return Fail(Errorf("old_string not found in {}", utf8::Sanitize(ws.Rel(abs))));
  }
  if (content->find(oldString, first + oldString.size()) != std::string::npos) {
    return Fail(Errorf("old_string is not unique in {}; add more surrounding context",
                       utf8::Sanitize(ws.Rel(abs))));
  }
  editPlan plan{std::move(*at), std::move(*content), std::string()};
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
  Result<located> at = locate(*WS, path);
  if (!at) return failed(at.error());
  // One byte past the limit tells a file that needs cutting from one that
  // fits exactly.
  Result<std::string> content = ReadFileBeneath(WS->RootFd(), at->rel, kReadLimit + 1, at->abs);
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
  Result<located> at = locate(*WS, path.empty() ? std::string(".") : path);
  if (!at) return failed(at.error());

  // A link is listed by its bare name whatever it points to: the listing
  // reports the entry itself, never its target.
  Result<UniqueFd> dir = OpenDirBeneath(WS->RootFd(), at->rel, at->abs);
  if (!dir) return failed(dir.error());
  Result<std::vector<DirEntry>> entries = ListDirAt(dir->get(), at->abs);
  if (!entries) return failed(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& e : *entries)
    names.push_back(e.IsDir() ? std::move(e.name) + '/' : std::move(e.name));
  if (names.empty()) return done("(empty directory)");
  // Sorted by the bytes of the names as shown, the mark of a directory
  // included.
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
  Result<located> at = locate(*WS, path);
  if (!at) return failed(at.error());
  if (Result<void> made =
          MakeDirsBeneath(WS->RootFd(), parentDir(at->rel), 0755, parentDir(at->abs));
      !made) {
    return failed(made.error());
  }
  if (Checkpoints != nullptr) {
    if (Result<void> saved = Checkpoints->BeforeChange(at->abs); !saved) {
      return failed(Wrap("checkpoint: ", saved.error()));
    }
  }
  if (Result<void> written = replaceFile(*WS, *at, content); !written) {
    return failed(written.error());
  }
  if (Checkpoints != nullptr) Checkpoints->AfterChange(at->abs);
  return done(
      fmt::format("wrote {} bytes to {}", content.size(), utf8::Sanitize(WS->Rel(at->abs))));
}

Result<std::string> WriteFile::Preview(const Ctx&, const std::string& raw) {
  std::string path, content;
  if (auto ok = DecodeArgs(raw, {{"path", &path}, {"content", &content}}); !ok) {
    return Fail(ok.error());
  }
  if (path.empty()) return Fail("path is required");
  Result<located> at = locate(*WS, path);
  if (!at) return Fail(at.error());
  // Any failure to read, absence included, shows the write as all new. A
  // file too large to diff is only measured, a piece at a time.
  const std::string old =
      ReadFileBeneath(WS->RootFd(), at->rel, kDiffByteLimit + 1, at->abs).value_or(std::string());
  if (old.size() > kDiffByteLimit) {
    return largeChange(WS->Rel(at->abs), measureBeneath(*WS, at->rel, at->abs),
                       measureText(content));
  }
  return diffText(WS->Rel(at->abs), old, content);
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
  if (Checkpoints != nullptr) {
    if (Result<void> saved = Checkpoints->BeforeChange(plan->path.abs); !saved) {
      return failed(Wrap("checkpoint: ", saved.error()));
    }
  }
  if (Result<void> written = replaceFile(*WS, plan->path, plan->newContent); !written) {
    return failed(written.error());
  }
  if (Checkpoints != nullptr) Checkpoints->AfterChange(plan->path.abs);
  return done(fmt::format("edited {}", utf8::Sanitize(WS->Rel(plan->path.abs))));
}

Result<std::string> EditFile::Preview(const Ctx&, const std::string& raw) {
  Result<editPlan> plan = computeEdit(*WS, raw);
  if (!plan) return Fail(plan.error());
  return diffText(WS->Rel(plan->path.abs), plan->oldContent, plan->newContent);
}

}  // namespace nimbrel::tools
