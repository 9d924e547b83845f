#pragma once
// Context compaction: when the prompt the server last measured reaches a
// fraction of the model's window, the turns before a cut are replaced by a
// summary the model writes in a separate request. The system block is never
// touched and a cut always falls on a "user" message, so no turn is split.
// Sizes are counted in bytes; no tokenizer is involved. The agent's own
// compaction steps (maybeCompact, compact) live beside these helpers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"

namespace nimbrel::agent {

inline constexpr double kDefaultCompactThreshold = 0.75;
inline constexpr int64_t kDefaultKeepRecentChars = 8000;

// What the summary message starts with; the model's summary follows.
extern const std::string_view summaryPrefix;
// The system message of the summary request.
extern const std::string_view summarizeInstruction;

// A message's size: its content, its tool name, and every tool call's name
// and raw arguments, in bytes.
size_t estimateChars(const backend::Message& m);

// True when a window and a measured prompt are known and the prompt reached
// threshold x window (threshold <= 0 means 0.75).
bool shouldCompact(int64_t lastPromptTokens, int64_t maxContextTokens, double threshold);

// The index of the first message to keep verbatim: the earliest "user"
// message from which the rest of the history fits in keep bytes (keep <= 0
// means 8000), but never later than the last "user" message. systemCount when
// nothing can be condensed.
size_t compactionCut(const std::vector<backend::Message>& messages, size_t systemCount,
                     int64_t keep);

// The messages as a plain-text transcript for the summary request.
std::string renderTranscript(std::span<const backend::Message> messages);

// Asks the model for a summary of messages (no tools, the given options) and
// returns it trimmed of white space. Errors of the request or the stream come
// back unchanged. Nothing is shown in the UI.
Result<std::string> summarize(const Ctx& ctx, backend::Backend& be, const std::string& model,
                              const std::optional<backend::Options>& options,
                              std::span<const backend::Message> messages);

}  // namespace nimbrel::agent
