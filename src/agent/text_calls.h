#pragma once
// Tool calls written as text. Local models often write the call they mean to
// make into their answer instead of calling the tool: a JSON object with
// "name" and "arguments" (or "parameters"), bare or in a fenced json block,
// inside <tool_call>...</tool_call> tags, or a list of such objects. These
// helpers recognise an answer that consists of such calls and nothing else,
// so the turn loop can run them as the calls they are. Prose around a call,
// a broken object or a name the registry does not know leaves the answer as
// text: a wrong guess would run a tool the model never asked for.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"
#include "base/json_scan.h"

namespace nimbrel::agent {

// Whether name is a registered tool or alias.
using ToolKnown = std::function<bool(std::string_view name)>;

// The calls when the whole answer (white space aside) is one or more calls
// in the forms above and every name is known; nothing otherwise. Arguments
// come back as compact JSON objects ("{}" when the model wrote null), their
// numbers as written; arguments written as a JSON string holding an object
// are unwrapped.
std::optional<std::vector<backend::ToolCall>> RecoverTextCalls(std::string_view answer,
                                                               const ToolKnown& known);

// Decides, fragment by fragment, whether a streamed answer may still turn
// out to be calls written as text, judged from its start alone. The turn
// loop holds such an answer back from the screen until the reply ends; once
// Feed says false the answer is text and stays text.
class TextCallHold {
 public:
  // Adds the next fragment of the answer; true while it may still be calls.
  // Work per call is proportional to the fragment.
  bool Feed(std::string_view fragment);

 private:
  enum class verdict { kUndecided, kHold, kRelease };
  verdict judge();

  std::string text_;  // the answer so far, while undecided
  json::Scanner scanner_{64};
  verdict verdict_ = verdict::kUndecided;
};

}  // namespace nimbrel::agent
