#pragma once
// Error and Result: failures travel as values. An Error is a message plus an
// optional wrapped cause and an identity for the few errors callers compare
// against. No exception crosses a module boundary.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

// Identities of the errors that callers test for with Error::Is.
enum class ErrKind {
  kNone,
  kEndOfInput,        // input closed (Ctrl+D, end of a pipe)
  kSelectCancelled,   // a menu was left with Escape or Ctrl+C
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNotFound,          // a file or entry does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrKind kind = ErrKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrKind Kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the given identity.
  bool Is(ErrKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  friend Error Wrap(std::string_view prefix, Error cause);

 private:
  std::string message_;
  ErrKind kind_ = ErrKind::kNone;
  std::shared_ptr<const Error> cause_;
};

// Wrap builds "prefix" + cause's text and keeps the cause, like "%w" wrapping:
// Wrap("post to ollama: ", err).
inline Error Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + cause.Message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Errorf formats a new error without a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

// Fail turns an Error into the unexpected side of any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// ErrnoError describes a failed system call on a path the way the standard
// library does: "open foo.txt: no such file or directory". ENOENT gets the
// kNotFound identity.
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace nimbrel
