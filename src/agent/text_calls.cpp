#include "agent/text_calls.h"

#include <string>

#include "base/json_scan.h"
#include "base/strings.h"

namespace nimbrel::agent {

namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr std::string_view kFence = "```";
// Calls are shallow; anything deeper is not one worth guessing at.
constexpr size_t kMaxDepth = 64;

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  return s;
}

// The language word of a fence that may hold a call: none, or json.
bool callFenceInfo(std::string_view info) {
  const std::string word = ToLowerASCII(TrimSpace(info));
  return word.empty() || word == "json";
}

// Reads what stands at the cursor: one JSON object naming a call. The text
// the cursor walks is compact (CompactRaw's output), so a skipped object is
// already in the form arguments are sent in.
class callReader {
 public:
  callReader(json::Cursor& c, const ToolKnown& known) : c_(c), known_(known) {}

  std::optional<backend::ToolCall> Read() {
    if (c_.Peek() != '{') return std::nullopt;
    std::optional<std::string> name;
    std::optional<std::string> args;
    std::optional<backend::ToolCall> wrapped;
    // Any member outside the few a call has makes this some other object
    // (a package manifest, an example record): the walk stops there.
    Result<void> walked = c_.Members([&](std::string_view key) -> Result<void> {
      if (key == "name") {
        if (name || c_.Peek() != '"') return Fail("not a call");
        std::string scratch;
        name = std::string(c_.String(scratch));
      } else if (key == "arguments" || key == "parameters") {
        if (args) return Fail("not a call");
        args = arguments();
        if (!args) return Fail("not a call");
      } else if (key == "function") {
        // The chat protocol's own wrapping: {"type":"function","function":{...}}.
        if (wrapped) return Fail("not a call");
        wrapped = Read();
        if (!wrapped) return Fail("not a call");
      } else if (key == "type") {
        std::string scratch;
        if (c_.Peek() != '"' || c_.String(scratch) != "function") return Fail("not a call");
      } else if (key == "id") {
        c_.Skip();
      } else {
        return Fail("not a call");
      }
      return {};
    });
    if (!walked) return std::nullopt;
    if (wrapped) {
      if (name || args) return std::nullopt;
      return wrapped;
    }
    if (!name || !args || name->empty() || !known_(*name)) return std::nullopt;
    return backend::ToolCall{std::move(*name), std::move(*args)};
  }

 private:
  // The arguments at the cursor as a compact JSON object; nothing when they
  // are not an object, null, or a string holding an object.
  std::optional<std::string> arguments() {
    const char c = c_.Peek();
    if (c == '{') return std::string(c_.Skip());
    if (c_.Null()) return std::string("{}");
    if (c != '"') {
      c_.Skip();
      return std::nullopt;
    }
    std::string scratch;
    const std::string_view inner = c_.String(scratch);
    Result<std::string> compact = json::CompactRaw(inner);
    if (!compact || !HasPrefix(*compact, "{")) return std::nullopt;
    return std::move(*compact);
  }

  json::Cursor& c_;
  const ToolKnown& known_;
};

// One JSON value: a call object or a non-empty list of them.
bool readValue(std::string_view value, const ToolKnown& known,
               std::vector<backend::ToolCall>& out) {
  Result<std::string> compact = json::CompactRaw(value);
  if (!compact) return false;
  json::Cursor c(*compact);
  callReader reader(c, known);
  if (c.Peek() == '{') {
    std::optional<backend::ToolCall> call = reader.Read();
    if (!call) return false;
    out.push_back(std::move(*call));
    return true;
  }
  if (c.Peek() != '[') return false;
  size_t found = 0;
  Result<void> walked = c.Elements([&]() -> Result<void> {
    std::optional<backend::ToolCall> call = reader.Read();
    if (!call) return Fail("not a call");
    out.push_back(std::move(*call));
    ++found;
    return {};
  });
  return walked && found > 0;
}

// One or more JSON values one after another, white space between them.
bool readBare(std::string_view s, const ToolKnown& known, std::vector<backend::ToolCall>& out) {
  s = trimLeft(s);
  if (s.empty()) return false;
  while (!s.empty()) {
    json::Scanner scanner(kMaxDepth);
    if (scanner.Scan(s, true) != json::Scanner::Step::kValue) return false;
    const std::string_view value =
        s.substr(scanner.ValueStart(), scanner.ValueEnd() - scanner.ValueStart());
    if (!readValue(value, known, out)) return false;
    s = trimLeft(s.substr(scanner.ValueEnd()));
  }
  return true;
}

