#pragma once
// Prompt file references: "@notes.md" in a prompt is replaced by the file's
// contents (from the workspace's .nimbrel directory, confined to the
// workspace) inside a frame, and references inside inserted files are
// expanded the same way, each file at most once per prompt. Nothing here
// fails a turn: a reference that cannot be followed stays as typed; only a
// cycle leaves a warning line at the end of the prompt.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/workspace.h"

namespace nimbrel::agent {

// One reference found in a text.
struct refAnchor {
  std::string anchor;  // as written, "@" included: "@docs/api.md"
  std::string raw;     // without "@" and the final ".md": "docs/api"
  size_t pos = 0;      // byte offset of the "@" in the text searched

  bool operator==(const refAnchor&) const = default;
};

// The state of one prompt's expansion, shared by all its levels.
struct expansionState {
  std::set<std::string> expanding;  // the chain of files being expanded now
  std::set<std::string> expanded;   // files completely expanded in this prompt
};

// True for the characters a referenced name is made of: ASCII letters and
// digits, ".", "/", "-", "_" and "+".
bool isFileNameRune(char c);

// The references in text, in order of appearance, duplicates included. A
// reference is "@" followed by the longest run of name characters, at least
// three long and ending in ".md" (case-sensitive); "@" counts anywhere, also
// inside a word.
std::vector<refAnchor> findMdRefs(std::string_view text);

// The absolute path a reference's raw name denotes: raw + ".md", under
// ".nimbrel" unless it already starts with it, confined by ws.Resolve.
Result<std::string> resolveRefPath(const std::string& raw, const tools::Workspace& ws);

// The contents of the file at abs with its own references expanded. Fails
// when abs closes a cycle (and then writes "circular reference: NAME\n" to
// warnings), when it was already expanded in this prompt, or when it cannot
// be read.
Result<std::string> loadMdFile(const std::string& abs, expansionState& state,
                               const tools::Workspace& ws, std::string& warnings);

// The prompt with its references expanded; the input unchanged, byte for
// byte, when it has none. Never fails.
std::string extractMarkdown(const std::string& userInput, const tools::Workspace& ws);

}  // namespace nimbrel::agent
