#pragma once
// run_bash (BashSafe) runs one program from a fixed allow-list in the
// workspace root. Despite its name it starts no shell: the command line is
// split at white space with no quoting, expansion, redirection or piping;
// arguments that look like paths must resolve inside the workspace; the
// program gets a reduced environment, a time-out and an output cap. Runs of
// `go` keep their caches under the workspace's "tmp" and the cache
// directories they leave in the root are removed afterwards.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/process_posix.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace nimbrel::tools {

inline constexpr std::chrono::seconds kBashTimeout{120};
inline constexpr size_t kBashOutputCap = 8192;

// ProcessRunner is how run_bash starts a vetted program: the real one is
// RunProcess; tests of the vetting and the result texts hand in a fake. Run
// has RunProcess's contract (blocks until the program ends; ctx ending kills
// the program's process group).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const Ctx& ctx, const ProcessRequest& req, size_t outputCap) = 0;
};

// The runner over RunProcess.
std::shared_ptr<ProcessRunner> SystemProcessRunner();

class BashSafe : public Tool {
 public:
  // timeout bounds each run; tests hand in a short one. pathList is the
  // search path programs are found in and pass on as PATH (start-up hands in
  // the environment's PATH). runner starts them.
  explicit BashSafe(std::shared_ptr<const Workspace> ws,
                    std::chrono::seconds timeout = kBashTimeout, std::string pathList = "",
                    std::shared_ptr<ProcessRunner> runner = SystemProcessRunner())
      : WS(std::move(ws)),
        Timeout(timeout),
        PathList(std::move(pathList)),
        Runner(std::move(runner)) {}

  std::string Description() const override;
  // Refusals come back as an error alone; once the program ran, its output
  // (capped) comes back together with any error (time-out, exit status).
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "run_bash"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;

  std::shared_ptr<const Workspace> WS;
  std::chrono::seconds Timeout;
  std::string PathList;
  std::shared_ptr<ProcessRunner> Runner;
};

// True for the program names that may be run (compared exactly).
bool isAllowedCommand(std::string_view name);

struct parsedCommand {
  std::string Name;
  std::vector<std::string> Args;
};

// Splits the command line at runs of Unicode white space. Nothing else is
// interpreted: quotes, "|", ">", "$HOME" and "~" stay ordinary characters.
// Fails with "command is empty" when only white space is given.
Result<parsedCommand> parseCommand(std::string_view command);

// Vets one argument: one that contains "/" or a backslash, or begins with
// ".", must resolve inside the workspace ("unsafe path: %w"). The argument
// itself is passed on unchanged.
Result<void> sanitizeArg(const Workspace& ws, std::string_view arg);

// The process to start. For `go` the environment is already set and a
// failed PATH lookup is kept in StartErr, to be reported when it is started.
struct preparedCommand {
  ProcessRequest Process;
  bool EnvSet = false;
  std::optional<Error> StartErr;
};
Result<preparedCommand> prepareCommand(const Workspace& ws, const std::string& name,
                                       const std::vector<std::string>& args,
                                       const std::string& pathList);

// The names in the workspace root before a `go` run (empty when the root
// cannot be listed).
std::set<std::string> preGoSnapshot(const std::string& root);
// Removes the cache directories (go, .cache, .config, go-build) that a `go`
// run created in the root; entries that were there before are left alone.
// pathList is where chmod is looked for.
void cleanupAfterGo(const std::string& root, const std::set<std::string>& snapshot,
                    const std::string& pathList);

}  // namespace nimbrel::tools
