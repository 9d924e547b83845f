#include "console/console_ui.h"

#include <fmt/format.h>

#include <vector>

#include "base/escapes.h"
#include "base/json_scan.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "console/styles.h"

namespace nimbrel::console {

ConsoleUI::ConsoleUI(std::ostream& out, ConsoleOptions options)
    : out_(out),
      size_(std::move(options.size)),
      spinner_(out_, options.spinnerInterval, std::move(options.clock), [this] {
        // The spinner needs the terminal's own width, not the layout width.
        if (!size_) return 0;
        const int cols = size_().Cols;
        return cols > 2 ? cols + 2 : cols;
      }) {
  if (size_) {
    const ScreenSize sz = size_();
    if (sz.Cols > 0) {
      isTTY_ = true;
      rows_ = sz.Rows;
      cols_ = sz.Cols;
    }
  }
  md_ = NewMarkdownRenderer(cols_);
}

ConsoleUI::~ConsoleUI() = default;

std::unique_ptr<ConsoleUI> NewConsoleUI(std::ostream& out, std::function<ScreenSize()> size) {
  ConsoleOptions options;
  options.size = std::move(size);
  return std::make_unique<ConsoleUI>(out, std::move(options));
}

bool ConsoleUI::ToggleStreaming() {
  stream_ = !stream_;
  return stream_;
}

bool ConsoleUI::ToggleReasoning() {
  const bool was = hideReason_;
  hideReason_ = !hideReason_;
  return was;
}

void ConsoleUI::StartThinking() {
  if (isTTY_ && hideReason_) spinner_.Start();
}

void ConsoleUI::StopThinking() { spinner_.Stop(); }

void ConsoleUI::Thinking(const std::string& text) {
  if (spinner_.Active()) {
    spinner_.AddToken();
    return;
  }
  if (hideReason_) return;
  sawThinking_ = true;
  const std::string safe = reasonFilter_.Feed(text);
  if (!safe.empty()) out_.Write(dim(safe));
}

void ConsoleUI::closeReasoning() {
  const std::string tail = reasonFilter_.Flush();
  if (!tail.empty()) out_.Write(dim(tail));
  out_.Write("\n");
  sawThinking_ = false;
}

void ConsoleUI::Text(const std::string& text) {
  if (spinner_.Active()) {
    spinner_.AddToken();
    // A block held back for its height keeps the spinner as its progress.
    if (stream_ && !liveHidden_) StopThinking();
  }
  if (sawThinking_ && answer_.empty() && pending_.empty()) closeReasoning();
  if (stream_) {
    streamText(text);
  } else {
    answer_ += text;
  }
}

namespace {

// The fence that opens a fenced code block on this (trimmed) line: its run of
// backticks or tildes, at least three; empty when the line opens none.
std::string_view fenceOpener(std::string_view t) {
  if (!HasPrefix(t, "```") && !HasPrefix(t, "~~~")) return {};
  size_t n = 0;
  while (n < t.size() && t[n] == t[0]) ++n;
  return t.substr(0, n);
}

}  // namespace

void ConsoleUI::streamText(const std::string& text) {
  pending_ += text;
  for (;;) {
    // Where the live block ends: after a blank line (or a closing fence)
    // that is followed by a line starting in the first column. An indented
    // line after a blank one still belongs to a list item or code block.
    size_t cut = 0;
    for (;;) {
      if (split_ > 0 && pending_.size() > split_) {
        const char c = pending_[split_];
        if (c == ' ' || c == '\t') {
          split_ = 0;
        } else if (c != '\n' && c != '\r') {
          cut = split_;
          break;
        }
      }
      const size_t nl = pending_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      const std::string_view t =
          TrimSpace(std::string_view(pending_).substr(scanned_, nl - scanned_));
      scanned_ = nl + 1;
      if (inFence_) {
        if (HasPrefix(t, fence_) && t.find_first_not_of(fence_[0]) == std::string_view::npos) {
          inFence_ = false;
          split_ = scanned_;
        }
        continue;
      }
      if (const std::string_view opener = fenceOpener(t); !opener.empty()) {
        inFence_ = true;
        fence_ = opener;
        split_ = 0;
      } else if (t.empty()) {
        split_ = scanned_;
      } else {
        split_ = 0;
      }
    }
    if (cut == 0) break;
    // The finished block replaces its raw form once and is never touched
    // again; what followed it becomes the new live block.
    const std::string finished = pending_.substr(0, cut);
    pending_.erase(0, cut);
    scanned_ -= cut;
    split_ = 0;
    eraseLive();
    printBlock(finished);
  }
  if (!isTTY_ || liveHidden_) return;
  const std::string safe = streamFilter_.Feed(std::string_view(pending_).substr(echoed_));
  echoed_ = pending_.size();
  out_.Write(safe);
  shown_ += safe;
  // A live block as tall as the screen could not be climbed back over: its
  // raw form goes and the spinner stands in until the block ends. It goes a
  // row early, so the erase never starts in the top left corner, where
  // tmux and others save the whole screen to the scroll-back first.
  if (rows_ > 0 && displayLines(shown_, screenWidth()) >= rows_ - 2) {
    eraseLive();
    liveHidden_ = true;
    spinner_.Start();
  }
}

void ConsoleUI::eraseLive() {
  if (liveHidden_) {
    spinner_.Stop();
    liveHidden_ = false;
  } else if (!shown_.empty()) {
    const int n = displayLines(shown_, screenWidth());
    out_.Write(n <= 0 ? std::string(esc::kCarriageReturn) : esc::CursorPrevLine(n));
    out_.Write(esc::kEraseBelow);
  }
  shown_.clear();
  echoed_ = 0;
  streamFilter_ = OutputFilter();
}

void ConsoleUI::printBlock(const std::string& block) {
  refreshWidth();
  const std::string text = dupOutput_ ? stripDaroBlocks(block) : block;
  if (TrimSpace(text).empty()) return;
  PrintMarkdown(text);
}

void ConsoleUI::resetAnswer() {
  answer_.clear();
  pending_.clear();
  shown_.clear();
  echoed_ = 0;
  scanned_ = 0;
  inFence_ = false;
  fence_.clear();
  split_ = 0;
  liveHidden_ = false;
  streamFilter_ = OutputFilter();
  reasonFilter_ = OutputFilter();
  dupOutput_ = false;
  sawThinking_ = false;
}

void ConsoleUI::refreshWidth() {
  if (!size_) return;
  const ScreenSize sz = size_();
  if (sz.Cols <= 0) return;
  rows_ = sz.Rows;
  if (sz.Cols != cols_) {
    cols_ = sz.Cols;
    md_ = NewMarkdownRenderer(cols_);
  }
}

int ConsoleUI::screenWidth() const {
  // cols_ is two fewer than the terminal has, which keeps our own layout
  // off the edge; raw streamed text wraps at the terminal's real edge.
  return isTTY_ ? cols_ + 2 : cols_;
}

void ConsoleUI::flushAnswer() {
  StopThinking();
  refreshWidth();
  if (!pending_.empty()) {
    eraseLive();
    const std::string last = std::move(pending_);
    pending_.clear();
    scanned_ = 0;
    inFence_ = false;
    split_ = 0;
    printBlock(last);
    dupOutput_ = false;
    return;
  }
  if (answer_.empty()) return;
  const std::string text = std::move(answer_);
  answer_.clear();
  if (sawThinking_) closeReasoning();
  printBlock(text);
  dupOutput_ = false;
}

void ConsoleUI::Failed(bool interrupted) {
  flushAnswer();
  if (sawThinking_) closeReasoning();
  if (interrupted) out_.Write(fmt::format("\n {}\n", dim("(interrupted)")));
  resetAnswer();
}

void ConsoleUI::PrintMarkdown(const std::string& text) {
  if (md_) {
    if (auto rendered = md_->Render(text)) {
      out_.Write(*rendered);
      return;
    }
  }
  out_.Write(Neutralize(text));
}

std::string ConsoleUI::RenderMarkdown(const std::string& text) {
  if (!md_) return text;
  auto rendered = md_->Render(text);
  if (!rendered) return rendered.error().Message();
  return std::move(*rendered);
}

void ConsoleUI::ToolCall(const std::string& name, const std::string& args) {
  flushAnswer();
  out_.Write(fmt::format("\n {} {} {}\n", orange("⚙"), orange(Neutralize(name)),
                         dim(Neutralize(oneLine(json::ReEncodeJson(args), 120)))));
}

void ConsoleUI::ToolResult(const std::string& /*name*/, const std::string& result,
                           const std::optional<Error>& err) {
  if (err) {
    out_.Write(fmt::format(" {} {}\n", red("✗"), Neutralize(err->Message())));
    return;
  }
  std::string_view body = result;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.find('\n') == std::string_view::npos) {
    out_.Write(fmt::format(" {} {}\n", green("✓"), Neutralize(oneLine(result, 200))));
    return;
  }
  dupOutput_ = true;
  out_.Write(fmt::format(" {}\n{}\n", green("✓"), Neutralize(indentLines(body))));
}

