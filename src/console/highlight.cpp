/*
 * Colours the lines of a fenced code block with ANSI SGR sequences, choosing its rules by the
 * language the fence's info string names. For picks one of eleven language tables by the info
 * string's first word; Line then runs a lineScan over one line, which tries its token rules in a
 * fixed order and hands each token and its style to an emitter that writes an SGR switch only
 * where the style changes. Whether a block comment or multi-line string is still open, and the
 * text that closes it, stay on the highlighter between calls, so a block's lines must pass through
 * one highlighter in order. Styles come from a CodePalette, turned into SGR parameter strings and
 * cached until a different palette object is passed.
 */
#include "console/highlight.h"

#include <array>
#include <initializer_list>
#include <unordered_set>
#include <vector>

#include "base/escapes.h"
#include "base/strings.h"

namespace nimbrel::console {

// Turns a style into SGR parameters joined by ';', in the fixed order bold, faint, italic,
// underline, crossed out, foreground, background, with colours as 256-colour indexes after 38;5 or
// 48;5. Example: Bold with Color "208" gives "1;38;5;208". A style with nothing set gives an empty
// string, which the emitter treats as plain text.
std::string sgrParams(const TextStyle& style) {
  std::string p;
  auto add = [&p](std::string_view part) {
    if (!p.empty()) p += ';';
    p += part;
  };
  if (style.Bold) add("1");
  if (style.Faint) add("2");
  if (style.Italic) add("3");
  if (style.Underline) add("4");
  if (style.CrossedOut) add("9");
  if (!style.Color.empty()) {
    // add puts the separator only before the prefix; the colour index is appended straight after
    // it, so no ';' falls between 38;5; and the index.
    add("38;5;");
    p += style.Color;
  }
  if (!style.BackgroundColor.empty()) {
    add("48;5;");
    p += style.BackgroundColor;
  }
  return p;
}

using wordSet = std::unordered_set<std::string_view>;

// Describes one language for the scanner; an empty member switches its rule off, so an empty
// blockOpen means blockComment never fires and a zero rawQuote means no backtick strings.
struct highlighter::language {
  // Every member has a default, so a table names only what its language
  // uses.
  std::vector<std::string_view> lineComments = {};
  std::string_view blockOpen = {}, blockClose = {};
  std::string_view quotes = {};      // characters that open a one-line string
  std::string_view multiQuote = {};  // opens a string that may span lines ("""); closed by itself
  char rawQuote = 0;                 // a string without escapes that may span lines (`)
  bool hashNeedsSpace = false;       // shell: # starts a comment only at a word start
  bool caseInsensitive = false;      // SQL keywords
  bool keysAreNames = false;         // JSON/YAML: a string before ':' is a name
  wordSet keywords = {};
  wordSet types = {};
  wordSet declarers = {};  // the word after these is a declared name
};

namespace {

using lang = highlighter::language;

// Each table is a function-local static, built on first use and shared by every highlighter for
// that language.
const lang& cLike() {
  static const lang l{
      .lineComments = {"//"},
      .blockOpen = "/*",
      .blockClose = "*/",
      .quotes = "\"'",
      .keywords = {"if",         "else",        "for",          "while",
                   "do",         "switch",      "case",         "default",
                   "break",      "continue",    "return",       "goto",
                   "struct",     "union",       "enum",         "typedef",
                   "sizeof",     "static",      "extern",       "const",
                   "volatile",   "inline",      "register",     "class",
                   "namespace",  "template",    "typename",     "public",
                   "private",    "protected",   "virtual",      "override",
                   "using",      "new",         "delete",       "try",
                   "catch",      "throw",       "noexcept",     "constexpr",
                   "auto",       "nullptr",     "true",         "false",
                   "this",       "operator",    "explicit",     "friend",
                   "mutable",    "static_cast", "dynamic_cast", "reinterpret_cast",
                   "const_cast", "co_await",    "co_return",    "co_yield",
                   "concept",    "requires",    "NULL",         "#include",
                   "#define",    "#pragma",     "#if",          "#ifdef",
                   "#ifndef",    "#endif",      "#else",        "#elif"},
      .types = {"int",     "char",     "void",     "bool",     "float",    "double",  "long",
                "short",   "unsigned", "signed",   "size_t",   "int8_t",   "int16_t", "int32_t",
                "int64_t", "uint8_t",  "uint16_t", "uint32_t", "uint64_t", "std",     "string",
                "vector",  "wchar_t",  "char8_t",  "char16_t", "char32_t"},
      .declarers = {"struct", "class", "enum", "union", "namespace", "concept"},
  };
  return l;
}

// The backtick is a raw string here: it may span lines and backslashes in it are not escapes.
const lang& goLang() {
  static const lang l{
      .lineComments = {"//"},
      .blockOpen = "/*",
      .blockClose = "*/",
      .quotes = "\"'",
      .rawQuote = '`',
      .keywords = {"break", "case",   "chan",        "const",     "continue", "default",
                   "defer", "else",   "fallthrough", "for",       "func",     "go",
                   "goto",  "if",     "import",      "interface", "map",      "package",
                   "range", "return", "select",      "struct",    "switch",   "type",
                   "var",   "nil",    "true",        "false",     "iota"},
      .types = {"bool", "byte",  "complex64", "complex128", "error",  "float32", "float64",
                "int",  "int8",  "int16",     "int32",      "int64",  "rune",    "string",
                "uint", "uint8", "uint16",    "uint32",     "uint64", "uintptr", "any"},
      .declarers = {"func", "type"},
  };
  return l;
}

// Only the double quote opens a string, so a single quote is styled as punctuation and the word
// after it as an ordinary word.
const lang& rustLang() {
  static const lang l{
      .lineComments = {"//"},
      .blockOpen = "/*",
      .blockClose = "*/",
      .quotes = "\"",
      .keywords = {"as",     "async",  "await", "break",  "const",  "continue", "crate",
                   "dyn",    "else",   "enum",  "extern", "false",  "fn",       "for",
                   "if",     "impl",   "in",    "let",    "loop",   "match",    "mod",
                   "move",   "mut",    "pub",   "ref",    "return", "self",     "Self",
                   "static", "struct", "super", "trait",  "true",   "type",     "unsafe",
                   "use",    "where",  "while", "Some",   "None",   "Ok",       "Err"},
      .types = {"i8",  "i16",    "i32",  "i64",    "i128",   "isize", "u8",   "u16",
                "u32", "u64",    "u128", "usize",  "f32",    "f64",   "bool", "char",
                "str", "String", "Vec",  "Option", "Result", "Box"},
      .declarers = {"fn", "struct", "enum", "trait", "type", "mod", "impl"},
  };
  return l;
}

const lang& jsLang() {
  static const lang l{
      .lineComments = {"//"},
      .blockOpen = "/*",
      .blockClose = "*/",
      .quotes = "\"'",
      .rawQuote = '`',
      .keywords = {"async",     "await",     "break",    "case",       "catch",   "class",
                   "const",     "continue",  "debugger", "default",    "delete",  "do",
                   "else",      "export",    "extends",  "false",      "finally", "for",
                   "from",      "function",  "if",       "import",     "in",      "instanceof",
                   "let",       "new",       "null",     "of",         "return",  "static",
                   "super",     "switch",    "this",     "throw",      "true",    "try",
                   "typeof",    "undefined", "var",      "void",       "while",   "yield",
                   "interface", "type",      "enum",     "implements", "public",  "private",
                   "protected", "readonly",  "as"},
      .types = {"string", "number", "boolean", "any", "unknown", "never", "object", "Promise",
                "Array", "Map", "Set"},
      .declarers = {"function", "class", "interface", "type", "enum"},
  };
  return l;
}

// One table serves every name lookup maps here (Kotlin, C#, Swift, Scala, Dart, PHP), so its word
// lists mix those languages.
const lang& javaLang() {
  static const lang l{
      .lineComments = {"//"},
      .blockOpen = "/*",
      .blockClose = "*/",
      .quotes = "\"'",
      .keywords = {"abstract",  "assert",       "break",     "case",   "catch",  "class",
                   "const",     "continue",     "default",   "do",     "else",   "enum",
                   "extends",   "final",        "finally",   "for",    "if",     "implements",
                   "import",    "instanceof",   "interface", "native", "new",    "package",
                   "private",   "protected",    "public",    "return", "static", "super",
                   "switch",    "synchronized", "this",      "throw",  "throws", "try",
                   "var",       "val",          "fun",       "when",   "object", "override",
                   "void",      "volatile",     "while",     "true",   "false",  "null",
                   "namespace", "using",        "let",       "func",   "guard",  "self",
                   "struct",    "record",       "sealed",    "async",  "await",  "readonly"},
      .types = {"int", "long", "short", "byte", "char", "boolean", "float", "double", "String",
                "Int", "Long", "Boolean", "Double", "Float", "List", "Map", "string", "bool",
                "Object"},
      .declarers = {"class", "interface", "enum", "fun", "func", "struct", "record"},
  };
  return l;
}

// Triple double quotes open a string that may span lines; backslashes inside it are escapes.
const lang& pythonLang() {
  static const lang l{
      .lineComments = {"#"},
      .quotes = "\"'",
      .multiQuote = "\"\"\"",
      .keywords = {"and",      "as",     "assert", "async",    "await", "break",  "class",
                   "continue", "def",    "del",    "elif",     "else",  "except", "False",
                   "finally",  "for",    "from",   "global",   "if",    "import", "in",
                   "is",       "lambda", "None",   "nonlocal", "not",   "or",     "pass",
                   "raise",    "return", "True",   "try",      "while", "with",   "yield",
                   "self",     "match",  "case"},
      .types = {"int", "str", "float", "bool", "list", "dict", "set", "tuple", "bytes", "object",
                "type"},
      .declarers = {"def", "class"},
  };
  return l;
}

// hashNeedsSpace keeps a '#' inside a word, as in a#b, from opening a comment.
const lang& shellLang() {
  static const lang l{
      .lineComments = {"#"},
      .quotes = "\"'",
      .hashNeedsSpace = true,
      .keywords = {"if",     "then",   "else",  "elif",     "fi",      "for", "while",
                   "until",  "do",     "done",  "case",     "esac",    "in",  "function",
                   "return", "export", "local", "readonly", "declare", "set", "unset",
                   "source", "exit",   "echo",  "cd",       "sudo"},
      .declarers = {"function"},
  };
  return l;
}

const lang& rubyLang() {
  static const lang l{
      .lineComments = {"#"},
      .quotes = "\"'",
      .keywords = {"alias",         "and",        "begin", "break", "case",   "class",
                   "def",           "do",         "else",  "elsif", "end",    "ensure",
                   "false",         "for",        "if",    "in",    "module", "next",
                   "nil",           "not",        "or",    "redo",  "rescue", "retry",
                   "return",        "self",       "super", "then",  "true",   "undef",
                   "unless",        "until",      "when",  "while", "yield",  "require",
                   "attr_accessor", "attr_reader"},
      .declarers = {"def", "class", "module"},
  };
  return l;
}

// Keywords and types are stored lowercase and matched against the lowered word, so SELECT and
// select are styled alike.
const lang& sqlLang() {
  static const lang l{
      .lineComments = {"--"},
      .blockOpen = "/*",
      .blockClose = "*/",
      .quotes = "'\"",
      .caseInsensitive = true,
      .keywords = {"select",  "from",   "where",   "insert",     "into",     "values", "update",
                   "set",     "delete", "create",  "table",      "drop",     "alter",  "add",
                   "index",   "on",     "join",    "left",       "right",    "inner",  "outer",
                   "group",   "by",     "order",   "having",     "limit",    "offset", "as",
                   "and",     "or",     "not",     "null",       "is",       "in",     "like",
                   "primary", "key",    "foreign", "references", "distinct", "union",  "all",
                   "case",    "when",   "then",    "else",       "end",      "exists", "default",
                   "unique",  "view",   "with",    "returning",  "begin",    "commit"},
      .types = {"int", "integer", "bigint", "text", "varchar", "char", "boolean", "date",
                "timestamp", "real", "float", "numeric", "serial", "blob"},
  };
  return l;
}

const lang& luaLang() {
  static const lang l{
      .lineComments = {"--"},
      .quotes = "\"'",
      .keywords = {"and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
                   "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
                   "repeat",   "return", "then", "true", "until",  "while"},
      .declarers = {"function"},
  };
  return l;
}

// keysAreNames styles a word or quoted string followed by a colon as a name, as the key in "port":
// 80 or port: 80.
const lang& dataLang() {  // JSON, YAML, TOML, INI
  static const lang l{
      .lineComments = {"#"},
      .quotes = "\"'",
      .hashNeedsSpace = true,
      .keysAreNames = true,
      .keywords = {"true", "false", "null", "yes", "no", "on", "off"},
  };
  return l;
}

// A linear search after lowering the name, so "Python" and "PY" both match; an unknown name gives
// nullptr, which For passes on as no highlighter.
const lang* lookup(std::string_view name) {
  struct entry {
    std::initializer_list<std::string_view> names;
    const lang& (*get)();
  };
  static const std::array<entry, 11> kTable = {{
      {{"c", "h", "cpp", "c++", "cc", "cxx", "hpp", "hh", "objc"}, cLike},
      {{"go", "golang"}, goLang},
      {{"rust", "rs"}, rustLang},
      {{"js", "javascript", "jsx", "ts", "typescript", "tsx", "mjs", "cjs"}, jsLang},
      {{"java", "kotlin", "kt", "cs", "csharp", "c#", "swift", "scala", "dart", "php"}, javaLang},
      {{"python", "py", "python3"}, pythonLang},
      {{"sh", "bash", "shell", "zsh", "console", "shellsession", "fish"}, shellLang},
      {{"ruby", "rb"}, rubyLang},
      {{"sql", "postgresql", "mysql", "sqlite"}, sqlLang},
      {{"lua"}, luaLang},
      {{"json", "jsonc", "yaml", "yml", "toml", "ini"}, dataLang},
  }};
  const std::string lower = ToLowerASCII(name);
  for (const entry& e : kTable) {
    for (std::string_view n : e.names) {
      if (n == lower) return &e.get();
    }
  }
  return nullptr;
}

// Any byte from 0x80 up counts as part of an identifier, so UTF-8 letters stay inside words; '$'
// does too, for shell and JavaScript names.
bool identStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool identChar(unsigned char c) { return identStart(c) || (c >= '0' && c <= '9'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Collects the styled line, switching SGR only where the style changes.
class emitter {
 public:
  explicit emitter(std::string& out) : out_(out) {}
  // Empty text writes nothing, so it cannot leave a style switch behind. On a change the old style
  // is reset before the new one is turned on, because SGR parameters add to what is already on; an
  // empty sgr means plain text and writes only the reset.
  void add(std::string_view text, const std::string& sgr) {
    if (text.empty()) return;
    if (sgr != cur_) {
      if (!cur_.empty()) out_ += esc::kSgrReset;
      if (!sgr.empty()) out_ += esc::SgrOn(sgr);
      cur_ = sgr;
    }
    out_ += text;
  }
  // Ends the line with every attribute off so no colour runs into what follows, and clears cur_ so
  // a later add starts from plain text.
  void finish() {
    if (!cur_.empty()) out_ += esc::kSgrReset;
    cur_.clear();
  }

 private:
  std::string& out_;
  std::string cur_;
};

}  // namespace

// Returns nullptr for an unknown or empty language name, which leaves the block unhighlighted.
// When none of the stop characters occurs, end is npos and substr takes the whole info string.
std::unique_ptr<highlighter> highlighter::For(std::string_view info) {
  // The language is the info string's first word ("go", "python title=x").
  const size_t end = info.find_first_of(" \t{,");
  const lang* l = lookup(info.substr(0, end));
  if (l == nullptr) return nullptr;
  return std::make_unique<highlighter>(*l);
}

// Cached by the palette's address: the strings are rebuilt only when a different palette object is
// passed, so a palette edited in place keeps its old strings until another one is used. The braces
// fill sgrs' members by position.
const highlighter::sgrs& highlighter::styles(const CodePalette& palette) {
  if (palette_ != &palette) {
    palette_ = &palette;
    sgrs_ = {sgrParams(palette.Text),          sgrParams(palette.Comment),
             sgrParams(palette.Keyword),       sgrParams(palette.KeywordType),
             sgrParams(palette.Name),          sgrParams(palette.LiteralString),
             sgrParams(palette.LiteralNumber), sgrParams(palette.Operator)};
  }
  return sgrs_;
}

// One line's scan: the position in the line and the token rules, each of
// which takes the token at the position when it starts there and says so.
struct highlighter::lineScan {
  highlighter& h;
  const language& lang;
  const sgrs& s;
  // The operator style, or the text style when the palette gives operators none (Line decides
  // which).
  const std::string& opStyle;
  std::string_view line;
  emitter& em;
  // Every rule that takes a token moves i past it, which is what lets run's loop end.
  size_t i = 0;
  // It lives for one line only, so a declarer at the end of a line does not name the next line's
  // first word; blanks, strings and punctuation leave it as it is, numbers clear it.
  bool nameNext = false;  // the previous word declares a name

  size_t size() const { return line.size(); }
  unsigned char at(size_t j) const { return static_cast<unsigned char>(line[j]); }
  std::string_view rest() const { return line.substr(i); }

  // Continues an open block comment or string to its closer or the end of
  // the line.
  void closeOpen(const std::string& style, bool escapes) {
    size_t j = i;
    while (j < size()) {
      if (escapes && line[j] == '\\') {
        // j may step past the end here; the loop then stops and the rest of the line is emitted in
        // the open style.
        j += 2;
        continue;
      }
      if (line.substr(j, h.closer_.size()) == h.closer_) {
        j += h.closer_.size();
        em.add(line.substr(i, j - i), style);
        i = j;
        h.state_ = state::kCode;
        return;
      }
      ++j;
    }
    em.add(line.substr(i), style);
    i = size();
  }

  // Opens a block comment or multi-line string with `opener` and runs it as
  // far as this line goes.
  void open(std::string_view opener, std::string closer, state st, const std::string& style,
            bool escapes) {
    // closer_ and state_ are kept on the highlighter rather than the scan so they survive into the
    // next line.
    h.closer_ = std::move(closer);
    h.state_ = st;
    em.add(opener, style);
    i += opener.size();
    closeOpen(style, escapes);
  }

  // A line comment takes the rest of the line. In shells "#" starts one
  // only at the start of a word.
  bool lineComment() {
    // Every listed marker is tried; for shells and data files a '#' right after anything but a
    // space or tab is passed over, as in echo a#b, while one at the line start or after a blank
    // opens the comment.
    bool comment = false;
    for (std::string_view lc : lang.lineComments) {
      if (!HasPrefix(rest(), lc)) continue;
      if (lang.hashNeedsSpace && lc == "#" && i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t') {
        continue;
      }
      comment = true;
    }
    if (!comment) return false;
    em.add(rest(), s.comment);
    i = size();
    return true;
  }

  bool blockComment() {
    if (lang.blockOpen.empty() || !HasPrefix(rest(), lang.blockOpen)) return false;
    open(lang.blockOpen, std::string(lang.blockClose), state::kBlockComment, s.comment, false);
    return true;
  }

  bool multiLineString() {
    // Tried before quoted so that """ is not read as an empty string followed by a stray quote; in
    // Python, """doc opens a string that ends only at the next """.
    if (!lang.multiQuote.empty() && HasPrefix(rest(), lang.multiQuote)) {
      open(lang.multiQuote, std::string(lang.multiQuote), state::kString, s.str, true);
      return true;
    }
    if (lang.rawQuote != 0 && at(i) == static_cast<unsigned char>(lang.rawQuote)) {
      // The raw quote is its own closer and runs without escapes, so a backslash before a backtick
      // does not keep the string open.
      open(rest().substr(0, 1), std::string(1, lang.rawQuote), state::kString, s.str, false);
      return true;
    }
    return false;
  }

  // A one-line string; in data files a quoted key before a colon reads as a
  // name.
  bool quoted() {
    // Scans to the same quote character, skipping the byte after each backslash; an unclosed
    // string runs to the end of the line, since min clamps j to the line's size.
    const char q = line[i];
    if (lang.quotes.find(q) == std::string_view::npos) return false;
    size_t j = i + 1;
    while (j < size() && line[j] != q) j += line[j] == '\\' ? 2 : 1;
    j = std::min(j + 1, size());
    const size_t k = skipSpaces(j);
    // Only spaces are skipped before the colon. Example: in JSON, "a" : 1 styles "a" as a name,
    // while in "a", 1 it is a string.
    const bool key = lang.keysAreNames && k < size() && line[k] == ':';
    em.add(line.substr(i, j - i), key ? s.name : s.str);
    i = j;
    return true;
  }

  // Numbers (not the digits inside a name).
  bool number() {
    // A number starts with a digit, or a dot before a digit, and then takes letters, digits and
    // dots, so 0x1F, 3.14 and 10u are each one token; a sign inside, as in 1e-5, ends it at the
    // '-'. Digits after a letter never reach here, because word takes the whole name first.
    if (!digit(at(i)) && !(at(i) == '.' && i + 1 < size() && digit(at(i + 1)))) return false;
    size_t j = i + 1;
    while (j < size() && (identChar(at(j)) || line[j] == '.')) ++j;
    em.add(line.substr(i, j - i), s.num);
    i = j;
    nameNext = false;
    return true;
  }

  // Words: keywords, types, declared and called names. A leading # joins the
  // word for C's preprocessor lines.
  bool word() {
    // A '#' joins only when a letter follows, so #include is one word checked against C's keyword
    // list, while a lone '#' falls through to punctuation. In languages whose comments start with
    // '#', lineComment has already taken it.
    if (!identStart(at(i)) && !(at(i) == '#' && i + 1 < size() && identStart(at(i + 1)))) {
      return false;
    }
    size_t j = i + 1;
    while (j < size() && identChar(at(j))) ++j;
    const std::string_view w = line.substr(i, j - i);
    // For SQL the word is lowered into this local string, which key views for the lookups below.
    const std::string lowered = lang.caseInsensitive ? ToLowerASCII(w) : std::string();
    const std::string_view key = lang.caseInsensitive ? std::string_view(lowered) : w;
    const size_t k = skipSpaces(j);
    // A call is a word followed, past spaces only, by '('.
    const bool call = k < size() && line[k] == '(';
    const std::string* style = &s.text;
    // Keyword beats type, which beats name: in Go's func main(), func is a keyword and sets
    // nameNext, and main is styled as a name.
    if (lang.keywords.contains(key)) {
      style = &s.keyword;
    } else if (lang.types.contains(key)) {
      style = &s.type;
    } else if (nameNext || call) {
      style = &s.name;
    } else if (lang.keysAreNames && k < size() && line[k] == ':') {
      style = &s.name;
    }
    // Set after every word, so only the word straight after a declarer counts: in class Foo Bar,
    // Foo is a name and Bar is plain text.
    nameNext = lang.declarers.contains(key);
    em.add(w, *style);
    i = j;
    return true;
  }

  bool blanks() {
    if (line[i] != ' ' && line[i] != '\t') return false;
    size_t j = i + 1;
    while (j < size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    em.add(line.substr(i, j - i), s.text);
    i = j;
    return true;
  }

  // Operators and punctuation, one character at a time (a multi-byte
  // character is copied whole).
  void punctuation() {
    // A lead byte takes the continuation bytes (10xxxxxx) that follow it, so one character is
    // never split between two styles.
    size_t len = 1;
    while (i + len < size() && (at(i + len) & 0xC0) == 0x80) ++len;
    // Only these ASCII characters get the operator style; brackets, commas and semicolons stay
    // plain text.
    const bool op = std::string_view("+-*/%=<>!&|^~?:").find(line[i]) != std::string_view::npos;
    em.add(line.substr(i, len), op ? opStyle : s.text);
    i += len;
  }

  // Skips spaces only; a tab before '(' or ':' keeps a call or key from being recognised.
  size_t skipSpaces(size_t k) const {
    while (k < size() && line[k] == ' ') ++k;
    return k;
  }

  void run() {
    // An open comment or string from the previous line is continued first. In a string, escapes
    // count unless the closer is the raw quote, so Python's """ honours backslashes and a Go
    // backtick string does not.
    if (h.state_ == state::kBlockComment) closeOpen(s.comment, false);
    if (h.state_ == state::kString) closeOpen(s.str, h.closer_ != std::string(1, lang.rawQuote));
    while (i < size()) {
      // The order matters: comments come before punctuation so // and # are not taken as
      // operators, multi-line strings before one-line ones, numbers before words. punctuation
      // always moves at least one byte, so the loop ends.
      if (lineComment() || blockComment() || multiLineString() || quoted() || number() || word() ||
          blanks()) {
        continue;
      }
      punctuation();
    }
  }
};

// Returns the line with SGR switches around its tokens and a reset at the end when any style was
// still on; each call starts a fresh scan at column zero.
std::string highlighter::Line(std::string_view line, const CodePalette& palette) {
  const sgrs& s = styles(palette);
  std::string out;
  out.reserve(line.size() + 32);
  emitter em(out);
  // When the palette has no operator style the text style stands in, so the emitter sees no change
  // and writes no switch around operators.
  lineScan scan{*this, lang_, s, s.op.empty() ? s.text : s.op, line, em};
  scan.run();
  em.finish();
  return out;
}

}  // namespace nimbrel::console
