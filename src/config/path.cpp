/*
 * Cleans and joins slash-separated paths lexically. CleanPath splits on '/', keeps a stack of
 * elements, drops empty and "." elements, and pops one on "..". JoinPath concatenates the
 * non-empty elements and passes the result to CleanPath.
 */
#include "config/path.h"

#include <vector>

namespace nimbrel::config {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // Leading ".." elements of a relative path that cannot be cancelled.
  size_t fixedDotDots = 0;
  size_t pos = 0;
  // The <= lets the text after the last slash count as an element; "a/" ends with an empty one,
  // which is skipped.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "../a/.." keeps "..", pushes "a", then pops it, giving ".."; in a rooted path a surplus
      // ".." is dropped, so "/../a" becomes "/a".
      if (parts.size() > fixedDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++fixedDotDots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

}  // namespace nimbrel::config
