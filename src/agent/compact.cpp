/*
 * Keeps the conversation within the model's window by condensing its older turns. maybeCompact
 * runs after a reply has been measured, and Compact runs on request; both go through compact,
 * which picks a cut with compactionCut and has summarize render the older turns as a transcript
 * for a separate request without tools. The history is then rebuilt as the system block, one
 * "user" message holding summaryPrefix and the summary, and the kept tail, and the journal records
 * the replacement. Both compaction paths read and write messages_, systemCount_ and
 * lastPromptTokens_ with mu_ held.
 */
#include "agent/compact.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/strings.h"

namespace nimbrel::agent {

const std::string_view summaryPrefix =
    "Summary of the earlier part of this conversation (older messages were condensed to save "
    "context):\n\n";

const std::string_view summarizeInstruction =
    "You are condensing an earlier portion of a coding session so it can be continued with less "
    "context. Write a compact but complete summary that preserves: the user's goals and any "
    "still-open tasks; the decisions and constraints agreed on; the files created or modified "
    "and the nature of each change; important code, signatures or values that later steps "
    "depend on; and the current state of the work. Use plain prose and short lists. Add no "
    "preamble and no sign-off: output only the summary.";

size_t estimateChars(const backend::Message& m) {
  size_t n = m.Content.size() + m.ToolName.size();
  for (const backend::ToolCall& call : m.ToolCalls) n += call.Name.size() + call.Arguments.size();
  return n;
}

bool shouldCompact(int64_t lastPromptTokens, int64_t maxContextTokens, double threshold) {
  // An unknown window or an unmeasured prompt never triggers. With a window of 8192 and a
  // threshold of 0.75, a prompt of 6144 tokens or more triggers compaction.
  if (maxContextTokens <= 0 || lastPromptTokens <= 0) return false;
  if (threshold <= 0) threshold = kDefaultCompactThreshold;
  return static_cast<double>(lastPromptTokens) >= threshold * static_cast<double>(maxContextTokens);
}

size_t compactionCut(const std::vector<backend::Message>& messages, size_t systemCount,
                     int64_t keep) {
  const size_t sys = systemCount;
  const size_t n = messages.size();
  if (keep <= 0) keep = kDefaultKeepRecentChars;
  // A history holding only the system block has nothing to condense.
  if (n <= sys) return sys;

  size_t lastUser = n;
  for (size_t i = n; i-- > sys;) {
    if (messages[i].Role == backend::RoleUser) {
      lastUser = i;
      break;
    }
  }
  // With no "user" message, or with the last one directly after the system block, nothing comes
  // before a turn start, so nothing is cut.
  if (lastUser == n || lastUser == sys) return sys;

  size_t cut = lastUser;
  uint64_t total = 0;
  // Walks back from the end adding sizes, and moves cut to each "user" message whose tail still
  // fits. With keep 8000 and a tail of assistant 1500, user B 1000, assistant 2000, user A 5000,
  // the totals are 1500, 2500 (cut = B), 4500 and 9500, and the walk breaks at A, so the cut stays
  // at B.
  for (size_t i = n; i-- > sys;) {
    total += estimateChars(messages[i]);
    if (messages[i].Role != backend::RoleUser) continue;
    // The first user message met is the last one: it stays with its turn
    // even when that alone exceeds keep.
    if (total > static_cast<uint64_t>(keep)) break;
    cut = i;
  }
  return cut;
}

// System messages, and any other role, add nothing to the transcript.
std::string renderTranscript(std::span<const backend::Message> messages) {
  std::string out;
  for (const backend::Message& m : messages) {
    if (m.Role == backend::RoleUser) {
      out += fmt::format("User: {}\n\n", m.Content);
    } else if (m.Role == backend::RoleTool) {
      out += fmt::format("Result of {}: {}\n\n", m.ToolName, m.Content);
    } else if (m.Role == backend::RoleAssistant) {
      if (!m.Content.empty()) out += fmt::format("Assistant: {}\n", m.Content);
      for (const backend::ToolCall& call : m.ToolCalls) {
        out += fmt::format("Assistant called {}({})\n", call.Name, call.Arguments);
      }
      out += "\n";
    }
  }
  return out;
}

Result<std::string> summarize(const Ctx& ctx, backend::Backend& be, const std::string& model,
                              const std::optional<backend::Options>& options,
                              std::span<const backend::Message> messages) {
  backend::ChatRequest req{
      .Model = model,
      .Messages = {backend::TextMessage(backend::RoleSystem, std::string(summarizeInstruction)),
                   backend::TextMessage(backend::RoleUser, renderTranscript(messages))},
      .Tools = {},
      .Options = options};
  Result<std::unique_ptr<backend::EventStream>> stream = be.Chat(ctx, req);
  if (!stream) return Fail(std::move(stream.error()));
  std::string text;
  // Next yields nothing once the stream ends; event types other than text and error are ignored.
  while (std::optional<backend::Event> ev = (*stream)->Next()) {
    if (ev->Type == backend::EventType::EventTextDelta) {
      text += ev->Text;
    } else if (ev->Type == backend::EventType::EventError) {
      return Fail(ev->Err.value_or(Error("stream failed")));
    }
  }
  return std::string(TrimSpace(text));
}

// The agent's side of compaction; both run with mu_ held by Run.

void Agent::maybeCompact(const Ctx& ctx) {
  if (!shouldCompact(lastPromptTokens_, maxContextTokens_.load(), CompactThreshold)) return;
  // Kept for the notice, since the field is cleared below.
  const int64_t measured = lastPromptTokens_;
  Result<bool> rebuilt = compact(ctx);
  // Not again before the next reply has been measured, whatever happened.
  lastPromptTokens_ = 0;
  if (!rebuilt) {
    ui_->Notice("context compaction failed: " + rebuilt.error().Message());
  } else if (*rebuilt) {
    ui_->Notice(fmt::format("compacted earlier turns (prompt was ~{} tokens)", measured));
  }
}

Result<bool> Agent::Compact(const Ctx& ctx) {
  // The window the summary request asks for may still be on its way, and a
  // warm-up still loading the model must not meet a second request.
  if (Result<void> ready = AwaitStartup(ctx); !ready) return Fail(std::move(ready.error()));
  std::lock_guard lock(mu_);
  // Checked before the thinking indicator starts, so a history too short to cut returns false
  // without showing anything.
  if (compactionCut(messages_, systemCount_, KeepRecentChars) <= systemCount_) return false;
  ui_->StartThinking();
  ui_->Thinking("Compacting ...");
  Result<bool> rebuilt = compact(ctx);
  ui_->StopThinking();
  if (!rebuilt) return rebuilt;
  if (!*rebuilt) return Fail("the model wrote an empty summary");
  // The measured prompt no longer describes the history; the next reply
  // measures it again.
  lastPromptTokens_ = 0;
  return true;
}

Result<bool> Agent::compact(const Ctx& ctx) {
  const size_t cut = compactionCut(messages_, systemCount_, KeepRecentChars);
  if (cut <= systemCount_) return false;
  // The condensed turns are the messages from the end of the system block up to, but not
  // including, cut.
  std::span<const backend::Message> old(messages_.data() + systemCount_, cut - systemCount_);
  Result<std::string> summary =
      summarize(ctx, *backend_, settings_->Backend.Model, effectiveOptions(), old);
  if (!summary) return Fail(std::move(summary.error()));
  // An empty summary leaves the history as it was.
  if (TrimSpace(*summary).empty()) return false;

  // With systemCount 1, cut 5 and 9 messages, the rebuilt history is the system message, the
  // summary, and messages 5 to 8: six messages.
  std::vector<backend::Message> rebuilt(messages_.begin(), messages_.begin() + systemCount_);
  rebuilt.push_back(backend::TextMessage(backend::RoleUser, std::string(summaryPrefix) + *summary));
  if (session::Journal* j = journal(); j != nullptr) {
    // A failed journal write stops saving, but the compaction still takes effect in memory.
    if (auto w = j->Compaction(0, cut - systemCount_, rebuilt.back()); !w) journalFailed(w.error());
  }
  rebuilt.insert(rebuilt.end(), std::make_move_iterator(messages_.begin() + cut),
                 std::make_move_iterator(messages_.end()));
  messages_ = std::move(rebuilt);
  return true;
}

}  // namespace nimbrel::agent
