#pragma once
// Project instructions: .nimbrel/AGENTS.md under the workspace root and the
// Markdown files it references with @name.md, each file's text one entry, in
// load order. The agent puts each text into the conversation as a system
// message after its built-in prompt.

#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

struct AgentsResult {
  std::vector<std::string> contents;  // never empty
  std::vector<std::string> warnings;  // one line each
};

Result<AgentsResult> LoadAgents(const std::string& root);
AgentsResult resolveRefs(const std::string& root);
std::vector<std::string> findMdRefs(std::string_view s);
std::string relPathForWarn(const std::string& abs);

}  // namespace nimbrel::config
