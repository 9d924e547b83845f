#pragma once
// Running a check where permission bits count. Root passes every permission
// check, so a test about a refused read or write runs its case in a forked
// child that has given up root for the unprivileged "nobody" (65534). The
// same tests then run unchanged for an ordinary user and in CI, which runs as
// root.

#include <functional>
#include <string>

namespace nimbrel::testing {

// The outcome of a child: whether it ran to the end (setup succeeded and it
// exited normally) and the text its body returned.
struct ChildResult {
  bool ran = false;
  std::string report;
};

// Runs fn in a forked child after setup (also in the child) and returns the
// text fn returned. The child never returns into the test framework, so fn
// reports through its text, not through assertions.
ChildResult InChild(const std::function<bool()>& setup, const std::function<std::string()>& fn);

// Gives up root for "nobody"; true at once when the process is not root.
bool DropRoot();

// InChild with DropRoot as its setup.
ChildResult RunUnprivileged(const std::function<std::string()>& fn);

// Makes path and every directory above it searchable by others, so that an
// unprivileged child can reach a test's temporary files.
void OpenPathForOthers(const std::string& path);

}  // namespace nimbrel::testing
