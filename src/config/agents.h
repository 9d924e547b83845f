#pragma once
// Project instructions: .nimbrel/AGENTS.md under the workspace root and the
// Markdown files it references with @name.md, each file's text one entry, in
// load order. The agent puts each text into the conversation as a system
// message after its built-in prompt.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

struct AgentsResult {
  std::vector<std::string> contents;  // never empty
  std::vector<std::string> warnings;  // one line each
};

// Creates root/.nimbrel and, on a first run, an empty root/.nimbrel/AGENTS.md
// (one empty text); otherwise the texts of resolveRefs. A root that is missing
// or not a directory gives one empty text: it is never created here. Errors
// come from creating the directory or file, or reading the file for a reason
// other than its absence.
Result<AgentsResult> LoadAgents(const std::string& root);
// Loads root/.nimbrel/AGENTS.md and, depth first, every file it references,
// each once. References are confined to the workspace under root: one that
// leaves it, or names a missing or unreadable file, is skipped silently. A
// reference back into the current chain adds "circular reference: %s".
AgentsResult resolveRefs(const std::string& root);
// The names (without ".md") of the @name.md references in s, in order,
// duplicates kept.
std::vector<std::string> findMdRefs(std::string_view s);
// The part of abs after the last ".nimbrel/", or abs when there is none.
std::string relPathForWarn(const std::string& abs);

}  // namespace nimbrel::config
