#include "shell/history.h"

#include <mutex>

namespace nimbrel::shell {

namespace {

// Function-local statics, so that the history is usable from the first call
// whatever the order in which static objects are built.
std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& prompts() {
  static std::vector<std::string> p;
  return p;
}

}  // namespace

void Append(const std::string& prompt) {
  std::lock_guard lock(mu());
  prompts().push_back(prompt);
}

std::vector<std::string> Prompts() {
  std::lock_guard lock(mu());
  return prompts();
}

}  // namespace nimbrel::shell
