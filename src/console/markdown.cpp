/*
 * Turns Markdown text into lines for the console: cmark-gfm parses it with the table,
 * strikethrough, autolink and tasklist extensions, and a walker lays out each block into styled,
 * wrapped lines. Inline content is first collected as pieces, with bytes in one arena and styles
 * stored once in a shared table, then wrapped greedily to the width and written out by a line
 * builder that emits SGR sequences only where the style changes. Block layout recurses through
 * containers, narrowing the width for quote tokens and list markers, and falls back to flat text
 * past a fixed depth. Tables size their columns from the pieces' unwrapped widths. The style sheet
 * comes from the dark or light sheet chosen by a process-wide flag.
 */
#include "console/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/escapes.h"
#include "base/strings.h"
#include "base/text_filter.h"
#include "base/utf8.h"
#include "console/highlight.h"

namespace nimbrel::console {

// ---------------------------------------------------------------------------
// Style sheets

namespace {

// A style of one colour (and background), the flags set afterwards.
TextStyle colored(std::string fg, std::string bg = {}) {
  TextStyle s;
  s.Color = std::move(fg);
  s.BackgroundColor = std::move(bg);
  return s;
}

// Prefix and suffix are not printed by styledText: heading and inlines lay them out as text around
// the content, so they wrap and carry the content's style.
TextStyle withPrefix(TextStyle s, std::string prefix, std::string suffix = {}) {
  s.Prefix = std::move(prefix);
  s.Suffix = std::move(suffix);
  return s;
}

TextStyle bolded(TextStyle s) {
  s.Bold = true;
  return s;
}

TextStyle underlined(TextStyle s) {
  s.Underline = true;
  return s;
}

TextStyle italic(TextStyle s) {
  s.Italic = true;
  return s;
}

// Operator reuses the keyword colour, and Error has the same fixed colours whatever the arguments
// are.
CodePalette palette(const char* text, const char* comment, const char* keyword, const char* type,
                    const char* name, const char* str, const char* num) {
  CodePalette p;
  p.Text = colored(text);
  // Characters the lexer rejects; the console clears the background.
  p.Error = colored("231", "203");
  p.Comment = italic(colored(comment));
  p.Keyword = colored(keyword);
  p.KeywordType = colored(type);
  p.Name = colored(name);
  p.LiteralString = colored(str);
  p.LiteralNumber = colored(num);
  p.Operator = colored(keyword);
  return p;
}

}  // namespace

// Fields not set keep TextStyle's defaults. LightStyle starts from this sheet and only overrides
// colours, so a field added here also appears in the light sheet unless it is overridden there.
StyleConfig DarkStyle() {
  StyleConfig s;
  s.Heading = bolded(colored("39"));
  s.H1 = withPrefix(bolded(colored("228", "63")), "# ");
  s.H2 = withPrefix({}, "## ");
  s.H3 = withPrefix({}, "### ");
  s.H4 = withPrefix({}, "#### ");
  s.H5 = withPrefix({}, "##### ");
  s.H6 = withPrefix(colored("35"), "###### ");
  s.Emph.Italic = true;
  s.Strong.Bold = true;
  s.Strikethrough.CrossedOut = true;
  s.Code = withPrefix(colored("203", "236"), " ", " ");
  s.CodeBlock = colored("244");
  s.Chroma = palette("252", "244", "204", "81", "149", "186", "141");
  s.BlockQuote = colored("244");
  s.Item = colored("244");
  s.Enumeration = colored("244");
  s.Task = colored("244");
  s.Link = underlined(colored("30"));
  s.LinkText = bolded(colored("35"));
  s.Image = underlined(colored("212"));
  s.ImageText = withPrefix(colored("243"), "Image: ", " →");
  s.HorizontalRule = colored("240");
  s.TableHeader.Bold = true;
  s.TableBorder = colored("240");
  s.HTML = colored("244");
  return s;
}

StyleConfig LightStyle() {
  StyleConfig s = DarkStyle();
  s.Heading = bolded(colored("27"));
  s.Code = withPrefix(colored("203", "254"), " ", " ");
  s.CodeBlock = colored("242");
  s.Chroma = palette("236", "245", "161", "31", "28", "94", "91");
  s.BlockQuote = colored("246");
  s.Item = colored("246");
  s.Enumeration = colored("246");
  s.Task = colored("246");
  s.Link = underlined(colored("36"));
  s.LinkText = bolded(colored("29"));
  s.Image = underlined(colored("205"));
  s.HorizontalRule = colored("249");
  s.TableBorder = colored("249");
  s.HTML = colored("246");
  return s;
}

namespace {
// The background the console's sheet is made for; set once at start-up.
std::atomic<bool> gDarkBackground{true};
}  // namespace

bool darkBackground(const Environment& env) {
  // COLORFGBG is "fg;bg" or "fg;default;bg" (rxvt, Konsole and others set
  // it). Colours 0-6 and 8 are dark; 7 and 9-15 are light. Anything else,
  // or no variable, counts as dark.
  const std::string s = env.Get("COLORFGBG");
  // rfind takes the last field, so both forms yield the background: "15;0" gives "0" (dark), and
  // "0;default;15" gives "15" (light).
  const size_t semi = s.rfind(';');
  if (semi == std::string_view::npos) return true;
  const std::string_view bg = std::string_view(s).substr(semi + 1);
  // A non-numeric field such as "default", or one longer than two digits, counts as dark; the
  // digit check also keeps atoi from reading signs or spaces.
  if (bg.empty() || bg.size() > 2 ||
      !std::all_of(bg.begin(), bg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  const int n = std::atoi(std::string(bg).c_str());
  return !(n == 7 || (n >= 9 && n <= 15));
}

// Only markdownStyle reads the flag, so the call affects sheets built after it, such as the one
// NewMarkdownRenderer(width) builds.
void UseDarkBackground(bool dark) { gDarkBackground.store(dark); }

// Whatever the background, headings, inline code and links get the same accent colours, and H1 and
// the highlighter's error style lose their backgrounds.
StyleConfig markdownStyle() {
  StyleConfig s = gDarkBackground.load() ? DarkStyle() : LightStyle();
  s.Heading.Color = "111";
  s.H1.Color = "111";
  s.H6.Color = "111";
  s.Code.Color = "111";
  s.H1.BackgroundColor.clear();
  s.Link.Color = "216";
  s.Link.Underline = true;
  s.LinkText.Color = "216";
  // The sheet may carry no code palette; codeBlock then skips highlighting.
  if (s.Chroma) s.Chroma->Error.BackgroundColor.clear();
  return s;
}

namespace {

// ---------------------------------------------------------------------------
// Inline layout: pieces and word wrap

// Blocks nested deeper than this are laid out as plain text, which bounds the
// recursion whatever the input.
constexpr int kMaxDepth = 40;

// Layers top over base: top's colours win only when set, flags accumulate, and Prefix and Suffix
// come from top alone, so a nested style never repeats its parent's decorations. Emph over a bold
// heading gives bold italic text in the heading colour.
TextStyle over(const TextStyle& base, const TextStyle& top) {
  TextStyle s = base;
  if (!top.Color.empty()) s.Color = top.Color;
  if (!top.BackgroundColor.empty()) s.BackgroundColor = top.BackgroundColor;
  s.Bold = base.Bold || top.Bold;
  s.Faint = base.Faint || top.Faint;
  s.Italic = base.Italic || top.Italic;
  s.Underline = base.Underline || top.Underline;
  s.CrossedOut = base.CrossedOut || top.CrossedOut;
  s.Prefix = top.Prefix;
  s.Suffix = top.Suffix;
  return s;
}

// No escape sequence is added for a style without SGR parameters or for empty text.
std::string styledText(const TextStyle& style, std::string_view text) {
  const std::string p = sgrParams(style);
  if (p.empty() || text.empty()) return std::string(text);
  return esc::Sgr(p, text);
}

// The SGR parameter texts used in one rendering, each stored once; pieces
// refer to them by number. Number 0 is the default look.
class styleTable {
 public:
  // Slot 0 holds the empty parameter text, so id 0 always means the default look and params(0) is
  // always valid.
  styleTable() { sgr_.emplace_back(); }
  uint16_t intern(const TextStyle& style) { return intern(sgrParams(style)); }
  // The linear search gives each parameter text one stable id; different TextStyles with equal SGR
  // parameters share it. Past the cap a new style falls back to 0 instead of overflowing uint16_t.
  uint16_t intern(std::string params) {
    if (params.empty()) return 0;
    for (size_t i = 1; i < sgr_.size(); ++i) {
      if (sgr_[i] == params) return static_cast<uint16_t>(i);
    }
    // A document cannot produce more combinations than the sheet has
    // styles times the few inline flags; the cap only guards the type.
    if (sgr_.size() >= 0xFFFF) return 0;
    sgr_.push_back(std::move(params));
    return static_cast<uint16_t>(sgr_.size() - 1);
  }
  const std::string& params(uint16_t id) const { return sgr_[id]; }

 private:
  std::vector<std::string> sgr_;
};

// kText is a word or a wide character, kSpace a run of blanks, kBreak a hard line end without
// bytes, and kRaw an SGR sequence copied through with no width.
enum class pieceKind : uint8_t { kText, kSpace, kBreak, kRaw };

// One unit of inline layout. Its bytes live in the owning pieces' arena.
struct piece {
  pieceKind kind = pieceKind::kText;
  bool breakBefore = false;  // a line may end before this text (CJK)
  bool keepWhole = false;    // part of a URL: not broken inside
  uint16_t style = 0;
  // Offsets into the arena rather than views, so the arena may grow and reallocate while pieces
  // are still being added.
  uint32_t off = 0;
  uint32_t len = 0;
  int width = 0;
};

// A finished output line and its display width, which tables use to pad cells.
struct line {
  std::string text;
  int width = 0;
};

// Characters that must not begin a line even where CJK text may break.
bool noLineStart(char32_t c) {
  // word() clears breakBefore for these, so a line never starts with closing punctuation.
  static constexpr std::u32string_view kClosing = U"、。，．：；！？）」』】〉》ー・〕｝］";
  return kClosing.find(c) != std::u32string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The inline content of one block, ready for wrapping.
class pieces {
 public:
  // A pointer rather than a reference keeps pieces copy-assignable, which the table needs when it
  // fills each row with copies of an empty cell.
  explicit pieces(const styleTable& styles) : styles_(&styles) {}

  // Public so that inlines can clear a piece's breakBefore and linkTarget can read back a link's
  // text.
  std::vector<piece> list;

  std::string_view bytes(const piece& p) const {
    return std::string_view(arena_).substr(p.off, p.len);
  }
  const styleTable& styles() const { return *styles_; }

  // Adds text that may break at its blanks. The text is neutralised here.
  void text(std::string_view raw, uint16_t style, bool keepWhole = false) {
    // base marks where this call's neutralised bytes start in the arena: positions in s are
    // relative to it, arena positions are base plus them.
    const size_t base = arena_.size();
    NeutralizeTo(arena_, raw);
    const std::string_view s = std::string_view(arena_).substr(base);
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (blank(c)) {
        size_t j = i + 1;
        while (j < s.size() && blank(s[j])) ++j;
        // A run of blanks keeps its length; tabs and line feeds count one.
        for (size_t k = i; k < j; ++k) arena_[base + k] = ' ';
        // The space piece's width is the run's length: " \t " gives one piece of width 3.
        add(pieceKind::kSpace, base + i, j - i, style, static_cast<int>(j - i));
        i = j;
        continue;
      }
      if (c == esc::kEsc) {
        // Only SGR sequences survive the filter; they take no room.
        const size_t m = s.find('m', i);
        add(pieceKind::kRaw, base + i, m - i + 1, 0, 0);
        i = m + 1;
        continue;
      }
      size_t j = i;
      bool wideSeen = false;
      // Scans one word up to the next blank or escape. ASCII bytes advance without decoding; other
      // characters are decoded to measure their width.
      while (j < s.size() && !blank(s[j]) && s[j] != esc::kEsc) {
        if (static_cast<unsigned char>(s[j]) < 0x80) {
          ++j;
          continue;
        }
        size_t len;
        const char32_t ch = utf8::Decode(s, j, &len);
        if (utf8::CharWidth(ch) == 2) {
          // East Asian text breaks between characters: each wide
          // character is a word of its own.
          if (j > i) word(base, i, j, style, keepWhole, wideSeen);
          word(base, j, j + len, style, keepWhole, true);
          wideSeen = true;
          j += len;
          i = j;
          continue;
        }
        j += len;
      }
      if (j > i) word(base, i, j, style, keepWhole, wideSeen);
      i = j;
    }
  }

  // Adds text glued to its neighbours: no break inside it or around it.
  void glued(std::string_view raw, uint16_t style) {
    // An empty prefix or suffix adds no piece. The text becomes one piece without breakBefore, and
    // since no space piece separates it, wrap keeps it in the same word as its neighbours.
    if (raw.empty()) return;
    const size_t base = arena_.size();
    NeutralizeTo(arena_, raw);
    const size_t len = arena_.size() - base;
    add(pieceKind::kText, base, len, style,
        utf8::Width(std::string_view(arena_).substr(base, len)));
  }

  // Used between units that have no blanks of their own: flattened text and a link's target.
  void space(uint16_t style) {
    arena_ += ' ';
    add(pieceKind::kSpace, arena_.size() - 1, 1, style, 1);
  }
  void lineBreak() { add(pieceKind::kBreak, 0, 0, 0, 0); }

 private:
  // Offsets and lengths are narrowed to 32 bits; break and raw pieces pass style 0 and width 0.
  void add(pieceKind kind, size_t off, size_t len, uint16_t style, int width) {
    piece p;
    p.kind = kind;
    p.style = style;
    p.off = static_cast<uint32_t>(off);
    p.len = static_cast<uint32_t>(len);
    p.width = width;
    list.push_back(p);
  }

  // The first character is decoded only for the noLineStart test; breakBefore is set only when the
  // caller marks the word breakable, that is, when it is or follows a wide character.
  void word(size_t base, size_t from, size_t to, uint16_t style, bool keepWhole, bool breakable) {
    const std::string_view w = std::string_view(arena_).substr(base + from, to - from);
    size_t len;
    const char32_t first = utf8::Decode(w, 0, &len);
    add(pieceKind::kText, base + from, to - from, style, utf8::Width(w));
    list.back().breakBefore = breakable && !noLineStart(first);
    list.back().keepWhole = keepWhole;
  }

  const styleTable* styles_;
  std::string arena_;
};

// Builds one output line, switching SGR only where the style changes.
class lineBuilder {
 public:
  explicit lineBuilder(const pieces& ps) : ps_(ps) {}

  void add(const piece& p) { add(p, ps_.bytes(p), p.width); }
  // Bytes and width come apart from the piece so wrap can add a word one character at a time while
  // keeping the piece's style.
  void add(const piece& p, std::string_view bytes, int width) {
    // Foreign SGR bytes go in unchanged and mark the line dirty, so the next style change or
    // take() writes a reset to end them.
    if (p.kind == pieceKind::kRaw) {
      l_.text += bytes;
      dirty_ = true;
      return;
    }
    // A reset is written only when a style or foreign sequence is in effect, then the new style's
    // parameters; pieces of one style in a row share a single sequence.
    if (p.style != cur_) {
      if (cur_ != 0 || dirty_) l_.text += esc::kSgrReset;
      dirty_ = false;
      if (p.style != 0) l_.text += esc::SgrOn(ps_.styles().params(p.style));
      cur_ = p.style;
    }
    l_.text += bytes;
    l_.width += width;
    // Only pieces with text start a line; a line holding only raw sequences still counts as empty
    // for wrap.
    started_ = true;
  }
  int width() const { return l_.width; }
  bool started() const { return started_; }
  // Closes the line with a reset when anything is in effect, so no colour runs into the next line
  // or the margin, and leaves the builder empty for the next line.
  line take() {
    if (cur_ != 0 || dirty_) l_.text += esc::kSgrReset;
    line out = std::move(l_);
    l_ = {};
    cur_ = 0;
    dirty_ = false;
    started_ = false;
    return out;
  }

 private:
  const pieces& ps_;
  line l_;
  uint16_t cur_ = 0;
  bool dirty_ = false;  // a foreign SGR sequence is in effect
  bool started_ = false;
};

// The widest line of the pieces laid out without wrapping: only hard breaks
// end a line.
int naturalWidth(const pieces& ps) {
  // Pieces "ab", two spaces, "cd", a break and "x" give lines of 2+2+2=6 and 1, so 6. Leading
  // blanks never count, and trailing ones drop because pendingSpace is added only with a following
  // word.
  int widest = 0;
  int cur = 0;
  bool started = false;
  int pendingSpace = 0;
  for (const piece& p : ps.list) {
    switch (p.kind) {
      case pieceKind::kBreak:
        widest = std::max(widest, cur);
        cur = 0;
        started = false;
        pendingSpace = 0;
        break;
      case pieceKind::kSpace:
        // Blanks count only between words, as the wrap lays them out.
        if (started) pendingSpace += p.width;
        break;
      case pieceKind::kText:
        cur += pendingSpace + p.width;
        pendingSpace = 0;
        started = true;
        break;
      case pieceKind::kRaw:
        break;
    }
  }
  return std::max(widest, cur);
}

// Greedy word wrap. Words longer than the width are cut between characters,
// except URLs when breakURLs is off: those stay whole and let the terminal
// wrap them.
std::vector<line> wrap(const pieces& ps, int width, bool breakURLs) {
  width = std::max(width, 1);
  std::vector<line> lines;
  lineBuilder cur(ps);
  // word gathers the pending word's text and raw pieces, sep the space pieces before it; a word is
  // placed only once a space, a break, a breakable piece or the end shows it is complete.
  std::vector<const piece*> word;
  std::vector<const piece*> sep;
  int wordWidth = 0;
  bool wordKeep = false;

  auto emitLine = [&] { lines.push_back(cur.take()); };
  // Places the pending word on the current line: whole if it fits the room left or is a URL kept
  // whole, otherwise cut character by character, ending the line whenever the next character would
  // overflow a line that has text.
  auto placeAtStart = [&] {
    const bool whole = wordKeep && !breakURLs;
    if (wordWidth <= width - cur.width() || whole) {
      for (const piece* p : word) cur.add(*p);
      return;
    }
    // Cut the word between characters.
    for (const piece* p : word) {
      if (p->kind == pieceKind::kRaw) {
        cur.add(*p);
        continue;
      }
      const std::string_view t = ps.bytes(*p);
      size_t i = 0;
      while (i < t.size()) {
        size_t len;
        const int cw = utf8::CharWidth(utf8::Decode(t, i, &len));
        // At width 4 an empty line and the word "abcdefghij" give "abcd" and "efgh", with "ij"
        // left open on the current line.
        if (cur.width() + cw > width && cur.width() > 0) emitLine();
        cur.add(*p, t.substr(i, len), cw);
        i += len;
      }
    }
  };
  // Separators are written only when the word joins the current line, so blanks vanish at a wrap
  // point instead of ending or starting a line.
  auto flushWord = [&] {
    if (word.empty()) return;
    int sepWidth = 0;
    for (const piece* p : sep) sepWidth += p->width;
    // At width 10 with "hello" on the line, one blank and a word of width 25: 5+1 < 10, so the
    // word starts at column 6 and its first four characters fill that line.
    const bool cut = wordWidth > width && !(wordKeep && !breakURLs);
    if (!cur.started()) {
      placeAtStart();
    } else if (cur.width() + sepWidth + wordWidth <= width ||
               (cut && cur.width() + sepWidth < width)) {
      // A word too long for any line is cut anyway, so it starts right
      // here instead of leaving a short line behind.
      for (const piece* p : sep) cur.add(*p);
      placeAtStart();
    } else {
      emitLine();
      placeAtStart();
    }
    word.clear();
    sep.clear();
    wordWidth = 0;
    wordKeep = false;
  };

  for (const piece& p : ps.list) {
    switch (p.kind) {
      case pieceKind::kBreak:
        // A hard break drops the pending blanks and always ends the line, so two breaks in a row
        // give an empty line.
        flushWord();
        sep.clear();
        emitLine();
        break;
      case pieceKind::kSpace:
        flushWord();
        sep.push_back(&p);
        break;
      case pieceKind::kText:
        // A breakable piece ends the word before it, so CJK text wraps between characters without
        // any blanks.
        if (p.breakBefore && !word.empty()) flushWord();
        word.push_back(&p);
        wordWidth += p.width;
        // A word counts as a URL when any piece is keepWhole or holds "://"; paragraphs (breakURLs
        // off) never cut it, table cells cut it to their column.
        wordKeep = wordKeep || p.keepWhole || ps.bytes(p).find("://") != std::string_view::npos;
        break;
      case pieceKind::kRaw:
        word.push_back(&p);
        break;
    }
  }
  flushWord();
  // The last line is kept when it has text, and empty input still gives one empty line, so wrap
  // never returns an empty vector.
  if (cur.started() || lines.empty()) emitLine();
  return lines;
}

// ---------------------------------------------------------------------------
// The tree walk

bool isType(cmark_node* node, const char* name) {
  // Extension nodes such as table, tasklist and strikethrough are recognised by their type string
  // rather than a node-type constant.
  const char* t = cmark_node_get_type_string(node);
  return t != nullptr && std::strcmp(t, name) == 0;
}

// A node without a literal gives an empty string.
std::string literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s != nullptr ? std::string(s) : std::string();
}

// Removes one newline only; further blank lines at the end of a code block stay.
std::string stripTrailingNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// "<br>", "<br/>" and "<br />", which answers use for line breaks in tables.
bool isBreakTag(std::string_view html) {
  // All spaces are dropped and ASCII is lowercased, so "<BR />" and "< br>" match as well; a tag
  // with attributes does not.
  std::string t;
  for (char c : html) {
    if (c != ' ') t += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return t == "<br>" || t == "<br/>";
}

// Expands tabs to stops every four columns, measuring display width; SGR
// sequences take no room.
std::string expandTabs(std::string_view s) {
  // "ab\tc" puts c at column 4 (two spaces), and "abcd\tx" puts x at column 8, since a tab at a
  // stop advances a full four columns.
  if (s.find('\t') == std::string_view::npos) return std::string(s);
  std::string out;
  int col = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\t') {
      const int next = (col / 4 + 1) * 4;
      out.append(static_cast<size_t>(next - col), ' ');
      col = next;
      ++i;
      continue;
    }
    if (s[i] == esc::kEsc) {
      // An escape without a closing 'm' is copied to the end of the line.
      const size_t m = s.find('m', i);
      const size_t end = m == std::string_view::npos ? s.size() : m + 1;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    size_t len;
    col += utf8::CharWidth(utf8::Decode(s, i, &len));
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

class walker {
 public:
  // styles_ is declared before doc_, so the table exists when doc_'s initialiser interns the
  // Document style into it.
  explicit walker(const StyleConfig& style) : st_(style), doc_(styles_.intern(style.Document)) {}

  // Top-level blocks are separated by blank lines and start at depth 0 and list depth 0.
  std::vector<std::string> document(cmark_node* doc, int width) {
    return blocks(doc, width, false, 0, 0);
  }

 private:
  // Lays out the children of a container, separated by blank lines unless
  // `tight`.
  std::vector<std::string> blocks(cmark_node* parent, int width, bool tight, int depth,
                                  int listDepth) {
    std::vector<std::string> out;
    // Blocks that lay out to no lines are skipped without a separator, so they never leave doubled
    // blank lines.
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      std::vector<std::string> b = block(n, width, depth + 1, listDepth);
      if (b.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      for (std::string& l : b) out.push_back(std::move(l));
    }
    return out;
  }

  std::vector<std::string> block(cmark_node* n, int width, int depth, int listDepth) {
    width = std::max(width, 1);
    // Past kMaxDepth the whole subtree goes to flattened, which walks it with cmark's iterator
    // instead of recursing.
    if (depth > kMaxDepth) return flattened(n, width);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return paragraph(n, width, st_.Document);
      case CMARK_NODE_HEADING:
        return heading(n, width);
      case CMARK_NODE_CODE_BLOCK:
        return codeBlock(n);
      case CMARK_NODE_HTML_BLOCK:
        return htmlBlock(n);
      case CMARK_NODE_THEMATIC_BREAK:
        return {styledText(st_.HorizontalRule, repeat(st_.HorizontalRuleChar, width))};
      case CMARK_NODE_BLOCK_QUOTE:
        return blockQuote(n, width, depth, listDepth);
      case CMARK_NODE_LIST:
        return list(n, width, depth, listDepth);
      default:
        break;
    }
    // Tables come from the extension and so are matched by name after the switch.
    if (isType(n, "table")) return table(n, width);
    // Anything else (custom blocks, footnote definitions): its children.
    return blocks(n, width, false, depth, listDepth);
  }

  // A zero or negative count gives an empty string.
  static std::string repeat(std::string_view s, int times) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(std::max(times, 0)));
    for (int i = 0; i < times; ++i) out += s;
    return out;
  }

  static std::vector<std::string> texts(std::vector<line> ls) {
    std::vector<std::string> out;
    out.reserve(ls.size());
    for (line& l : ls) out.push_back(std::move(l.text));
    return out;
  }

  // The base style is a parameter so callers choose it; block passes the Document style.
  std::vector<std::string> paragraph(cmark_node* n, int width, const TextStyle& base) {
    pieces ps(styles_);
    inlines(n, base, ps);
    return texts(wrap(ps, width, false));
  }

  std::vector<std::string> heading(cmark_node* n, int width) {
    const TextStyle* levels[] = {&st_.H1, &st_.H2, &st_.H3, &st_.H4, &st_.H5, &st_.H6};
    const int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
    const TextStyle& h = *levels[level - 1];
    // Document, then the shared Heading style, then the level's own; over takes Prefix and Suffix
    // from the level, so H2's "## " is laid out before the text in the heading style and may wrap
    // at its blank.
    const TextStyle style = over(over(st_.Document, st_.Heading), h);
    const uint16_t id = styles_.intern(style);
    pieces ps(styles_);
    ps.text(h.Prefix, id);
    inlines(n, style, ps);
    ps.text(h.Suffix, id);
    return texts(wrap(ps, width, false));
  }

  // Code lines are not wrapped: each keeps its length and overflows the width if longer.
  std::vector<std::string> codeBlock(cmark_node* n) {
    const std::string code = Neutralize(stripTrailingNewline(literal(n)));
    const char* info = cmark_node_get_fence_info(n);
    std::unique_ptr<highlighter> hl;
    // A foreign SGR sequence inside the code would be cut by the
    // highlighter's own; such blocks keep the plain code colour.
    if (st_.Chroma && info != nullptr && code.find(esc::kEsc) == std::string::npos) {
      // For gives nullptr for an unknown info string, which leaves the block in the plain
      // CodeBlock colour.
      hl = highlighter::For(TrimSpace(info));
    }
    const std::string margin(static_cast<size_t>(std::max(st_.CodeBlockMargin, 0)), ' ');
    const std::string sgr = sgrParams(st_.CodeBlock);
    std::vector<std::string> out;
    for (const std::string& raw : Split(code, '\n')) {
      const std::string l = expandTabs(raw);
      // Lines holding only spaces after tab expansion are output fully empty, with no margin or
      // colour.
      if (l.find_first_not_of(' ') == std::string::npos) {
        out.emplace_back();
        if (hl) hl->Line(l, *st_.Chroma);  // keeps the lexer's state in step
        continue;
      }
      if (hl) {
        out.push_back(margin + hl->Line(l, *st_.Chroma));
      } else if (sgr.empty()) {
        out.push_back(margin + l);
      } else {
        out.push_back(margin + esc::Sgr(sgr, l));
      }
    }
    return out;
  }

  // Each line is styled on its own so no SGR sequence spans lines; HTML blocks are not wrapped.
  std::vector<std::string> htmlBlock(cmark_node* n) {
    std::vector<std::string> out;
    for (const std::string& l : Split(Neutralize(stripTrailingNewline(literal(n))), '\n')) {
      out.push_back(styledText(st_.HTML, expandTabs(l)));
    }
    return out;
  }

  // The token's display width comes off the content width before the children are laid out, so a
  // two-column token leaves 78 of 80 columns. Empty lines get the token without its spaces, so
  // they carry no trailing blanks.
  std::vector<std::string> blockQuote(cmark_node* n, int width, int depth, int listDepth) {
    const std::string& token = st_.BlockQuoteToken;
    const std::string bar = styledText(st_.BlockQuote, token);
    const std::string bareBar = styledText(st_.BlockQuote, TrimSpace(token));
    std::vector<std::string> out = blocks(n, width - utf8::Width(token), false, depth, listDepth);
    for (std::string& l : out) l = (l.empty() ? bareBar : bar) + l;
    return out;
  }

  std::vector<std::string> list(cmark_node* n, int width, int depth, int listDepth) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    const int start = cmark_node_get_list_start(n);
    const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
    // Bullets follow nesting depth up to the third entry; deeper lists reuse the third.
    const std::string bullet = st_.ItemBullets[static_cast<size_t>(std::min(listDepth, 2))];

    // Markers first, to align the items' text on the widest one.
    struct item {
      cmark_node* node;
      std::string marker;
      int width;
    };
    std::vector<item> items;
    int number = start;
    for (cmark_node* it = cmark_node_first_child(n); it != nullptr; it = cmark_node_next(it)) {
      std::string marker;
      // Numbers count up from the list's start with the delimiter cmark recorded: a list starting
      // at 3 gets "3.", "4." and so on.
      if (ordered) marker = std::to_string(number++) + delim;
      if (isType(it, "tasklist")) {
        const std::string& box =
            cmark_gfm_extensions_get_tasklist_item_checked(it) ? st_.TaskTicked : st_.TaskUnticked;
        // A task item in an ordered list keeps its number and adds the box after it.
        marker = ordered ? marker + " " + box : box;
      } else if (!ordered) {
        marker = bullet;
      }
      items.push_back({it, marker, utf8::Width(marker)});
    }
    int markerWidth = 0;
    for (const item& i : items) markerWidth = std::max(markerWidth, i.width);
    markerWidth += 1;  // the space after the marker

    const TextStyle& markerStyle = ordered ? st_.Enumeration : st_.Item;
    std::vector<std::string> out;
    for (const item& i : items) {
      if (!out.empty() && !tight) out.emplace_back();
      // Numbers align on the right so the items' text lines up; a bullet or
      // a task box is followed directly by its item.
      const int itemWidth = ordered ? markerWidth : i.width + 1;
      std::vector<std::string> body =
          blocks(i.node, width - itemWidth, tight, depth, listDepth + 1);
      const int pad = itemWidth - 1 - i.width;
      std::string first(static_cast<size_t>(pad), ' ');
      first += styledText(isType(i.node, "tasklist") ? over(markerStyle, st_.Task) : markerStyle,
                          i.marker);
      // An item without content is its marker alone, without the trailing space.
      if (body.empty()) {
        out.push_back(first);
        continue;
      }
      first += ' ';
      const std::string indent(static_cast<size_t>(itemWidth), ' ');
      for (size_t k = 0; k < body.size(); ++k) {
        if (k == 0) {
          out.push_back(first + body[k]);
        } else {
          // Empty lines inside an item stay empty instead of getting the indent.
          out.push_back(body[k].empty() ? std::string() : indent + body[k]);
        }
      }
    }
    return out;
  }

  // Too deeply nested to indent further: the words, wrapped.
  std::vector<std::string> flattened(cmark_node* n, int width) {
    pieces ps(styles_);
    cmark_iter* it = cmark_iter_new(n);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      cmark_node* c = cmark_iter_get_node(it);
      const cmark_node_type t = cmark_node_get_type(c);
      if (ev == CMARK_EVENT_ENTER &&
          (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE || t == CMARK_NODE_CODE_BLOCK)) {
        ps.text(literal(c), doc_);
        ps.space(doc_);
      }
    }
    cmark_iter_free(it);
    return texts(wrap(ps, width, false));
  }

