#pragma once
// Lexical path handling for the configuration files: joining and cleaning
// without touching the file system, so "a//b/./c/../d" becomes "a/b/d". It
// does not follow links; confinement is the workspace's job.

#include <initializer_list>
#include <string>
#include <string_view>

namespace nimbrel::config {

// Clean returns the shortest lexically equal path: doubled separators and "."
// elements are dropped, ".." removes the element before it, ".." at the root
// stays at the root; an empty result is ".".
std::string CleanPath(std::string_view path);

// JoinPath joins the non-empty elements with "/" and cleans the result; it is
// "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace nimbrel::config
