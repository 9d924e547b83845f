#pragma once
// Journal keeps one conversation on disk while it happens, so that it outlives
// the process: a JSON Lines file under <root>/.nimbrel/sessions holding a
// header, every message added to the history (in the form sent to the
// server), compactions, reply usage, and the checkpoints that let /undo put
// back files the model changed. Each line is written whole and flushed to
// disk before the call returns, so a crash loses at most what had not been
// recorded yet. Reading skips lines that are cut short or do not parse.
//
// It does not decide what to record or when: the agent calls it. It never
// looks at or touches a version-control repository.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/error.h"

namespace nimbrel::session {

// The format this program writes; files with a higher version are refused.
inline constexpr int64_t kFormatVersion = 1;
// How many sessions of a workspace are kept; older ones go at start-up.
inline constexpr size_t kKeepSessions = 200;

// <root>/.nimbrel/sessions
std::string SessionsDir(const std::string& root);

// The first line of a session file.
struct Header {
  int64_t Version = kFormatVersion;
  std::string Started{};  // RFC 3339, UTC
  std::string Model{};
  std::string Server{};
  std::string Root{};
};

// A file's state as a checkpoint saw it. Blob names the stored content
// (content-addressed, so equal contents are stored once).
struct FileState {
  bool Exists = false;
  uint32_t Mode = 0;  // permission bits
  std::string Blob{};
};

// What one turn did to one file: its state before the turn's first change
// and after its last.
struct FileChange {
  std::string Path{};  // relative to the workspace root
  FileState Before{};
  FileState After{};
};

// The file changes of one turn (turns are numbered by prompt, from 1).
struct TurnChanges {
  int64_t Turn = 0;
  std::vector<FileChange> Files{};
  bool Undone = false;
};

// What reading a session file gives back.
struct Loaded {
  Header Head{};
  bool HasHeader = false;
  // The conversation after the system block, compactions applied.
  std::vector<backend::Message> Messages{};
  int64_t LastPromptTokens = 0;
  int64_t Prompts = 0;
  std::string FirstPrompt{};
  std::vector<TurnChanges> Changes{};
  // Turns during which run_bash ran.
  std::vector<int64_t> CommandTurns{};
  // Lines skipped as damaged.
  size_t Skipped = 0;
  // False when the file did not end with a line break (a cut last line).
  bool EndsWithNewline = true;
};

// Reads a session file's text. Damaged lines are counted in Skipped and
// otherwise ignored; a header with a newer version fails with the refusal.
Result<Loaded> ParseSession(std::string_view text, std::string_view name);
// Reads the file at path (see ParseSession).
Result<Loaded> LoadSession(const std::string& path);

// One line of the sessions menu.
struct Summary {
  std::string Path{};
  Loaded Info{};  // Messages and Changes left empty
};

// The sessions of a workspace, newest first. Unreadable files are left out.
std::vector<Summary> ListSessions(const std::string& root);
// The path of the workspace's newest session file, "" when there is none.
// Only the names are read: a file it cannot resume is reported by Resume.
std::string NewestSession(const std::string& root);
// Removes all but the newest `keep` sessions with their stored contents.
void PruneSessions(const std::string& root, size_t keep = kKeepSessions);

// The contents stored beside a journal: <journal without .jsonl>.files/.
class BlobStore {
 public:
  explicit BlobStore(std::string dir) : dir_(std::move(dir)) {}
  // Stores bytes unless an equal content is stored already; returns its name.
  Result<std::string> Put(std::string_view bytes);
  Result<std::string> Get(const std::string& name) const;
  // The name bytes would be stored under, without storing them.
  static std::string NameOf(std::string_view bytes);

 private:
  std::string dir_;
};

class Journal {
 public:
  // Starts a new session file in the workspace's sessions folder (made 0700
  // with a .gitignore of "*"), named <YYYYMMDD-HHMMSS>-<6 hex>.jsonl from
  // now in UTC, created exclusively with mode 0600 so two programs never share
  // one. The header is written at once.
  static Result<std::unique_ptr<Journal>> Create(const std::string& root, Header head,
                                                 std::chrono::system_clock::time_point now);
  // Opens an existing session file for appending after it was read into
  // state (its turns and checkpoints carry on).
  static Result<std::unique_ptr<Journal>> Reopen(const std::string& path, const Loaded& state);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // A message added to the history; prompt marks the user's prompts, which
  // begin turns.
  Result<void> Message(const backend::Message& m, bool prompt);
  // Messages [from, to) after the system block were replaced by summary.
  Result<void> Compaction(size_t from, size_t to, const backend::Message& summary);
  Result<void> Usage(const backend::Usage& usage);
  // Before a tool changes the file at abs (rel names it in the workspace):
  // stores its content and mode, or that it did not exist, the first time in
  // the current turn. A directory or other non-file is not recorded.
  Result<void> BeforeChange(const std::string& abs, const std::string& rel);
  // After the change: what the turn left the file as.
  Result<void> AfterChange(const std::string& abs, const std::string& rel);
  // The turn's changes were put back.
  Result<void> Undone(int64_t turn);

  const std::string& Path() const { return path_; }
  int64_t Turn() const { return turn_; }
  const std::vector<TurnChanges>& Changes() const { return changes_; }
  const std::vector<int64_t>& CommandTurns() const { return commandTurns_; }
  const BlobStore& Blobs() const { return blobs_; }
  // The state of the file at abs now, content stored under its name only
  // when store is set.
  Result<FileState> StateOf(const std::string& abs, bool store);

 private:
  Journal(std::string path, int fd);
  // Writes one line and flushes it to disk.
  Result<void> writeLine(std::string line);
  FileChange* changeOf(const std::string& rel);

  std::string path_;
  int fd_ = -1;
  // A write failed midway: the next line starts on a fresh line.
  bool needBreak_ = false;
  int64_t turn_ = 0;
  std::vector<TurnChanges> changes_;
  std::vector<int64_t> commandTurns_;
  BlobStore blobs_;
};

}  // namespace nimbrel::session