  // Collects the inline content of a block into pieces. It walks with
  // cmark's iterator and its own style stack, so deeply nested emphasis
  // costs no recursion.
  void inlines(cmark_node* block, const TextStyle& base, pieces& ps) {
    struct frame {
      TextStyle style;
      uint16_t id = 0;
      size_t firstPiece = 0;
      std::string url;
    };
    std::vector<frame> stack;
    // The bottom frame holds the block's base style and is never popped; the size check on exit
    // relies on that.
    stack.push_back({base, styles_.intern(base), 0, ""});
    cmark_iter* it = cmark_iter_new(block);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      cmark_node* n = cmark_iter_get_node(it);
      // cmark's iterator also enters and exits the block itself; skipping it leaves only its
      // contents to add pieces.
      if (n == block) continue;
      const cmark_node_type t = cmark_node_get_type(n);
      const frame& cur = stack.back();
      switch (t) {
        case CMARK_NODE_TEXT:
          ps.text(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "", cur.id);
          continue;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          // A soft break also ends the line, so the source's line breaks inside a paragraph are
          // kept rather than joined.
          ps.lineBreak();
          continue;
        case CMARK_NODE_CODE: {
          const TextStyle code = over(cur.style, st_.Code);
          const uint16_t id = styles_.intern(code);
          ps.glued(code.Prefix, id);
          // The code's own spaces may break; the padding sticks to it.
          const size_t before = ps.list.size();
          ps.text(literal(n), id);
          // Only the first piece loses breakBefore, so code that starts with a wide character
          // stays attached to its prefix.
          if (ps.list.size() > before && ps.list[before].kind == pieceKind::kText) {
            ps.list[before].breakBefore = false;
          }
          ps.glued(code.Suffix, id);
          continue;
        }
        case CMARK_NODE_HTML_INLINE: {
          const std::string html = literal(n);
          if (isBreakTag(html)) {
            ps.lineBreak();
          } else {
            // Other inline HTML is shown as text in the HTML style.
            ps.text(html, styles_.intern(over(cur.style, st_.HTML)));
          }
          continue;
        }
        case CMARK_NODE_FOOTNOTE_REFERENCE:
          if (ev == CMARK_EVENT_ENTER) ps.text("[" + literal(n) + "]", cur.id);
          continue;
        default:
          break;
      }
      // Containers: emphasis, strong, strikethrough, links, images.
      TextStyle add;
      bool link = false;
      bool image = false;
      if (t == CMARK_NODE_EMPH) {
        add = st_.Emph;
      } else if (t == CMARK_NODE_STRONG) {
        add = st_.Strong;
      } else if (t == CMARK_NODE_LINK) {
        add = st_.LinkText;
        link = true;
      } else if (t == CMARK_NODE_IMAGE) {
        add = st_.ImageText;
        image = true;
      } else if (isType(n, "strikethrough")) {
        add = st_.Strikethrough;
      }
      if (ev == CMARK_EVENT_ENTER) {
        // firstPiece records where the container's text starts, so linkTarget can read it back on
        // exit.
        frame f{over(cur.style, add), 0, ps.list.size(), ""};
        f.id = styles_.intern(f.style);
        if (link || image) {
          const char* url = cmark_node_get_url(n);
          f.url = url != nullptr ? url : "";
        }
        stack.push_back(std::move(f));
        if (!add.Prefix.empty()) ps.text(add.Prefix, stack.back().id);
        continue;
      }
      // Exit.
      if (stack.size() <= 1) continue;
      frame f = std::move(stack.back());
      stack.pop_back();
      if (!add.Suffix.empty()) ps.text(add.Suffix, f.id);
      // Runs after the link's text pieces are all added, so the target follows them.
      if ((link || image) && !f.url.empty()) linkTarget(ps, f.firstPiece, f.url, image);
    }
    cmark_iter_free(it);
  }

  // Appends a link's target after its text, unless the text already is the
  // target (autolinks, bare addresses).
  void linkTarget(pieces& ps, size_t first, const std::string& url, bool image) {
    std::string shown;
    for (size_t i = first; i < ps.list.size(); ++i) {
      if (ps.list[i].kind == pieceKind::kText) shown += ps.bytes(ps.list[i]);
      if (ps.list[i].kind == pieceKind::kSpace) shown += ' ';
    }
    const std::string safeURL = Neutralize(url);
    // Images always show their target.
    if (!image && (shown == safeURL || "http://" + shown == safeURL ||
                   "https://" + shown == safeURL || "mailto:" + shown == safeURL)) {
      return;
    }
    const TextStyle& style = image ? st_.Image : st_.Link;
    // A space separates the target from the text only when there is text.
    if (first < ps.list.size()) ps.space(0);
    // keepWhole keeps the target from being cut in paragraphs.
    ps.text(url, styles_.intern(over(st_.Document, style)), true);
  }

  // Tables: columns sized in display columns, shrunk to the width when the
  // natural widths do not fit, cells wrapped inside their column.
  std::vector<std::string> table(cmark_node* n, int width) {
    // At least one column, so the loops and the budget below have something to size.
    const int cols = std::max<int>(cmark_gfm_extensions_get_table_columns(n), 1);
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(n);
    struct row {
      bool header;
      std::vector<pieces> cells;
    };
    const pieces noCell(styles_);
    std::vector<row> rows;
    const TextStyle headerStyle = over(st_.Document, st_.TableHeader);
    for (cmark_node* r = cmark_node_first_child(n); r != nullptr; r = cmark_node_next(r)) {
      row rw{cmark_gfm_extensions_get_table_row_is_header(r) != 0, {}};
      // Each row gets exactly cols cells: source cells past cols are dropped and missing ones stay
      // empty copies of noCell.
      rw.cells.assign(static_cast<size_t>(cols), noCell);
      int c = 0;
      for (cmark_node* cell = cmark_node_first_child(r); cell != nullptr && c < cols;
           cell = cmark_node_next(cell), ++c) {
        inlines(cell, rw.header ? headerStyle : st_.Document, rw.cells[static_cast<size_t>(c)]);
      }
      rows.push_back(std::move(rw));
    }

    // Widths start at 1, so a column with only empty cells still takes one column.
    std::vector<int> natural(static_cast<size_t>(cols), 1);
    for (const row& rw : rows) {
      for (size_t c = 0; c < rw.cells.size(); ++c) {
        natural[c] = std::max(natural[c], naturalWidth(rw.cells[c]));
      }
    }
    // Each " │ " separator takes three columns, so cols-1 of them come off the budget.
    const std::vector<int> widths = columnWidths(natural, width - 3 * (cols - 1));

    const std::string bar = " " + styledText(st_.TableBorder, "│") + " ";
    std::vector<std::string> out;
    for (const row& rw : rows) {
      std::vector<std::vector<line>> cells;
      size_t height = 1;
      for (size_t c = 0; c < rw.cells.size(); ++c) {
        // Cells cut URLs to their column; the row is as tall as its tallest cell, and shorter
        // cells are padded with empty lines.
        cells.push_back(wrap(rw.cells[c], widths[c], true));
        height = std::max(height, cells.back().size());
      }
      for (size_t k = 0; k < height; ++k) {
        std::string l;
        for (size_t c = 0; c < cells.size(); ++c) {
          if (c > 0) l += bar;
          const line empty;
          const line& cl = k < cells[c].size() ? cells[c][k] : empty;
          const int room = std::max(widths[c] - cl.width, 0);
          const uint8_t a = aligns != nullptr ? aligns[c] : 0;
          // Only 'r' and 'c' change the alignment; anything else, including 0, aligns left. Room 5
          // centred gives 2 spaces before and 3 after.
          const int left = a == 'r' ? room : a == 'c' ? room / 2 : 0;
          l.append(static_cast<size_t>(left), ' ');
          l += cl.text;
          l.append(static_cast<size_t>(room - left), ' ');
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out.push_back(std::move(l));
      }
      if (rw.header) {
        std::string sep;
        for (size_t c = 0; c < widths.size(); ++c) {
          // "─┼─" matches the three columns of " │ ", so the separator lines up with the bars.
          if (c > 0) sep += "─┼─";
          sep += repeat("─", widths[c]);
        }
        out.push_back(styledText(st_.TableBorder, sep));
      }
    }
    return out;
  }

  // Fits columns into `budget`: columns narrower than an equal share keep
  // their width, the rest share what is left.
  static std::vector<int> columnWidths(const std::vector<int>& natural, int budget) {
    const int n = static_cast<int>(natural.size());
    // The budget is at least one column per column, so every width ends up at least 1.
    budget = std::max(budget, n);
    int total = 0;
    for (int w : natural) total += w;
    if (total <= budget) return natural;
    std::vector<int> widths(natural.size(), 0);
    std::vector<bool> fixed(natural.size(), false);
    int remaining = budget;
    int open = n;
    for (bool changed = true; changed && open > 0;) {
      changed = false;
      const int share = remaining / open;
      for (size_t c = 0; c < natural.size(); ++c) {
        if (!fixed[c] && natural[c] <= share) {
          widths[c] = natural[c];
          fixed[c] = true;
          remaining -= natural[c];
          --open;
          changed = true;
        }
      }
    }
    if (open > 0) {
      const int share = remaining / open;
      int extra = remaining % open;
      for (size_t c = 0; c < natural.size(); ++c) {
        if (fixed[c]) continue;
        // The remainder goes one column each to the leftmost open columns.
        widths[c] = std::max(share + (extra > 0 ? 1 : 0), 1);
        if (extra > 0) --extra;
      }
    }
    return widths;
  }

  const StyleConfig& st_;
  styleTable styles_;
  const uint16_t doc_;
};

