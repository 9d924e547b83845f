#pragma once
// Workspace confines every path the model gives to one directory tree,
// following symbolic links so that a link cannot lead out of it, and turns
// absolute paths back into workspace-relative ones for messages.

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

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

  explicit Workspace(std::string root) : root_(std::move(root)) {}

 private:
  // The root with every link in it resolved, read afresh on each call (the
  // root as stored when that fails).
  std::string resolvedRoot() const;

  std::string root_;
};

}  // namespace nimbrel::tools
