#include "term/line_reader.h"

#include <utility>

#include "base/escapes.h"
#include "term/bg_query.h"
#include "term/buffered_reader.h"
#include "term/editor.h"
#include "term/menu.h"
#include "term/terminal.h"

namespace nimbrel::term {

namespace {

// Holds the terminal in raw mode with the input modes on (kInputModesOn), and
// undoes both, in reverse order, when it goes out of scope or for a while
// (leave, then enter again: Ctrl+Z).
class rawSession {
 public:
  rawSession(Terminal& t, std::ostream& out) : t_(t), out_(out) {}
  ~rawSession() { leave(); }
  rawSession(const rawSession&) = delete;
  rawSession& operator=(const rawSession&) = delete;

  Result<void> enter() {
    if (auto r = t_.enterRaw(); !r) return r;
    entered_ = true;
    out_ << kInputModesOn;
    out_.flush();
    return {};
  }

  void leave() {
    if (!entered_) return;
    entered_ = false;
    out_ << kInputModesOff;
    out_.flush();
    t_.restore();
  }

 private:
  Terminal& t_;
  std::ostream& out_;
  bool entered_ = false;
};

}  // namespace

struct LineReader::Impl {
  Impl(std::unique_ptr<Terminal> t, std::ostream& o)
      : term(std::move(t)),
        out(o),
        br([tp = term.get()](std::span<char> into) { return tp->read(into); }, 4096,
           [tp = term.get()](std::chrono::milliseconds wait) { return tp->waitInput(wait); }),
        isTTY(term->isTerminal()) {}

  std::unique_ptr<Terminal> term;
  std::ostream& out;
  // The one buffer over the input, shared by the editor, the menus and the
  // plain-line reads, so type-ahead survives from one to the next.
  BufferedReader br;
  bool isTTY;
};

LineReader::LineReader(int inFd, std::ostream& out) : LineReader(NewPosixTerminal(inFd), out) {}

LineReader::LineReader(std::unique_ptr<Terminal> terminal, std::ostream& out)
    : impl_(std::make_unique<Impl>(std::move(terminal), out)) {}

LineReader::~LineReader() = default;

bool LineReader::IsTTY() const { return impl_->isTTY; }

std::optional<bool> LineReader::BackgroundIsDark(std::chrono::milliseconds wait) {
  Impl& im = *impl_;
  if (!im.isTTY) return std::nullopt;
  // Raw for the wait: the answers must neither be echoed nor wait for Enter.
  if (!im.term->enterRaw()) return std::nullopt;
  im.out << esc::kQueryBackground << esc::kQueryDeviceAttributes;
  im.out.flush();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !im.term->waitInput(left)) break;
    char buf[256];
    Result<size_t> n = im.term->read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
    // The device-attributes answer comes after the colour, if any.
    if (splitAnswers(got).deviceAttributes) break;
  }
  im.term->restore();
  terminalAnswers answers = splitAnswers(got);
  im.br.Append(answers.typed);
  if (!answers.background) return std::nullopt;
  return darkColour(*answers.background);
}

LineReader::QuietScope::QuietScope(LineReader& r) {
  if (!r.impl_->isTTY) return;
  // A terminal that refuses the mode only means keys are echoed as before.
  if (r.impl_->term->enterQuiet()) term_ = r.impl_->term.get();
}

LineReader::QuietScope::~QuietScope() {
  if (term_ != nullptr) term_->leaveQuiet();
}

Result<std::string> LineReader::ReadLine(const std::string& prompt) {
  Impl& im = *impl_;
  if (!im.isTTY) {
    im.out << prompt;
    im.out.flush();
    if (OnPromptShown) std::exchange(OnPromptShown, nullptr)();
    auto [line, err] = im.br.ReadLine();
    if (line.empty() && err) return Fail(std::move(*err));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  rawSession raw(*im.term, im.out);
  if (auto r = raw.enter(); !r) return Fail(std::move(r.error()));
  editor ed(im.br, im.out, prompt);
  const Size sz = im.term->size();
  ed.width = sz.Cols > 0 ? sz.Cols : 80;
  ed.height = sz.Rows;
  ed.commands = Commands;
  ed.box = Frame;
  ed.frameStyle = FrameStyle;
  ed.tty = im.term.get();
  ed.clock = DebounceClock;
  ed.header = Header;
  ed.mdRoot = MdRoot;
  ed.onShown = std::exchange(OnPromptShown, nullptr);
  if (History != nullptr) ed.history = History->Entries();
  ed.suspend = [&] {
    raw.leave();
    im.term->suspend();
    // Back from the shell: raw again; a failure leaves the cooked mode,
    // where the editor still reads, only less well.
    (void)raw.enter();
  };
  return ed.run();
}

Result<int> LineReader::Select(const std::string& question, const std::vector<std::string>& options,
                               int initial, const SelectStyle& style) {
  return SelectLabeled(question, options, std::nullopt, initial, style);
}

Result<int> LineReader::SelectLabeled(const std::string& question,
                                      const std::vector<std::string>& options,
                                      const std::optional<std::vector<std::string>>& labels,
                                      int initial, const SelectStyle& style) {
  Impl& im = *impl_;
  if (options.empty()) return Fail("select: no options");
  if (!im.isTTY) return selectPlain(im.br, im.out, question, options, style);

  rawSession raw(*im.term, im.out);
  if (auto r = raw.enter(); !r) return Fail(std::move(r.error()));
  if (initial < 0 || initial >= static_cast<int>(options.size())) initial = 0;
  menu m;
  m.keys = keyReader{&im.br};
  m.out = &im.out;
  m.question = question;
  m.options = options;
  m.labels = labels;
  m.style = style;
  m.selected = initial;
  // The size query applies the two-column rule; the wrap happens at the
  // terminal's real edge.
  m.cols = [t = im.term.get()] {
    const int cols = t->size().Cols;
    return cols > 2 ? cols + 2 : cols;
  };
  return m.run(0);
}

}  // namespace nimbrel::term