void ConsoleUI::Notice(const std::string& text) {
  out_.Write(fmt::format("\n {}\n", dim("• " + Neutralize(text))));
}

void ConsoleUI::Done(std::chrono::nanoseconds elapsed, const backend::Usage* usage) {
  flushAnswer();
  dupOutput_ = false;
  if (usage == nullptr) {
    out_.Write("\n");
    return;
  }
  out_.Write(fmt::format("\n {}\n", dim(UsageLine(elapsed, *usage))));
}

std::string UsageLine(std::chrono::nanoseconds elapsed, const backend::Usage& usage) {
  std::string line = fmt::format("[{} prompt / {} completion tokens / {}", usage.PromptTokens,
                                 usage.CompletionTokens, formatDuration(elapsed));
  // Figures are computed in floating point: a server may report any count.
  if (usage.Window > 0 && usage.PromptTokens > 0) {
    const auto percent = static_cast<int64_t>(static_cast<long double>(usage.PromptTokens) * 100 /
                                              static_cast<long double>(usage.Window));
    // Windows are powers of two (32768: "32k") or round thousands (128000:
    // "128k"); any other size is shown in thousands, rounded.
    std::string window;
    if (usage.Window < 1000) {
      window = std::to_string(usage.Window);
    } else if (usage.Window % 1000 == 0) {
      window = fmt::format("{}k", usage.Window / 1000);
    } else if (usage.Window % 1024 == 0) {
      window = fmt::format("{}k", usage.Window / 1024);
    } else {
      window = fmt::format("{}k", (usage.Window + 500) / 1000);
    }
    line += fmt::format(" · {}% of {}", percent, window);
  }
  if (usage.EvalDuration.count() > 0 && usage.CompletionTokens > 0) {
    const long double seconds = static_cast<long double>(usage.EvalDuration.count()) / 1e9L;
    line += fmt::format(
        " · {:.0f} tok/s",
        static_cast<double>(static_cast<long double>(usage.CompletionTokens) / seconds));
  }
  return line + "]";
}