// A fenced block at the start of s (its opening fence included); the rest
// after the closing fence goes to rest.
bool readFence(std::string_view s, const ToolKnown& known, std::vector<backend::ToolCall>& out,
               std::string_view& rest) {
  s.remove_prefix(kFence.size());
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos || !callFenceInfo(s.substr(0, nl))) return false;
  s.remove_prefix(nl + 1);
  const size_t close = s.find(kFence);
  if (close == std::string_view::npos) return false;
  rest = s.substr(close + kFence.size());
  return readBare(s.substr(0, close), known, out);
}

// Everything in s: tagged calls, fenced blocks and bare values in any order;
// nested says s is the inside of a tag, where only a fence or bare JSON may
// stand.
bool readAll(std::string_view s, const ToolKnown& known, std::vector<backend::ToolCall>& out,
             bool nested) {
  s = trimLeft(s);
  if (s.empty()) return false;
  while (!s.empty()) {
    std::string_view rest;
    if (!nested && HasPrefix(s, kOpenTag)) {
      s.remove_prefix(kOpenTag.size());
      const size_t close = s.find(kCloseTag);
      // Models often stop right after the call without closing the tag.
      const std::string_view inner = s.substr(0, close);
      rest =
          close == std::string_view::npos ? std::string_view() : s.substr(close + kCloseTag.size());
      if (!readAll(inner, known, out, true)) return false;
    } else if (HasPrefix(s, kFence)) {
      if (!readFence(s, known, out, rest)) return false;
    } else if (s.front() == '{' || s.front() == '[') {
      json::Scanner scanner(kMaxDepth);
      if (scanner.Scan(s, true) != json::Scanner::Step::kValue) return false;
      if (!readValue(s.substr(scanner.ValueStart(), scanner.ValueEnd() - scanner.ValueStart()),
                     known, out)) {
        return false;
      }
      rest = s.substr(scanner.ValueEnd());
    } else {
      return false;
    }
    s = trimLeft(rest);
  }
  return true;
}

}  // namespace

std::optional<std::vector<backend::ToolCall>> RecoverTextCalls(std::string_view answer,
                                                               const ToolKnown& known) {
  std::vector<backend::ToolCall> calls;
  if (!readAll(answer, known, calls, false) || calls.empty()) return std::nullopt;
  return calls;
}

bool TextCallHold::Feed(std::string_view fragment) {
  if (verdict_ == verdict::kUndecided) {
    text_ += fragment;
    verdict_ = judge();
    if (verdict_ != verdict::kUndecided) text_.clear();
  }
  return verdict_ != verdict::kRelease;
}

TextCallHold::verdict TextCallHold::judge() {
  const std::string_view t = trimLeft(text_);
  if (t.empty()) return verdict::kUndecided;
  if (t.front() == '{' || t.front() == '[') {
    // A call object opens with a member name, a list of calls with an
    // object: "[1] as shown" or "{}" is settled at its second token.
    const std::string_view second = trimLeft(t.substr(1));
    if (!second.empty() && second.front() != (t.front() == '{' ? '"' : '{')) {
      return verdict::kRelease;
    }
    // The scanner goes on where it stopped, so a long value costs one pass.
    // A syntax error settles it; after a whole value more calls may follow.
    switch (scanner_.Scan(text_)) {
      case json::Scanner::Step::kError:
        return verdict::kRelease;
      case json::Scanner::Step::kValue:
        return verdict::kHold;
      case json::Scanner::Step::kMore:
        return verdict::kUndecided;
    }
  }
  if (HasPrefix(t, kOpenTag)) return verdict::kHold;
  if (HasPrefix(kOpenTag, t) || HasPrefix(kFence, t)) return verdict::kUndecided;
  if (HasPrefix(t, kFence)) {
    const std::string_view info = t.substr(kFence.size());
    const size_t nl = info.find('\n');
    if (nl != std::string_view::npos) {
      return callFenceInfo(info.substr(0, nl)) ? verdict::kHold : verdict::kRelease;
    }
    // The language word is still arriving (bounded: a word, not a block).
    const std::string word = ToLowerASCII(TrimSpace(info));
    return HasPrefix("json", word) ? verdict::kUndecided : verdict::kRelease;
  }
  return verdict::kRelease;
}

}  // namespace nimbrel::agent
