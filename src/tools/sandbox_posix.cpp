#include "tools/sandbox_posix.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/strings.h"

namespace nimbrel::tools {

namespace {

// Rights newer than the oldest Landlock; the system header may predate them.
constexpr uint64_t kAccessRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kAccessTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kAccessIoctlDev = 1ULL << 15;  // ABI 5

constexpr uint64_t kReadExec =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Rights that apply to a file (not a directory) in a rule.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kAccessTruncate | kAccessIoctlDev;

// The Landlock ABI version of the kernel, 0 when it has none.
int abiVersion() {
  static const int version = [] {
    const long v =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return version;
}

// Every filesystem right the kernel's ABI knows: rights it does not know
// would make the ruleset invalid.
uint64_t handledRights(int abi) {
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= kAccessRefer;
  if (abi >= 3) rights |= kAccessTruncate;
  if (abi >= 5) rights |= kAccessIoctlDev;
  return rights;
}

Result<void> addRule(int ruleset, int fd, uint64_t rights, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("sandbox: stat", shown, errno));
  landlock_path_beneath_attr rule{};
  rule.allowed_access = S_ISDIR(st.st_mode) ? rights : rights & kFileRights;
  rule.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Fail(ErrnoError("sandbox: add rule", shown, errno));
  }
  return {};
}

// Adds a rule for the path when it exists; a missing path is no error.
Result<void> addPathRule(int ruleset, const std::string& path, uint64_t rights) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  UniqueFd owner(fd);
  return addRule(ruleset, fd, rights, path);
}

}  // namespace

bool SandboxAvailable() { return abiVersion() > 0; }

SandboxPolicy CommandPolicy(int rootFd, const std::string& tmpDir, std::string_view pathList) {
  SandboxPolicy p;
  p.ReadExec = {"/usr",    "/bin", "/sbin", "/lib",  "/lib32", "/lib64",
                "/libx32", "/etc", "/opt",  "/proc", "/dev",   "/sys"};
  for (const std::string& dir : Split(pathList, ':')) {
    // Relative entries name nothing fixed; LookPath skips them too.
    if (!dir.empty() && dir[0] == '/') p.ReadExec.push_back(dir);
  }
  if (!tmpDir.empty()) p.Write.push_back(tmpDir);
  p.WriteFds.push_back(rootFd);
  p.WriteFiles.push_back("/dev/null");
  return p;
}

Result<UniqueFd> BuildSandbox(const SandboxPolicy& policy) {
  const int abi = abiVersion();
  if (abi == 0) return Fail(std::string(kSandboxUnavailableNotice));
  const uint64_t all = handledRights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = all;
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return Fail(ErrnoError("sandbox: create ruleset", "", errno));
  UniqueFd ruleset(static_cast<int>(fd));
  // Reading a device's data is not asked of /dev: listing it and opening the
  // terminal or /dev/null are.
  const uint64_t readExec = kReadExec & all;
  for (const std::string& path : policy.ReadExec) {
    if (auto ok = addPathRule(ruleset.get(), path, readExec); !ok) return Fail(ok.error());
  }
  for (const std::string& path : policy.Write) {
    if (auto ok = addPathRule(ruleset.get(), path, all); !ok) return Fail(ok.error());
  }
  for (int dirFd : policy.WriteFds) {
    if (auto ok = addRule(ruleset.get(), dirFd, all, "workspace"); !ok) return Fail(ok.error());
  }
  const uint64_t fileRw = (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                           kAccessTruncate | kAccessIoctlDev) &
                          all;
  for (const std::string& path : policy.WriteFiles) {
    if (auto ok = addPathRule(ruleset.get(), path, fileRw); !ok) return Fail(ok.error());
  }
  return ruleset;
}

int EnterSandbox(int rulesetFd) {
  // Landlock refuses a thread that could still gain privileges through a
  // set-user-ID program; the same flag keeps such a program from lifting the
  // rules.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, rulesetFd, 0) != 0) return errno;
  return 0;
}

}  // namespace nimbrel::tools
