/*
 * Runs one vetted program for run_bash. Execute decodes the arguments and splits the command line,
 * then checks the program name and each argument against the workspace. prepareCommand then finds
 * the program and builds its environment. The program is started through Runner inside a per-run
 * sandbox and bounded by Timeout. For `go`, the root is listed before the run so that cache
 * directories the run creates can be removed afterwards, whatever the outcome.
 */
#include "tools/bash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "base/beneath_posix.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/args.h"
#include "tools/sandbox_posix.h"

namespace nimbrel::tools {

namespace {

// Appended after the runner's capped output, so the text returned can exceed kBashOutputCap by
// this marker's length.
constexpr std::string_view kTruncationMarker = "\n... [output truncated]";
// Cache directory of `go` runs, under the workspace root.
constexpr std::string_view kGoCacheDir = "tmp";
// What a `go` run may leave in the root when HOME or the XDG directories
// point there; removed afterwards in this order.
constexpr std::array<std::string_view, 4> junkDirs = {"go", ".cache", ".config", "go-build"};

// Adding a name means raising the size too, since more initializers than the declared size does
// not compile.
constexpr std::array<std::string_view, 42> allowedCommands = {
    "go",        "gofmt", "goimports", "git",   "cd",    "ls",   "cat",   "head", "tail",
    "grep",      "sed",   "awk",       "find",  "wc",    "sort", "uniq",  "diff", "md5sum",
    "sha256sum", "stat",  "touch",     "mkdir", "cp",    "mv",   "rm",    "pwd",  "echo",
    "printf",    "date",  "env",       "uname", "sleep", "true", "false", "test", "which",
    "make",      "cmake", "cargo",     "rustc", "npm",   "npx",
};

struct bashArgs {
  std::string command;
};

// Decodes the model's arguments ("bad arguments: ..." on failure).
Result<bashArgs> decodeArgs(const std::string& raw) {
  bashArgs out;
  // A missing member leaves command empty, which Execute refuses with "command is required".
  if (auto ok = DecodeArgs(raw, {{"command", &out.command}}); !ok) return Fail(ok.error());
  return out;
}

class systemRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const Ctx& ctx, const ProcessRequest& req, size_t outputCap) override {
    return RunProcess(ctx, req, outputCap);
  }
};

bool hasPathSeparator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// The sandbox of one command run (tools/sandbox_posix.h): a private temporary
// directory under /tmp, named in TMPDIR and removed when the run is over, and
// the ruleset the program enters. Where the kernel has no Landlock the
// request is left as it was.
class commandSandbox {
 public:
  // On failure after mkdtemp, the local box's destructor removes the new directory. req.SandboxFd
  // only borrows the ruleset descriptor, so the box must outlive the run. Earlier TMPDIR entries
  // are erased so the one pushed last is the only one.
  static Result<commandSandbox> Open(const Workspace& ws, ProcessRequest& req,
                                     std::string_view pathList) {
    commandSandbox box;
    if (!SandboxAvailable()) return box;
    char tmpl[] = "/tmp/nimbrel-cmd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(ErrnoError("mkdtemp", "/tmp", errno));
    box.tmpDir_ = tmpl;
    auto ruleset = BuildSandbox(CommandPolicy(ws.RootFd(), box.tmpDir_, pathList));
    if (!ruleset) return Fail(ruleset.error());
    box.ruleset_ = std::move(*ruleset);
    req.SandboxFd = box.ruleset_.get();
    std::erase_if(req.Env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    req.Env.push_back("TMPDIR=" + box.tmpDir_);
    return box;
  }

  commandSandbox() = default;
  // The source's path is emptied so that only one object removes the directory; Open hands the box
  // out by value through Result.
  commandSandbox(commandSandbox&& o) noexcept
      : tmpDir_(std::exchange(o.tmpDir_, std::string())), ruleset_(std::move(o.ruleset_)) {}
  commandSandbox& operator=(commandSandbox&&) = delete;
  // Removes by the name relative to /tmp: "/tmp/nimbrel-cmd-ab12CD" becomes "nimbrel-cmd-ab12CD".
  // If /tmp cannot be opened, the directory stays.
  ~commandSandbox() {
    if (tmpDir_.empty()) return;
    const int tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0) return;
    UniqueFd owner(tmp);
    RemoveTreeAt(tmp, tmpDir_.substr(std::string_view("/tmp/").size()));
  }

