#pragma once
// find (Find) returns the workspace paths of files and directories whose
// names contain a text, ignoring case. This header also holds the walk of the
// whole workspace that find and the content search share: depth first, the
// entries of each directory in byte order of their names, links visited but
// never entered.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/workspace.h"

namespace nimbrel::tools {

class Find : public Tool {
 public:
  explicit Find(std::shared_ptr<const Workspace> ws) : WS(std::move(ws)) {}

  std::string Description() const override;
  ToolOutput Execute(const Ctx& ctx, const std::string& args) override;
  std::string Name() const override { return "find"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;

  std::shared_ptr<const Workspace> WS;
};

// One entry met by walkWorkspace. The views are valid during the visit only.
struct walkEntry {
  std::string_view rel;  // relative to the walked root; "." for the root itself
  // The last path element (the root's own directory name). Below the root it
  // is followed by a NUL byte, so name.data() can go to the *at calls.
  std::string_view name;
  bool isDir = false;  // a directory; a link never is
  bool isLink = false;
  int dirFd = -1;  // the open directory holding the entry (AT_FDCWD for the root)
};

enum class walkStep {
  kContinue,  // go on, into the entry when it is a directory
  kSkipDir,   // do not enter this directory
  kStop,      // end the whole walk
};

using walkVisitor = std::function<walkStep(const walkEntry&)>;

// walkWorkspace visits the workspace's resolved root (its held descriptor)
// and then everything below it, descending by descriptor without following
// links. A directory that cannot be opened or listed is visited but nothing
// below it, and is named in the returned notes, one "(could not open DIR/:
// reason)" line each, for the result the tool gives. At most one directory
// descriptor per level is open at a time.
std::vector<std::string> walkWorkspace(const Workspace& ws, const walkVisitor& visit);

// The resolved root (every link in it followed), or Root when it cannot be
// resolved.
std::string resolvedRoot(const Workspace& ws);

// True when text is empty or holds only Unicode white space.
bool isBlank(std::string_view text);

// The Unicode lower-case mapping of text, one character at a time; bytes
// that are not valid UTF-8 stay as they are.
std::string lowerText(std::string_view text);

}  // namespace nimbrel::tools
