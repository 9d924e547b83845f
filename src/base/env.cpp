/*
 * Copies each "name=value" entry of the process's environ into an ordered map once, splitting at
 * the first '=' so values may themselves contain '=', and answers every later lookup from that
 * copy.
 */
#include "base/env.h"

#include <unistd.h>

namespace nimbrel {

Environment Environment::FromProcess() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition wins, as getenv would find it.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

// Get cannot tell an unset variable from one set to ""; callers that care use Lookup.
std::string Environment::Get(std::string_view name) const { return Lookup(name).value_or(""); }

}  // namespace nimbrel
