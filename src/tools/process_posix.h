#pragma once
// The process facility of the command tool: finds a program through PATH,
// starts it in its own process group with an explicit argument list, working
// directory and environment, collects its combined standard output and error,
// and kills the whole group when the caller's context ends. It starts no
// shell and interprets nothing in the arguments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::tools {

// What to start. Argv[0] is the name the program sees as its own.
struct ProcessRequest {
  std::string Path;               // the executable file, absolute
  std::vector<std::string> Argv;  // argv[0] first
  std::string Dir;                // working directory
  std::vector<std::string> Env;   // "NAME=value" entries, exactly these
  // A Landlock ruleset (tools/sandbox_posix.h) the program is confined to,
  // or -1. It is entered on a short-lived thread that then starts the
  // program, so this process stays unconfined.
  int SandboxFd = -1;
};

// How a run ended.
struct ProcessResult {
  // The first `outputCap` bytes of the combined output.
  std::string Output{};
  // True when the program wrote more than `outputCap` bytes; the rest was read
  // and dropped so the program never blocks on a full pipe.
  bool Truncated = false;
  // Set when the program could not be started or its output could not be
  // read; the fields below are then meaningless.
  std::optional<Error> Err{};
  // The exit status, or -1 when a signal ended the program.
  int ExitCode = 0;
  bool Signaled = false;
};

// LookPath finds `name` in the directories of `pathList` (colon separated) the
// way a shell does: the first regular file there that this process may
// execute. Relative and empty directory entries are skipped, so a program is
// never picked up from whatever the current directory happens to be. Returns
// the absolute path, or an error with the kNotFound identity.
Result<std::string> LookPath(std::string_view name, std::string_view pathList);

// RunProcess starts the program with standard input reading from /dev/null
// and standard output and error going to one pipe, and blocks until it ends.
// When ctx is done first (deadline or cancel), the program's whole process
// group is killed with SIGKILL. Output is collected until the program itself
// has ended; then whatever it left running in its process group is killed
// and not waited for. At most `outputCap` bytes are kept.
ProcessResult RunProcess(const Ctx& ctx, const ProcessRequest& req, size_t outputCap);

}  // namespace nimbrel::tools
