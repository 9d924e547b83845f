// The agent's side of saved conversations: recording into the journal,
// resuming a saved conversation, and undoing a turn's file changes.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/agent.h"
#include "base/file.h"
#include "base/strings.h"
#include "tools/diff.h"
#include "tools/workspace.h"

namespace nimbrel::agent {

namespace {

// How many of the last prompts a resumed conversation shows again.
constexpr size_t kShownExchanges = 2;

// "/a/b" gives "/a", "/a" gives "/", and a path with no slash gives "/".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Gives "1 file" for one, and "N files" otherwise.
std::string files(size_t n) { return n == 1 ? "1 file" : fmt::format("{} files", n); }

}  // namespace

session::Journal* Agent::journal() {
  // The journal is created lazily on first need. Nothing is created when sessions are off, or
  // after an earlier failure marked it broken. An existing journal is returned even when broken,
  // so callers check journalBroken_ themselves.
  if (journal_ || !KeepSessions || journalBroken_) return journal_.get();
  // An injected Now overrides the system clock for the session's start time.
  const auto now = Now ? Now() : std::chrono::system_clock::now();
  session::Header head;
  head.Model = settings_->Backend.Model;
  head.Server = settings_->Backend.Url;
  head.Root = root_;
  Result<std::unique_ptr<session::Journal>> j = session::Journal::Create(root_, head, now);
  if (!j) {
    journalFailed(j.error());
    return nullptr;
  }
  journal_ = std::move(*j);
  return journal_.get();
}

void Agent::journalFailed(const Error& e) {
  // Only the first failure is shown; once the flag is set, later failures are silent.
  if (journalBroken_) return;
  journalBroken_ = true;
  // The conversation goes on; only its saving stopped.
  ui_->Notice("conversation not saved: " + e.Message());
}

void Agent::record(backend::Message m, bool prompt) {
  // The broken flag is checked again because journal() still hands back an existing journal after
  // a write failed. The message joins the history whether or not it was saved.
  if (session::Journal* j = journal(); j != nullptr && !journalBroken_) {
    if (auto w = j->Message(m, prompt); !w) journalFailed(w.error());
  }
  messages_.push_back(std::move(m));
}

std::string Agent::SessionPath() {
  std::lock_guard lock(mu_);
  // Empty until the first record creates the journal.
  return journal_ ? journal_->Path() : std::string();
}

std::vector<api::SessionInfo> Agent::Sessions() {
  std::vector<api::SessionInfo> out;
  for (session::Summary& s : session::ListSessions(root_)) {
    out.push_back(api::SessionInfo{.Path = std::move(s.Path),
                                   .Started = std::move(s.Info.Head.Started),
                                   .Model = std::move(s.Info.Head.Model),
                                   .FirstPrompt = std::move(s.Info.FirstPrompt),
                                   .Prompts = s.Info.Prompts});
  }
  return out;
}

Result<void> Agent::Resume(const std::string& path) {
  Result<session::Loaded> loaded = session::LoadSession(path);
  // The session is loaded and reopened before any state changes, so a failure leaves the current
  // conversation as it was.
  if (!loaded) return Fail(loaded.error());
  Result<std::unique_ptr<session::Journal>> j = session::Journal::Reopen(path, *loaded);
  if (!j) return Fail(j.error());
  {
    std::lock_guard lock(mu_);
    // The system block stays, and everything after it is replaced by the saved messages.
    messages_.resize(systemCount_);
    messages_.insert(messages_.end(), loaded->Messages.begin(), loaded->Messages.end());
    // The restored measurement lets the next turn compact at once if the saved prompt was already
    // large.
    lastPromptTokens_ = loaded->LastPromptTokens;
    journal_ = std::move(*j);
    // Saving resumes even if the previous journal had failed.
    journalBroken_ = false;
  }
  if (loaded->Skipped > 0) {
    ui_->Notice(fmt::format("skipped {} damaged line{} of the saved conversation", loaded->Skipped,
                            loaded->Skipped == 1 ? "" : "s"));
  }

  // Where the user left off: the last prompts and the answers to them.
  const std::vector<backend::Message>& msgs = loaded->Messages;
  size_t from = msgs.size();
  // Walks back until two "user" messages have been passed. For U0 A1 U2 A3 T4 A5, from ends at 0,
  // having passed U2 and then U0. A history with fewer prompts is shown whole.
  for (size_t seen = 0; from > 0 && seen < kShownExchanges;) {
    --from;
    if (msgs[from].Role == backend::RoleUser) ++seen;
  }
  std::string md;
  for (size_t i = from; i < msgs.size(); ++i) {
    const backend::Message& m = msgs[i];
    if (m.Role == backend::RoleUser) {
      // Prompts are quoted line by line. Tool results, and assistant messages holding only tool
      // calls, are not shown.
      for (const std::string& line : Split(TrimSpace(m.Content), '\n')) md += "> " + line + "\n";
      md += "\n";
    } else if (m.Role == backend::RoleAssistant && !TrimSpace(m.Content).empty()) {
      md += std::string(TrimSpace(m.Content)) + "\n\n";
    }
  }
  if (!md.empty()) ui_->PrintMarkdown(md);
  return {};
}

Result<void> Agent::BeforeChange(const std::string& abs) {
  session::Journal* j = journal();
  // Without a journal the change goes unrecorded and succeeds. A journal error is returned to the
  // caller, whereas AfterChange only marks saving as broken.
  if (j == nullptr) return {};
  const tools::Workspace ws(root_);
  return j->BeforeChange(abs, ws.Rel(abs));
}

void Agent::AfterChange(const std::string& abs) {
  session::Journal* j = journal();
  if (j == nullptr) return;
  const tools::Workspace ws(root_);
  if (auto w = j->AfterChange(abs, ws.Rel(abs)); !w) journalFailed(w.error());
}

Result<api::UndoPlan> Agent::PlanUndo() {
  session::Journal* j = journal_.get();
  if (j == nullptr) return Fail("nothing to undo");
  const std::vector<session::TurnChanges>& changes = j->Changes();
  const auto turn = std::find_if(changes.rbegin(), changes.rend(),
                                 [](const session::TurnChanges& t) { return !t.Undone; });
  // The plan covers the latest turn that has not been undone yet.
  if (turn == changes.rend()) return Fail("nothing to undo");

  const tools::Workspace ws(root_);
  api::UndoPlan plan;
  plan.Turn = turn->Turn;
  // True when any command ran in that turn or in a later one.
  for (int64_t t : j->CommandTurns()) plan.RanCommands |= t >= turn->Turn;
  for (const session::FileChange& c : turn->Files) {
    Result<std::string> abs = ws.Resolve(c.Path);
    if (!abs) return Fail(abs.error());
    api::UndoFile f;
    f.Path = c.Path;
    f.Remove = !c.Before.Exists;
    std::string now;
    // A file that is missing or unreadable now counts as empty for the diff.
    if (Result<std::string> bytes = ReadFile(*abs); bytes) now = std::move(*bytes);
    Result<session::FileState> current = j->StateOf(*abs, false);
    // A file already as it was before the turn (put back by an earlier
    // /undo that could not finish) is no change of the user's.
    const bool asBefore = current && current->Exists == c.Before.Exists &&
                          (!c.Before.Exists || current->Blob == c.Before.Blob);
    // True when the file differs from what the turn left, unless it already matches its state
    // before the turn.
    f.ChangedSince = !asBefore && (!current || current->Exists != c.After.Exists ||
                                   current->Blob != c.After.Blob);
    std::string before;
    if (c.Before.Exists) {
      Result<std::string> stored = j->Blobs().Get(c.Before.Blob);
      if (!stored) return Fail(Wrap(fmt::format("stored content of {}: ", c.Path), stored.error()));
      before = std::move(*stored);
    }
    // The diff runs from the current content to the earlier content, showing what the undo would
    // do.
    f.Diff = tools::diffText(c.Path, now, before);
    plan.Files.push_back(std::move(f));
  }
  return plan;
}

Result<std::string> Agent::Undo(const api::UndoPlan& plan) {
  session::Journal* j = journal_.get();
  if (j == nullptr) return Fail("nothing to undo");
  const auto& changes = j->Changes();
  const auto turn = std::find_if(changes.begin(), changes.end(),
                                 [&](const auto& t) { return t.Turn == plan.Turn && !t.Undone; });
  // The plan names its turn by number; it fails if that turn has been undone since the plan was
  // made.
  if (turn == changes.end()) return Fail("nothing to undo");

  const tools::Workspace ws(root_);
  std::vector<std::string> restored, removed, kept, failed;
  for (const api::UndoFile& f : plan.Files) {
    // Files the user chose not to restore are kept as they are.
    if (!f.Restore) {
      kept.push_back(f.Path);
      continue;
    }
    const auto change =
        std::find_if(turn->Files.begin(), turn->Files.end(),
                     [&](const session::FileChange& c) { return c.Path == f.Path; });
    Result<std::string> abs = ws.Resolve(f.Path);
    // A path not changed in that turn, or one that no longer resolves inside the workspace, cannot
    // be put back.
    if (change == turn->Files.end() || !abs) {
      failed.push_back(f.Path);
      continue;
    }
    if (!change->Before.Exists) {
      // A file that is already gone counts as removed.
      if (::unlink(abs->c_str()) != 0 && errno != ENOENT) {
        failed.push_back(f.Path + " (" + ErrnoError("remove", f.Path, errno).Message() + ")");
      } else {
        removed.push_back(f.Path);
      }
      continue;
    }
    Result<std::string> bytes = j->Blobs().Get(change->Before.Blob);
    // Each step runs only if the one before it succeeded, so ok carries the first error: reading
    // the stored content, recreating the parent directory, writing, then restoring the mode.
    Result<void> ok = bytes ? MakeDirs(parentOf(*abs)) : Result<void>(Fail(bytes.error()));
    if (ok) ok = WriteFileAtomic(*abs, *bytes, change->Before.Mode);
    // An existing file keeps its bits through the replace: put back the old.
    if (ok && ::chmod(abs->c_str(), change->Before.Mode) != 0) {
      ok = Fail(ErrnoError("chmod", f.Path, errno));
    }
    if (ok) {
      restored.push_back(f.Path);
    } else {
      failed.push_back(f.Path + " (" + ok.error().Message() + ")");
    }
  }
  // A file that could not be put back keeps the turn open: once the cause
  // is gone, /undo offers the same turn again.
  if (failed.empty()) {
    // The turn is marked undone only when every restored file succeeded.
    if (auto w = j->Undone(plan.Turn); !w) journalFailed(w.error());
  }

  std::string told = "[The user undid the file changes you made in an earlier turn.";
  if (!restored.empty()) told += " Restored to their earlier content: " + joinNames(restored) + ".";
  if (!removed.empty())
    told += " Removed again (they did not exist before): " + joinNames(removed) + ".";
  if (!kept.empty()) told += " Left as they are now: " + joinNames(kept) + ".";
  if (!failed.empty()) told += " Could not be put back: " + joinNames(failed) + ".";
  told += "]";
  {
    std::lock_guard lock(mu_);
    // The model is told of the undo through a recorded "user" message, which also goes to the
    // journal.
    record(backend::TextMessage(backend::RoleUser, told));
  }

  std::string summary = "undid turn " + std::to_string(plan.Turn) + ":";
  if (!restored.empty()) summary += " restored " + files(restored.size()) + ",";
  if (!removed.empty()) summary += " removed " + files(removed.size()) + ",";
  if (!kept.empty()) summary += " kept " + files(kept.size()) + ",";
  // Drops the trailing comma. For 2 restored and 1 kept this gives "undid turn 3: restored 2
  // files, kept 1 file"; with nothing in any list it drops the colon instead.
  summary.pop_back();
  // Partial failures still return an error, even though the other files were restored and the
  // model was told.
  if (!failed.empty()) return Fail("could not put back " + joinNames(failed));
  return summary;
}

}  // namespace nimbrel::agent
