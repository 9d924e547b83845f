#pragma once
// Project instructions and Markdown references. Instructions are
// .nimbrel/AGENTS.md under the workspace root and the Markdown files it
// references with @name.md, each file's text one entry, in load order; the
// agent puts each text into the conversation as a system message after its
// built-in prompt. The same @name.md grammar and the same loader serve the
// references typed in a prompt (agent/md_concat).

#include <cstddef>
#include <functional>
#include <set>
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
// or not a directory gives one empty text: it is never created here. Nothing
// is created where the file system refuses it (a read-only workspace): the
// instructions are then read when present. Errors come from creating the
// directory or file, or reading the file, for a reason other than those.
Result<AgentsResult> LoadAgents(const std::string& root);
// Loads root/.nimbrel/AGENTS.md and, depth first, every file it references,
// each once. References are confined to the workspace under root: one that
// leaves it, or names a missing or unreadable file, is skipped silently. A
// reference back into the current chain adds "circular reference: %s".
AgentsResult resolveRefs(const std::string& root);

// One reference found in a text.
struct MdRef {
  std::string anchor;  // as written, "@" included: "@docs/api.md"
  std::string raw;     // without "@" and the final ".md": "docs/api"
  size_t pos = 0;      // byte offset of the "@" in the text searched

  bool operator==(const MdRef&) const = default;
};

// True for the characters a referenced name is made of: ASCII letters and
// digits, ".", "/", "-", "_" and "+".
bool isFileNameRune(char c);

// The references in text, in order of appearance, duplicates included. A
// reference is "@" followed by the longest run of name characters, at least
// three long and ending in ".md" (case-sensitive); "@" counts anywhere, also
// inside a word.
std::vector<MdRef> findMdRefs(std::string_view text);

// The workspace-relative path a reference's raw name denotes: raw + ".md",
// under ".nimbrel" (cleaned lexically) unless it already starts with it.
std::string refRelPath(const std::string& raw);

// The part of path after the last ".nimbrel/", or path when there is none.
std::string relPathForWarn(const std::string& path);

// One load of referenced Markdown files under a workspace root: every file is
// read at most once per loader, and a reference back into the chain being
// loaded is a cycle. Iterative, so a long chain of files cannot exhaust the
// stack.
class MdRefLoader {
 public:
  // root: the workspace root with its links resolved; every path is confined
  // under it. onFile sees each file's text when it is read, in depth-first
  // order. expand: whether Load builds the expanded text (frames) or only
  // walks the files.
  MdRefLoader(std::string root, bool expand,
              std::function<void(const std::string& text)> onFile = nullptr);

  // Loads the file that the workspace-relative rel names and, depth first,
  // the files it references. With expand, the result is its text with every
  // reference that could be followed replaced by "\n--- @name.md ---\n",
  // the referenced file's expanded text and "\n". Fails when rel leaves the
  // workspace, closes a cycle ("circular reference: NAME", also added to
  // Warnings()), was already loaded ("already included: ABS"), or cannot be
  // read ("read ABS: ...").
  Result<std::string> Load(const std::string& rel);

  // One "circular reference: NAME" line per cycle met, in order.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  struct frame;
  Result<frame> open(const std::string& rel);

  std::string root_;
  bool expand_;
  std::function<void(const std::string&)> onFile_;
  std::set<std::string> expanding_;  // the chain of files being loaded now
  std::set<std::string> expanded_;   // files completely loaded
  std::vector<std::string> warnings_;
};

}  // namespace nimbrel::config
