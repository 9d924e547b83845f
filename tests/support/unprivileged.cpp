/*
 * Forks a child that runs an optional setup and then a body, and sends the body's text back to the
 * parent through a pipe. DropRoot is the usual setup. OpenPathForOthers widens directory modes so
 * that the child can reach a test's files.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbrel::testing {

ChildResult InChild(const std::function<bool()>& setup, const std::function<std::string()>& fn) {
  int fds[2];
  // If pipe or fork fails, the result keeps its defaults: ran is false and the report is empty.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The child exits with 3 when setup fails, 4 when the write fails and 0 when it is done; the
    // parent counts only 0 as ran. _exit skips the test framework's exit handlers in the child.
    if (setup && !setup()) ::_exit(3);
    const std::string report = fn();
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult res;
  char buf[4096];
  // The parent reads until EOF, which comes when the child exits and its write end closes. Reading
  // before waitpid keeps a large report from filling the pipe and blocking the child.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) res.report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  res.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
}

bool DropRoot() {
  // Supplementary groups are cleared first; otherwise the child would keep root's groups.
  constexpr uid_t kNobody = 65534;
  // The group goes first: once the user is dropped it may not be changed.
  return ::geteuid() != 0 ||
         (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0);
}

ChildResult RunUnprivileged(const std::function<std::string()>& fn) {
  return InChild(DropRoot, fn);
}

void OpenPathForOthers(const std::string& path) {
  // The directory itself may be listed and entered, those above it entered.
  mode_t want = 0055;
  // Walks upward by cutting the path at its last slash. "/tmp/x/y" visits "/tmp/x/y", then
  // "/tmp/x", then "/tmp", and the next cut leaves "", which ends the loop.
  for (std::string p = path; !p.empty() && p != "/"; p.resize(p.find_last_of('/'))) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & want) != want) {
      ::chmod(p.c_str(), (st.st_mode & 07777) | want);
    }
    // Only the starting directory gets read and search for group and others (0055); each directory
    // above it gets search only (0011).
    want = 0011;
    // For a relative path, the first component has no slash left. Stopping here avoids
    // resize(npos).
    if (p.find('/') == std::string::npos) break;
  }
}

}  // namespace nimbrel::testing