 private:
  std::string tmpDir_;
  UniqueFd ruleset_;
};

}  // namespace

bool isAllowedCommand(std::string_view name) {
  for (std::string_view allowed : allowedCommands) {
    if (allowed == name) return true;
  }
  return false;
}

// Example: "go  test ./..." gives Name "go" and Args {"test", "./..."}. A run of spaces yields no
// empty words.
Result<parsedCommand> parseCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < command.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(command, i, &len);
    // An invalid byte decodes as U+FFFD with length 1 and is kept as it is.
    if (utf8::IsSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string is valid but unspecified, so it is cleared before reuse.
      word.clear();
    } else {
      word.append(command.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return Fail("command is empty");
  parsedCommand out;
  out.Name = std::move(words.front());
  out.Args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return out;
}

// Plain words such as "-v" or "test" pass without a lookup. "./..." and "..." start with '.', so
// they are handed to ws.Resolve.
Result<void> sanitizeArg(const Workspace& ws, std::string_view arg) {
  if (arg.empty()) return Fail("empty argument");
  if (!hasPathSeparator(arg) && arg.front() != '.') return {};
  if (auto resolved = ws.Resolve(std::string(arg)); !resolved) {
    return Fail(Wrap("unsafe path: ", resolved.error()));
  }
  return {};
}

std::shared_ptr<ProcessRunner> SystemProcessRunner() {
  // Built once on first call; every BashSafe made with the default shares it.
  static const auto runner = std::make_shared<systemRunner>();
  return runner;
}

// Argv is the name followed by the arguments unchanged. For programs other than `go` the
// environment is left empty here, and Execute fills it. A failed lookup is a refusal for these
// programs but only recorded in StartErr for `go`.
Result<preparedCommand> prepareCommand(const Workspace& ws, const std::string& name,
                                       const std::vector<std::string>& args,
                                       const std::string& pathList) {
  preparedCommand out;
  out.Process.Argv.reserve(args.size() + 1);
  out.Process.Argv.push_back(name);
  out.Process.Argv.insert(out.Process.Argv.end(), args.begin(), args.end());
  out.Process.Dir = ws.Root();
  const std::string& path = pathList;

  if (name == "go") {
    const std::string cache = ws.Root() + "/" + std::string(kGoCacheDir);
    // The cache directory is made before the lookup, so ./tmp exists even when `go` is not found.
    if (auto made = MakeDirs(cache, 0755); !made) {
      return Fail(Wrap("failed to create ./tmp: ", made.error()));
    }
    if (auto found = LookPath(name, path)) {
      out.Process.Path = *found;
    } else {
      out.StartErr = found.error();
    }
    out.Process.Env = {
        "HOME=" + ws.Root(),           "USER=workspace",          "PATH=" + path,
        "GOCACHE=" + cache + "/cache", "GOTMPDIR=" + cache,       "GOMODCACHE=" + cache + "/mod",
        "GOPATH=" + cache + "/go",     "XDG_CACHE_HOME=" + cache, "XDG_CONFIG_HOME=" + cache,
    };
    out.EnvSet = true;
    return out;
  }

  auto found = LookPath(name, path);
  if (!found) return Fail(Errorf("command {} not found in PATH", Quote(name)));
  out.Process.Path = *found;
  return out;
}

std::set<std::string> preGoSnapshot(const std::string& root) {
  std::set<std::string> names;
  // A root that cannot be listed gives an empty snapshot.
  if (auto entries = ListDir(root)) {
    for (DirEntry& e : *entries) names.insert(std::move(e.name));
  }
  return names;
}

// An empty snapshot, from a root that could not be listed, lets all four names be removed if
// present.
void cleanupAfterGo(const std::string& root, const std::set<std::string>& snapshot) {
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  UniqueFd owner(rootFd);
  for (std::string_view junk : junkDirs) {
    const std::string name(junk);
    if (snapshot.contains(name)) continue;
    // By descriptor beneath the root: a link left here (go-build -> /elsewhere)
    // is removed itself, and nothing outside changes mode or disappears.
    RemoveTreeAt(rootFd, name);
  }
}

std::string BashSafe::Description() const {
  return "Run a command in the workspace root. Go commands automatically use ./tmp for "
         "cache/temp files while running from the module root.";
}

std::string BashSafe::Schema() const {
  return R"json({"type":"object","properties":{"command":{"type":"string","description":"The shell command to run"}},"required":["command"]})json";
}

ToolOutput BashSafe::Execute(const Ctx& ctx, const std::string& raw) {
  auto args = decodeArgs(raw);
  if (!args) return {"", args.error()};
  if (args->command.empty()) return {"", Error("command is required")};
  auto parsed = parseCommand(args->command);
  if (!parsed) return {"", parsed.error()};
  const std::string& name = parsed->Name;
  if (hasPathSeparator(name)) {
    return {"", Errorf("binary name cannot contain path separators: {}", Quote(name))};
  }
  if (!isAllowedCommand(name)) return {"", Errorf("command {} is not allowed", Quote(name))};
  // The index in the message counts from zero: the first argument is "argument 0".
  for (size_t i = 0; i < parsed->Args.size(); ++i) {
    const std::string& arg = parsed->Args[i];
    if (auto ok = sanitizeArg(*WS, arg); !ok) {
      return {"", Wrap(fmt::format("argument {} ({}) rejected: ", i, Quote(arg)), ok.error())};
    }
  }
  auto prepared = prepareCommand(*WS, name, parsed->Args, PathList);
  if (!prepared) return {"", prepared.error()};
  ProcessRequest& req = prepared->Process;
  if (!prepared->EnvSet) {
    req.Env = {"HOME=" + WS->Root(), "USER=workspace", "PATH=" + PathList};
  }

  // The same context bounds the run and is checked afterwards to tell a time-out from other
  // failures.
  const Ctx timeout = Context::WithTimeout(ctx, Timeout);
  const bool isGo = name == "go";
  std::set<std::string> snapshot;
  // Taken before anything can start, so the snapshot shows only what existed before this run.
  if (isGo) snapshot = preGoSnapshot(WS->Root());

  ProcessResult run;
  // No process or sandbox is started; the recorded lookup failure is reported as "command failed".
  if (prepared->StartErr) {
    run.Err = *prepared->StartErr;
  } else {
    // Confined where the kernel allows; the private temporary directory goes
    // with the call.
    Result<commandSandbox> box = commandSandbox::Open(*WS, req, PathList);
    if (!box) return {"", Wrap("command failed: ", box.error())};
    run = Runner->Run(timeout, req, kBashOutputCap);
  }
  std::string text = std::move(run.Output);
  if (run.Truncated) text += kTruncationMarker;

  // Runs before the outcome is examined, so caches are removed after time-outs and failures too.
  if (isGo) cleanupAfterGo(WS->Root(), snapshot);

  // Checked before run.Err, so a program killed at the deadline reports the time-out, with
  // whatever output it produced.
  if (auto err = timeout->Err(); err && err->Is(ErrKind::kDeadlineExceeded)) {
    return {std::move(text), Errorf("command timed out after {}", FormatDuration(Timeout))};
  }
  if (run.Err) return {std::move(text), Wrap("command failed: ", *run.Err)};
  if (run.ExitCode == 0) {
    // "(no output)" is given only on success; failed runs return their text as it is, even when
    // empty.
    if (text.empty()) text = "(no output)";
    return {std::move(text), std::nullopt};
  }
  return {std::move(text), Errorf("command exited with code {}", run.ExitCode)};
}

}  // namespace nimbrel::tools
