#pragma once
// The sandbox of the command tool, built on Linux Landlock: a started program
// and everything it starts may write only beneath the workspace root and a
// private temporary directory, and may read and execute only the system's
// directories, the workspace and the directories on PATH; the rest of the
// user's files (the home directory outside the workspace above all) are out
// of its reach. The rules are entered on the thread that starts the program
// just before it does, so this program itself is never confined. Where the
// kernel offers no Landlock, nothing is confined and SandboxAvailable says so.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace nimbrel::tools {

// Shown in /settings and with the first approval question of a run when
// commands run without the sandbox.
inline constexpr std::string_view kSandboxUnavailableNotice =
    "commands are not sandboxed (Landlock unavailable)";

// True when the kernel offers Landlock (checked once).
bool SandboxAvailable();

// Which trees a confined program may use. A path that does not exist is left
// out. Rules bind to the directories themselves (their inodes), not names.
struct SandboxPolicy {
  std::vector<std::string> ReadExec;    // read, list and execute beneath
  std::vector<std::string> Write;       // everything, writes included, beneath
  std::vector<int> WriteFds;            // the same for directories already open
  std::vector<std::string> WriteFiles;  // single files that may be read and written
};

// The policy of the command tool: writes beneath the workspace (open as
// rootFd) and tmpDir; read and execute of /usr, /bin, /sbin, /lib*, /etc,
// /opt, /proc, /dev, /sys, the workspace and every absolute directory of
// pathList; /dev/null may be written.
SandboxPolicy CommandPolicy(int rootFd, const std::string& tmpDir, std::string_view pathList);

// Builds a Landlock ruleset for the policy, handling every access right the
// running kernel knows. The descriptor is entered with EnterSandbox.
Result<UniqueFd> BuildSandbox(const SandboxPolicy& policy);

// Confines the calling thread (and whatever it starts from now on) to the
// ruleset: no new privileges first, as Landlock requires. Only system calls,
// so it may run between fork and exec. Returns 0 or an errno value.
int EnterSandbox(int rulesetFd);

}  // namespace nimbrel::tools
