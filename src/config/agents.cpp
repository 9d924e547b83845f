#include "config/agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/beneath_posix.h"
#include "base/file.h"
#include "base/fs_path.h"
#include "base/strings.h"

namespace nimbrel::config {

namespace {

constexpr std::string_view kRefDir = ".nimbrel";
constexpr std::string_view kInstructionsFile = ".nimbrel/AGENTS.md";

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errors that mean the file system will not take new entries here (a
// read-only workspace, a directory of someone else's): nothing is created and
// start-up goes on.
bool refusesCreation(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Creates the empty instructions file of a first run. O_EXCL|O_NOFOLLOW keep
// it from writing through a link planted where the file should be; when
// something is already there, it is not a first run and nothing is created.
Result<bool> createEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST || refusesCreation(errno)) return false;
    return Fail(ErrnoError("open", path, errno));
  }
  ::close(fd);
  return true;
}

// Instructions and references are text for the model; a file larger than
// this is refused rather than read without end.
constexpr size_t kMaxInstructionBytes = size_t{16} << 20;

// Reads abs, a path ResolveUnder gave below root, through a descriptor of
// root with no link followed on the way: a link swapped in after the check
// fails the read instead of leading out. Opened non-blocking and required to
// be a regular file, so a FIFO cannot stall start-up or a prompt.
Result<std::string> readUnder(const std::string& root, const std::string& abs) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", abs, errno));
  UniqueFd owner(fd);
  Result<std::string> text = ReadFileBeneath(fd, RelPath(root, abs), kMaxInstructionBytes + 1, abs);
  if (text && text->size() > kMaxInstructionBytes) {
    return Fail(Errorf("read {}: file too large", abs));
  }
  return text;
}

std::string frameText(std::string_view anchor, std::string_view contents) {
  std::string out;
  out.reserve(anchor.size() + contents.size() + 12);
  out.append("\n--- ").append(anchor).append(" ---\n").append(contents).append("\n");
  return out;
}

}  // namespace

bool isFileNameRune(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '-' || c == '_' || c == '+';
}

std::vector<MdRef> findMdRefs(std::string_view text) {
  std::vector<MdRef> refs;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    size_t end = at + 1;
    while (end < text.size() && isFileNameRune(text[end])) ++end;
    const std::string_view token = text.substr(at + 1, end - at - 1);
    if (token.size() >= 3 && HasSuffix(token, ".md")) {
      refs.push_back(MdRef{std::string(text.substr(at, end - at)),
                           std::string(token.substr(0, token.size() - 3)), at});
    }
    i = end;
  }
  return refs;
}

std::string refRelPath(const std::string& raw) {
  std::string path = raw + ".md";
  // Joining with a relative ".nimbrel" absorbs a leading "/" of path, and
  // lexical cleaning folds "." and ".." the way a path join does; the
  // confinement then refuses whatever still climbs out of the workspace.
  if (!HasPrefix(path, kRefDir)) path = CleanPath(std::string(kRefDir) + "/" + path);
  return path;
}

std::string relPathForWarn(const std::string& path) {
  constexpr std::string_view kMarker = ".nimbrel/";
  const size_t pos = path.rfind(kMarker);
  if (pos == std::string::npos) return path;
  return path.substr(pos + kMarker.size());
}

// One file of the chain being loaded and how far its references are done.
struct MdRefLoader::frame {
  std::string abs;
  std::string text;
  std::vector<MdRef> refs;
  size_t next = 0;    // the next reference to follow
  std::string out;    // the expanded text so far
  size_t copied = 0;  // bytes of text already in out
};

MdRefLoader::MdRefLoader(std::string root, bool expand,
                         std::function<void(const std::string& text)> onFile)
    : root_(std::move(root)), expand_(expand), onFile_(std::move(onFile)) {}

Result<MdRefLoader::frame> MdRefLoader::open(const std::string& rel) {
  Result<std::string> abs = ResolveUnder(root_, rel);
  if (!abs) return Fail(abs.error());
  if (expanding_.contains(*abs)) {
    std::string line = "circular reference: " + relPathForWarn(JoinPath({root_, rel}));
    warnings_.push_back(line);
    return Fail(std::move(line));
  }
  if (expanded_.contains(*abs)) return Fail("already included: " + *abs);
  Result<std::string> text = readUnder(root_, *abs);
  if (!text) return Fail(Wrap("read " + *abs + ": ", std::move(text.error())));
  if (onFile_) onFile_(*text);
  expanding_.insert(*abs);
  frame f;
  f.refs = findMdRefs(*text);
  f.abs = std::move(*abs);
  f.text = std::move(*text);
  return f;
}

Result<std::string> MdRefLoader::Load(const std::string& rel) {
  Result<frame> first = open(rel);
  if (!first) return Fail(first.error());
  std::vector<frame> stack;
  stack.push_back(std::move(*first));
  for (;;) {
    frame& top = stack.back();
    if (top.next < top.refs.size()) {
      const MdRef& ref = top.refs[top.next++];
      Result<frame> child = open(refRelPath(ref.raw));
      // A reference that cannot be followed stays as written.
      if (child) stack.push_back(std::move(*child));  // `top` is not used after this
      continue;
    }
    if (expand_) top.out.append(top.text, top.copied);
    expanding_.erase(top.abs);
    expanded_.insert(std::move(top.abs));
    std::string done = std::move(top.out);
    stack.pop_back();
    if (stack.empty()) return done;
    if (expand_) {
      // Each reference is replaced where it was found, so an anchor that also
      // occurs inside a longer name ("@a.md" in "@a.md.bak") is never
      // mistaken for it.
      frame& parent = stack.back();
      const MdRef& ref = parent.refs[parent.next - 1];
      parent.out.append(parent.text, parent.copied, ref.pos - parent.copied);
      parent.out += frameText(ref.anchor, done);
      parent.copied = ref.pos + ref.anchor.size();
    }
  }
}

AgentsResult resolveRefs(const std::string& root) {
  AgentsResult none{{std::string()}, {}};
  const std::string base = JoinPath({root, kInstructionsFile});
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 && errno == ENOENT) return none;
  const std::string real = RealPath(root);
  if (real.empty() || !isDir(real)) return none;
  AgentsResult out;
  MdRefLoader loader(real, false,
                     [&out](const std::string& text) { out.contents.push_back(text); });
  (void)loader.Load(std::string(kInstructionsFile));
  out.warnings = loader.Warnings();
  if (out.contents.empty()) out.contents.emplace_back();
  return out;
}

Result<AgentsResult> LoadAgents(const std::string& root) {
  const AgentsResult none{{std::string()}, {}};
  // The workspace directory itself is never created here: a missing root is
  // reported by the workspace step of start-up.
  if (!isDir(root)) return none;
  const std::string dir = JoinPath({root, kRefDir});
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST && !refusesCreation(errno)) {
    return Fail(ErrnoError("mkdir", dir, errno));
  }
  if (struct stat st{}; ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  const std::string real = RealPath(root);
  if (real.empty()) return none;
  // Where the instructions file really is. When .nimbrel or the file is a
  // link that leads out of the workspace, nothing there is read or created.
  auto file = ResolveUnder(real, std::string(kInstructionsFile));
  if (!file) return none;
  auto text = readUnder(real, *file);
  if (!text) {
    if (!text.error().Is(ErrKind::kNotFound)) return Fail(text.error());
    if (!isDir(dir)) return none;
    auto created = createEmpty(*file);
    if (!created) return Fail(created.error());
    if (*created) return none;
  }
  return resolveRefs(root);
}

}  // namespace nimbrel::config
