#pragma once
// print_tree (PrintTree) draws a workspace directory as a recursive tree with
// box-drawing branches, hidden entries left out unless asked for, optionally
// limited in depth, followed by the count of directories and files. The
// output is bounded in size and the walk in time; links are drawn, never
// followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace nimbrel::tools {

inline constexpr size_t kTreeOutputBudget = 16384;
inline constexpr std::chrono::seconds kTreeTimeout{30};

class PrintTree : public Tool {
 public:
  // timeout bounds each walk; tests hand in a short one.
  explicit PrintTree(std::shared_ptr<const Workspace> ws,
                     std::chrono::seconds timeout = kTreeTimeout)
      : WS(std::move(ws)), Timeout(timeout) {}

  std::string Description() const override;
  // A walk stopped by the time-out or the turn's cancel returns the tree so
  // far together with the error.
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "print_tree"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;

  std::shared_ptr<const Workspace> WS;
  std::chrono::seconds Timeout;
};

// The state of one walk.
struct treeWalker {
  bool all = false;      // list hidden entries too
  int64_t maxDepth = 0;  // 0: no limit
  int64_t dirs = 0;      // directories listed so far
  int64_t files = 0;     // other entries listed so far
  // Once the output is longer than this, the walk stops with truncated set.
  // The tool keeps the default; a full drawing can lift it.
  size_t budget = kTreeOutputBudget;
  bool truncated = false;

  // Appends the entries of the directory `dir` (absolute) to out, each line
  // starting with prefix; `depth` is the depth of these entries (1 for the
  // starting directory's). A directory that cannot be listed gets an error
  // line and the walk goes on. Returns the context's error when it is done,
  // or "tree output truncated" when the budget is spent.
  std::optional<Error> walk(const Ctx& ctx, std::string& out, const std::string& dir,
                            const std::string& prefix, int64_t depth);
  // The same for the directory open as dirFd (`dir` names it in the output):
  // subdirectories are entered by descriptor, never through a link.
  std::optional<Error> walkAt(const Ctx& ctx, std::string& out, UniqueFd dirFd,
                              const std::string& dir, const std::string& prefix, int64_t depth);
};

// The singular when n is 1, else the plural.
std::string plural(int64_t n, const std::string& singular, const std::string& pluralWord);

}  // namespace nimbrel::tools
