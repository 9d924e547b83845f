#pragma once
// Path handling shared by every layer: lexical cleaning and joining (no file
// system access, so "a//b/./c/../d" becomes "a/b/d"), and the confinement of
// a relative path under a root directory, which does look at the file system
// so that a symbolic link cannot lead out of the root.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel {

// The elements of a path, empty ones and "." left out; ".." kept.
std::vector<std::string_view> PathElements(std::string_view path);

// The shortest lexically equal path: doubled separators and "." elements are
// dropped, ".." removes the element before it, ".." at the root stays at the
// root, leading ".." of a relative path stay; an empty result is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// True when path equals root or lies below it, both clean and absolute. A
// shared prefix is not enough: "/w/project" is not inside "/w/proj".
bool PathInside(std::string_view path, std::string_view root);

// The relative form of the clean absolute path target against the clean
// absolute base, climbing with ".." where they part ("." when equal).
std::string RelPath(const std::string& base, const std::string& target);

// The physical path of p with every link resolved, or "" when a part of it is
// missing, unreadable or loops.
std::string RealPath(const std::string& p);

// The absolute path that the relative `path` denotes under the directory
// root (absolute, links in it resolved), every link on the way resolved and
// required to stay under root. Names that do not exist yet are accepted as
// they stand. Errors: "path escapes workspace: %q", "path contains a NUL
// byte: %q", "path too long: %q" (a name the system cannot look up whole),
// "symlink %q -> %q: target not found", "symlink %q -> %q escapes
// workspace", "readlink %q: ...".
Result<std::string> ResolveUnder(const std::string& root, const std::string& path);

}  // namespace nimbrel
