#include "config/agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "config/path.h"
#include "tools/workspace.h"

namespace nimbrel::config {

namespace {

constexpr std::string_view kInstructionsDir = ".nimbrel";
constexpr std::string_view kInstructionsFile = ".nimbrel/AGENTS.md";

// The characters a reference name is made of.
bool mdRune(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '-' || c == '_' || c == '+';
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the empty instructions file of a first run. O_EXCL|O_NOFOLLOW keep
// it from writing through a link planted where the file should be; when
// something is already there, it is not a first run and nothing is created.
Result<bool> createEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Fail(ErrnoError("open", path, errno));
  }
  ::close(fd);
  return true;
}

// One load: the files of the current chain and the finished files, keyed by
// their resolved paths so that two spellings of one file count as one.
class refLoader {
 public:
  refLoader(const std::string& root, const tools::Workspace& ws) : root_(root), ws_(ws) {}

  // Loads the file that `rel` (relative to the root) names and, depth first,
  // everything it references. Iterative, so a long chain of files cannot
  // exhaust the stack.
  void load(const std::string& rel) {
    struct frame {
      std::string key;
      std::vector<std::string> refs;
      size_t next = 0;
    };
    std::vector<frame> stack;
    auto enter = [&](const std::string& r) {
      auto resolved = ws_.Resolve(r);
      // A reference that leaves the workspace is skipped like a missing file.
      if (!resolved) return;
      const std::string& key = *resolved;
      if (visited_.contains(key)) return;
      if (visiting_.contains(key)) {
        out_.warnings.push_back("circular reference: " +
                                relPathForWarn(JoinPath({root_, r})));
        return;
      }
      auto text = ReadFile(key);
      if (!text) return;
      out_.contents.push_back(*text);
      visiting_.insert(key);
      stack.push_back(frame{key, findMdRefs(*text), 0});
    };
    enter(rel);
    while (!stack.empty()) {
      frame& top = stack.back();
      if (top.next == top.refs.size()) {
        visiting_.erase(top.key);
        visited_.insert(std::move(top.key));
        stack.pop_back();
        continue;
      }
      const std::string name = top.refs[top.next++];
      std::string r = name + ".md";
      if (!HasPrefix(r, kInstructionsDir)) r = std::string(kInstructionsDir) + "/" + r;
      enter(r);  // may grow the stack; `top` is not used after this
    }
  }

  AgentsResult take() { return std::move(out_); }

 private:
  const std::string& root_;
  const tools::Workspace& ws_;
  AgentsResult out_;
  std::set<std::string> visiting_;
  std::set<std::string> visited_;
};

}  // namespace

std::vector<std::string> findMdRefs(std::string_view s) {
  std::vector<std::string> refs;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '@') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && mdRune(s[j])) ++j;
    const std::string_view run = s.substr(i + 1, j - i - 1);
    if (run.size() >= 3 && HasSuffix(run, ".md")) refs.emplace_back(run.substr(0, run.size() - 3));
    i = j;
  }
  return refs;
}

std::string relPathForWarn(const std::string& abs) {
  constexpr std::string_view kMarker = ".nimbrel/";
  const size_t pos = abs.rfind(kMarker);
  if (pos == std::string::npos) return abs;
  return abs.substr(pos + kMarker.size());
}

AgentsResult resolveRefs(const std::string& root) {
  AgentsResult none{{std::string()}, {}};
  const std::string base = JoinPath({root, kInstructionsFile});
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 && errno == ENOENT) return none;
  auto ws = tools::Workspace::New(root);
  if (!ws) return none;
  refLoader loader(root, **ws);
  loader.load(std::string(kInstructionsFile));
  AgentsResult out = loader.take();
  if (out.contents.empty()) out.contents.emplace_back();
  return out;
}

Result<AgentsResult> LoadAgents(const std::string& root) {
  const AgentsResult none{{std::string()}, {}};
  // The workspace directory itself is never created here: a missing root is
  // reported by the workspace step of start-up.
  if (!isDir(root)) return none;
  if (auto ok = MakeDirs(JoinPath({root, kInstructionsDir}), 0755); !ok) return Fail(ok.error());
  auto ws = tools::Workspace::New(root);
  if (!ws) return none;
  // Where the instructions file really is. When .nimbrel or the file is a
  // link that leads out of the workspace, nothing there is read or created.
  auto file = (*ws)->Resolve(std::string(kInstructionsFile));
  if (!file) return none;
  auto text = ReadFile(*file);
  if (!text) {
    if (!text.error().Is(ErrKind::kNotFound)) return Fail(text.error());
    auto created = createEmpty(*file);
    if (!created) return Fail(created.error());
    if (*created) return none;
  }
  return resolveRefs(root);
}

}  // namespace nimbrel::config
