#pragma once
// The prompt history that lasts between runs: every prompt and slash command
// typed at the terminal, kept per user in one JSON Lines file that all
// workspaces and all running copies of the program share. The editor recalls
// the entries of the current workspace through term::PromptHistory. Nothing is
// cached: every read sees what other programs have added meanwhile.
//
// Each line is one object, {"time":"2026-12-16T17:33:58Z","root":"/abs/ws",
// "text":"..."}: the time in UTC, the workspace root and the text; a new line
// inside a prompt is escaped by JSON, so a multi-line prompt is one line of
// the file and comes back whole. A line that does not read as such an object
// is skipped, never repaired or removed.
//
// Two programs at once: an entry is appended with a single write(2) to the
// file opened with O_APPEND, so entries never interleave; appends take a
// shared flock and the occasional trim an exclusive one, and an appender that
// finds the file replaced by a trim while it waited writes to the new one, so
// no entry is lost. It does not decide what is worth recording (the shell
// does) and it is used from one thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "term/history.h"

namespace nimbrel::shell {

struct HistoryEntry {
  std::string Time;  // as written, RFC 3339 in UTC
  std::string Root;  // the workspace root the prompt was typed in
  std::string Text;
};

// How much the file keeps. Reads return at most MaxEntries, the newest, from
// at most the last MaxBytes of the file. After an append that leaves the file
// at CheckBytes or more, the file is counted, and when it holds a tenth more
// lines than MaxEntries or a quarter more bytes than MaxBytes its oldest lines
// are dropped (one atomic rewrite) down to both limits; so a trim happens
// about once every MaxEntries/10 prompts at most, never on every prompt.
struct HistoryLimits {
  size_t MaxEntries = 5000;
  size_t MaxBytes = size_t{8} << 20;
  size_t CheckBytes = size_t{256} << 10;
};

// The file the history lives in: NIMBREL_HISTORY_FILE when it is set (set and
// empty gives "", history off); otherwise $XDG_STATE_HOME/nimbrel/history.jsonl
// when that variable is set and not empty, else
// ~/.local/state/nimbrel/history.jsonl with the home directory from the user
// database (its lookup error when it has none).
Result<std::string> HistoryPath(const Environment& env);

class History : public term::PromptHistory {
 public:
  // path "" turns the history off: Add records nothing and Entries is empty.
  // root is the workspace whose prompts Entries returns.
  History(std::string path, std::string root, HistoryLimits limits = {});

  bool Enabled() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // Appends text as an entry of this workspace, stamped with Now(). Creates
  // the missing directories (mode 0700) and the file (mode 0600; an existing
  // file keeps its mode). Empty text is not recorded. Errors name the file.
  Result<void> Add(std::string_view text);

  // This workspace's entries, oldest first, each run of identical
  // consecutive entries given once. A file that cannot be read gives none.
  std::vector<std::string> Entries() const override;

  // Every entry the file holds within the limits, of any workspace, oldest
  // first; damaged lines are skipped. A missing file is an empty history.
  Result<std::vector<HistoryEntry>> ReadAll() const;

  // The wall clock the entries are stamped with; tests may replace it.
  std::function<std::chrono::system_clock::time_point()> Now = [] {
    return std::chrono::system_clock::now();
  };

 private:
  Result<void> trimIfLarge(int fd, size_t size);

  std::string path_;
  std::string root_;
  HistoryLimits limits_;
};

// The entry a history line holds, or nullopt for a damaged line (not an
// object, or "text" missing or not a string). Exposed for tests.
std::optional<HistoryEntry> ParseHistoryLine(std::string_view line);

}  // namespace nimbrel::shell
