#include "tools/process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "tools/sandbox_posix.h"

namespace nimbrel::tools {

namespace {

// Bytes read from the pipe in one go.
constexpr size_t kReadChunk = 65536;
// After the program has ended, what its descendants still have in the pipe is
// read up to this much; a descendant that keeps writing is not followed.
constexpr size_t kDrainLimit = 1 << 20;
// Poll interval when the kernel offers no process descriptor.
constexpr int kExitPollMillis = 20;

// A descriptor that becomes readable when the process ends, or -1 on kernels
// without pidfd_open. Opening it before the process is reaped is race-free.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Null-terminated char* arrays over strings that outlive the call.
std::vector<char*> cArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// True once the process has ended; it stays unreaped (a zombie), so its pid
// and process group id cannot be reused while we still may signal them.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: nothing left to wait for
  }
  return info.si_pid == pid;
}

class collector {
 public:
  collector(ProcessResult& res, size_t cap) : res_(res), cap_(cap) {}
  void add(const char* data, size_t n) {
    const size_t room = cap_ - res_.Output.size();
    if (n > room) {
      res_.Truncated = true;
      n = room;
    }
    res_.Output.append(data, n);
  }

 private:
  ProcessResult& res_;
  size_t cap_;
};

enum class readState { kOpen, kEOF, kFailed };

// Reads what the non-blocking pipe holds now, at most `limit` bytes.
readState drain(int fd, collector& out, size_t limit, int* err) {
  char buf[kReadChunk];
  size_t total = 0;
  while (total < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.add(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return readState::kEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return readState::kOpen;
    *err = errno;
    return readState::kFailed;
  }
  return readState::kOpen;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view pathList) {
  if (!name.empty()) {
    for (const std::string& entry : Split(pathList, ':')) {
      // A relative entry (or an empty one, which means ".") would find
      // programs relative to whatever the current directory is.
      if (entry.empty() || entry[0] != '/') continue;
      std::string dir = entry;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      std::string candidate = dir;
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) continue;
      return candidate;
    }
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)),
                    ErrKind::kNotFound));
}

namespace {

// Starts the program with standard input on /dev/null and standard output and
// error on writeFd, in its own process group. Closes writeFd in the parent.
Result<pid_t> spawnChild(const ProcessRequest& req, UniqueFd& writeEnd) {
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return Fail(ErrnoError("open", "/dev/null", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  if (!req.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, req.Dir.c_str());
  // Descriptors other code opened without O_CLOEXEC must not leak into the
  // program (an open pipe end there could keep another reader waiting).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out or an interrupt can kill everything
  // the program started; default signal handling and an empty mask, whatever
  // this process ignores or blocks (SIGPIPE, SIGINT while a turn runs).
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv = cArray(req.Argv);
  std::vector<char*> envp = cArray(req.Env);
  pid_t pid = -1;
  int rc = 0;
  const auto spawn = [&] {
    rc = ::posix_spawn(&pid, req.Path.c_str(), &actions, &attr, argv.data(), envp.data());
  };
  if (req.SandboxFd < 0) {
    spawn();
  } else {
    // Landlock confines the calling thread and what it starts from then on:
    // a thread of its own enters the sandbox, starts the program and ends,
    // leaving the rest of this process as it was.
    std::thread([&] {
      rc = EnterSandbox(req.SandboxFd);
      if (rc == 0) spawn();
    }).join();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd = UniqueFd();
  if (rc != 0) {
    // The working directory is the likelier culprit when it is gone.
    if (!req.Dir.empty() && ::access(req.Dir.c_str(), X_OK) != 0) {
      return Fail(ErrnoError("chdir", req.Dir, errno));
    }
    return Fail(ErrnoError("fork/exec", req.Path, rc));
  }
  return pid;
}

// Collects the program's output until the program itself has ended, then
// what the pipe still holds. Descendants that keep the pipe open are not
// waited for. Returns the pipe's last state; *readErr is set on kFailed.
readState pumpOutput(pid_t pid, int readFd, collector& out, int* readErr) {
  UniqueFd exitFd(pidfdOpen(pid));
  ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
  readState pipe = readState::kOpen;
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {
        {pipe == readState::kOpen ? readFd : -1, POLLIN, 0},
        {exitFd.get(), POLLIN, 0},
    };
    const int timeout = exitFd.get() >= 0 ? -1 : kExitPollMillis;
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      // poll on valid descriptors only fails when the kernel is short of
      // memory; keep watching for the program's end the slow way.
      ::usleep(kExitPollMillis * 1000);
      ended = hasEnded(pid);
      continue;
    }
    if (n > 0 && fds[0].revents != 0) pipe = drain(readFd, out, SIZE_MAX, readErr);
    ended = exitFd.get() >= 0 ? (n > 0 && fds[1].revents != 0) : hasEnded(pid);
  }
  // The program has ended: whatever it left running in its group (a server
  // started with "&", say) is killed, so nothing outlives the call or its
  // time limit. The group id is still ours: the leader is not reaped yet.
  ::kill(-pid, SIGKILL);
  // What the program wrote is in the pipe. Descendants that left the group
  // and still hold the pipe open are not waited for.
  if (pipe == readState::kOpen) pipe = drain(readFd, out, kDrainLimit, readErr);
  return pipe;
}

// Reaps the program and records how it ended.
void waitChild(pid_t pid, readState pipe, int readErr, ProcessResult& res) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (pipe == readState::kFailed) {
    res.Err = ErrnoError("read", "|0", readErr);
  } else if (waited < 0) {
    res.Err = ErrnoError("wait", "", errno);
  } else if (WIFEXITED(status)) {
    res.ExitCode = WEXITSTATUS(status);
  } else {
    res.ExitCode = -1;
    res.Signaled = WIFSIGNALED(status);
  }
}

}  // namespace

ProcessResult RunProcess(const Ctx& ctx, const ProcessRequest& req, size_t outputCap) {
  ProcessResult res;
  if (auto err = ctx->Err()) {
    res.Err = *err;
    return res;
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    res.Err = ErrnoError("pipe", "", errno);
    return res;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  Result<pid_t> pid = spawnChild(req, writeEnd);
  if (!pid) {
    res.Err = pid.error();
    return res;
  }

  // Runs on whichever thread ends the context (the clock's timer thread or
  // the turn's interrupt watcher); kill() is safe there. The group id stays
  // valid until we reap the program below, after this callback is removed.
  const Context::CallbackId killer = ctx->OnDone([p = *pid] { ::kill(-p, SIGKILL); });
  collector out(res, outputCap);
  int readErr = 0;
  const readState pipe = pumpOutput(*pid, readEnd.get(), out, &readErr);
  readEnd = UniqueFd();
  ctx->RemoveCallback(killer);
  waitChild(*pid, pipe, readErr, res);
  return res;
}

}  // namespace nimbrel::tools
