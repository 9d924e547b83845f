#pragma once
// Workspace confines every path the model gives to one directory tree,
// following symbolic links so that a link cannot lead out of it, and turns
// absolute paths back into workspace-relative ones for messages. It holds the
// root directory open: the tools open what Resolve allowed beneath that
// descriptor with links refused (base/beneath_posix.h), so a link swapped in
// after the check makes the access fail instead of leave the tree.

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace nimbrel::tools {

class Workspace {
 public:
  // Makes path absolute against the current directory and cleans it; fails
  // when it cannot be inspected or is not a directory.
  static Result<std::shared_ptr<Workspace>> New(const std::string& path);

  // The absolute, cleaned root (links inside it left as they are).
  const std::string& Root() const { return root_; }
  // The absolute path inside the workspace that a model-given relative path
  // denotes, or an error ("path escapes workspace: %q", ...).
  Result<std::string> Resolve(const std::string& path) const;
  // abs relative to the root ("." for the root); abs unchanged when it has no
  // relative form. A path under the resolved root is related to it, so a
  // workspace reached through a link names its own files without "../".
  std::string Rel(const std::string& abs) const;

  // The held root directory (O_PATH), or -1 when it could not be opened, in
  // which case every access beneath it fails.
  int RootFd() const { return rootFd_.get(); }
  // The form of abs (a Resolve result) relative to the held root, for the
  // *Beneath calls; "." for the root itself. Fails with "path escapes
  // workspace: %q" for anything not below the resolved root.
  Result<std::string> BeneathRoot(const std::string& abs) const;

  explicit Workspace(std::string root);

 private:
  // The root with every link in it resolved, read afresh on each call (the
  // root as stored when that fails).
  std::string resolvedRoot() const;

  std::string root_;
  UniqueFd rootFd_;
};

}  // namespace nimbrel::tools
