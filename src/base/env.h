#pragma once
// Environment is the process's environment variables, read once at start-up
// and handed to whatever needs one (server and model defaults, the per-user
// configuration folder, the command search path, the terminal's colours).
// Tests build one from a map instead of changing the real environment. It is
// a copy: later changes to the process's environment are not seen.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}

  // The variables of the running process. Called by start-up only.
  static Environment FromProcess();

  // The value, or nullopt when the variable is unset (set and empty is "").
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, or "" when unset.
  std::string Get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace nimbrel
