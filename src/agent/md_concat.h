#pragma once
// Prompt file references: "@notes.md" in a prompt is replaced by the file's
// contents (from the workspace's .nimbrel directory, confined to the
// workspace) inside a frame, and references inside inserted files are
// expanded the same way, each file at most once per prompt. Nothing here
// fails a turn: a reference that cannot be followed stays as typed; only a
// cycle leaves a warning line at the end of the prompt. The grammar and the
// loader are the ones the project instructions use (config/agents.h).

#include <string>

#include "tools/workspace.h"

namespace nimbrel::agent {

// The prompt with its references expanded; the input unchanged, byte for
// byte, when it has none. Never fails.
std::string extractMarkdown(const std::string& userInput, const tools::Workspace& ws);

}  // namespace nimbrel::agent