void PrintDiff(std::ostream& w, std::string_view unified) {
  while (!unified.empty() && unified.back() == '\n') unified.remove_suffix(1);
  std::string out;
  for (const std::string& raw : Split(unified, '\n')) {
    const std::string l = Neutralize(raw);
    out += ' ';
    if (HasPrefix(raw, "+ ")) {
      out += green(l);
    } else if (HasPrefix(raw, "- ")) {
      out += red(l);
    } else if (HasPrefix(raw, "--- ") || HasPrefix(raw, "  ...") || HasPrefix(raw, "  …")) {
      out += dim(l);
    } else {
      out += l;
    }
    out += '\n';
  }
  w.write(out.data(), static_cast<std::streamsize>(out.size()));
  w.flush();
}

int displayLines(std::string_view text, int width) {
  if (width <= 0) width = 80;
  int lines = 0;
  int column = 0;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    const char b = text[i];
    if (b == '\n') {
      ++lines;
      column = 0;
      pending = false;
      ++i;
      continue;
    }
    if (b == esc::kEsc && i + 1 < text.size() && text[i + 1] == '[') {
      // An SGR sequence (the only kind the filter lets through) moves
      // nothing.
      size_t j = i + 2;
      while (j < text.size() &&
             ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':')) {
        ++j;
      }
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    if (b == '\t') {
      // A tab moves to the next stop but never wraps; in the pending state
      // the cursor stays in the last column.
      if (!pending) column = std::min((column / 8 + 1) * 8, width - 1);
      ++i;
      continue;
    }
    size_t len;
    const int w = utf8::CharWidth(utf8::Decode(text, i, &len));
    i += len;
    if (w == 0) continue;
    if (pending) {
      ++lines;
      column = 0;
    }
    if (column + w > width) {
      ++lines;
      column = 0;
    }
    column += w;
    pending = column >= width;
  }
  return lines;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  return fmt::format("{}m {}s", secs / 60, secs % 60);
}

std::string oneLine(std::string_view text, size_t max) {
  std::string s(TrimSpace(text));
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  if (s.size() <= max) return s;
  s.resize(utf8::CutPoint(s, max));
  s += "…";
  return s;
}

std::string indentLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 1);
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view l =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty()) out += ' ';
    out += l;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string stripDaroBlocks(std::string_view markdown) {
  std::vector<std::string_view> kept;
  bool inFence = false;
  std::string_view marker;
  size_t start = 0;
  while (start <= markdown.size()) {
    const size_t nl = markdown.find('\n', start);
    const std::string_view l =
        markdown.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? markdown.size() + 1 : nl + 1;
    const std::string_view t = TrimSpace(l);
    if (inFence) {
      if (HasPrefix(t, marker)) inFence = false;
      continue;
    }
    if (HasPrefix(t, "```") || HasPrefix(t, "~~~")) {
      inFence = true;
      marker = t.substr(0, 3);
      continue;
    }
    if (HasPrefix(l, "    ") || HasPrefix(l, "\t")) continue;
    if (t.empty() && (kept.empty() || TrimSpace(kept.back()).empty())) continue;
    kept.push_back(l);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return std::string(TrimSpace(out));
}

}  // namespace nimbrel::console