cmark_syntax_extension* extension(const char* name) {
  static std::once_flag once;
  // call_once registers the core extensions a single time, even when renderers are created from
  // several threads.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return cmark_find_syntax_extension(name);
}

}  // namespace

struct MarkdownRenderer::Impl {
  StyleConfig style;
  std::vector<cmark_syntax_extension*> extensions;
};

// A width of zero or less becomes 80. Extensions that cannot be found are skipped here;
// NewMarkdownRenderer refuses instead.
MarkdownRenderer::MarkdownRenderer(int width, StyleConfig style)
    : width_(width > 0 ? width : 80), impl_(std::make_unique<Impl>()) {
  impl_->style = std::move(style);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = extension(name)) impl_->extensions.push_back(ext);
  }
}

MarkdownRenderer::~MarkdownRenderer() = default;

Result<std::string> MarkdownRenderer::Render(std::string_view markdown) const {
  // Invalid UTF-8 is replaced by the parser.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8);
  if (parser == nullptr) return Fail("markdown: cannot create parser");
  for (cmark_syntax_extension* ext : impl_->extensions) {
    cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The parser is freed right after finish; the document tree is owned separately and freed after
  // layout.
  cmark_parser_free(parser);
  if (doc == nullptr) return Fail("markdown: cannot parse document");

  const StyleConfig& st = impl_->style;
  walker w(st);
  const int margin = std::max(st.Margin, 0);
  // The margin comes off the width before layout and is added back as spaces to each line.
  const std::vector<std::string> lines = w.document(doc, width_ - margin);
  cmark_node_free(doc);
  // A document without content gives an empty string rather than a lone newline.
  if (lines.empty()) return std::string();

  const std::string pad(static_cast<size_t>(margin), ' ');
  // Output starts with a newline and ends each line with one; empty lines get no margin, so they
  // carry no trailing blanks.
  std::string out = "\n";
  for (const std::string& l : lines) {
    if (!l.empty()) {
      out += pad;
      out += l;
    }
    out += '\n';
  }
  return out;
}

std::unique_ptr<MarkdownRenderer> NewMarkdownRenderer(int width, StyleConfig style) {
  // Returns nullptr when any of the four extensions cannot be found, so a renderer from here
  // always has all four.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (extension(name) == nullptr) return nullptr;
  }
  return std::make_unique<MarkdownRenderer>(width, std::move(style));
}

// The sheet follows the background flag as it stands at this call.
std::unique_ptr<MarkdownRenderer> NewMarkdownRenderer(int width) {
  return NewMarkdownRenderer(width, markdownStyle());
}

}  // namespace nimbrel::console
