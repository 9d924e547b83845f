#pragma once
// search (Search, also called localsearch and fssearch) returns the lines of
// the workspace's text files that contain a text or match an RE2 expression,
// as "path:line – snippet" entries, the first ones in walk order up to a
// chosen number. Hidden files and directories, binary files and files behind
// links that lead out of the workspace are passed over without a trace.

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/workspace.h"

namespace nimbrel::tools {

inline constexpr int kSearchDefaultResults = 20;
inline constexpr int kSearchMaxResults = 100;
// A line of more bytes than this (its line break not counted) ends the
// reading of its file.
inline constexpr size_t kSearchMaxLine = 65535;
inline constexpr size_t kSearchSnippet = 200;

class Search : public Tool, public Aliaser {
 public:
  explicit Search(std::shared_ptr<const Workspace> ws) : WS(std::move(ws)) {}

  std::string Description() const override;
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "search"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  std::vector<std::string> Aliases() const override { return {"localsearch", "fssearch"}; }

  std::shared_ptr<const Workspace> WS;
};

// lineMatcher decides whether one line (without its line break) matches the
// query: through RE2 when the query compiles as an expression, otherwise by
// containing the query as plain text. Case-sensitive unless the expression
// says otherwise.
class lineMatcher {
 public:
  explicit lineMatcher(const std::string& query);

  bool Matches(std::string_view line) const;
  // A text that every matching line contains, or empty when none is known.
  // The search looks for it in whole blocks and tests only the lines where
  // it occurs.
  const std::string& required() const { return required_; }

 private:
  std::unique_ptr<RE2> re_;
  std::string text_;
  std::string required_;
};

// requiredLiteral returns the longest run of literal text that every match of
// the RE2 expression must contain, or "" when it cannot tell (alternation at
// the top level, case folding, classes only). It only ever errs towards "".
std::string requiredLiteral(std::string_view pattern);

// searchFile reads the open file line by line and calls onMatch with the
// line number (from 1) and the line of every match, until onMatch returns
// false, the file ends, or a line longer than kSearchMaxLine is met. A file
// whose first 512 bytes look binary is not searched. buf is scratch space
// reused between files. Returns false when onMatch asked to stop.
bool searchFile(int fd, const lineMatcher& m, std::string& buf,
                const std::function<bool(size_t, std::string_view)>& onMatch);

}  // namespace nimbrel::tools
