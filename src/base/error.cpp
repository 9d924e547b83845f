#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace nimbrel {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  // strerror gives "No such file or directory"; messages in this program are
  // lower case throughout, so the first letter is folded.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg =
      path.empty() ? fmt::format("{}: {}", op, text) : fmt::format("{} {}: {}", op, path, text);
  return Error(std::move(msg), err == ENOENT ? ErrKind::kNotFound : ErrKind::kNone);
}

}  // namespace nimbrel
