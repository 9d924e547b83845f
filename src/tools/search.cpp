#include "tools/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "tools/args.h"
#include "tools/binary.h"
#include "tools/find.h"

namespace nimbrel::tools {

namespace {

// Bytes looked at by the binary test.
constexpr size_t kBinarySample = 512;
// Bytes read at a time; the buffer also holds the unfinished last line of
// the previous read, which is never longer than kSearchMaxLine.
constexpr size_t kReadBlock = size_t{1} << 18;
constexpr size_t kBufferSize = kReadBlock + kSearchMaxLine + 1;

struct localSearchArgs {
  std::string query;
  int64_t max_results = 0;
};

// Decodes the model's arguments ("bad arguments: ..." on failure).
Result<localSearchArgs> decodeArgs(const std::string& raw) {
  localSearchArgs out;
  if (auto ok = DecodeArgs(raw, {{"query", &out.query}, {"max_results", &out.max_results}}); !ok) {
    return Fail(ok.error());
  }
  return out;
}

size_t countNewlines(const char* p, size_t n) {
  // Sixteen bytes at a time through the compiler's generic vectors; the
  // count of a block with no match is the common case and costs little.
  using v16 = char __attribute__((vector_size(16)));
  size_t count = 0;
  size_t i = 0;
  const v16 nl = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                  '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  while (i + 16 * 255 <= n) {
    v16 acc = {};
    for (int k = 0; k < 255; ++k, i += 16) {
      v16 v;
      std::memcpy(&v, p + i, 16);
      acc -= (v == nl);  // each equal lane is -1
    }
    for (int k = 0; k < 16; ++k) count += static_cast<unsigned char>(acc[k]);
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

std::string_view stripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Searches complete lines b[0, n). lineNo is the number of lines before b
// and is advanced past them. Returns false when onMatch asked to stop.
bool scanRegion(const char* b, size_t n, size_t& lineNo, const lineMatcher& m,
                const std::function<bool(size_t, std::string_view)>& onMatch) {
  const std::string& lit = m.required();
  if (lit.empty()) {
    for (size_t pos = 0; pos < n;) {
      const char* nl = static_cast<const char*>(std::memchr(b + pos, '\n', n - pos));
      const size_t end = nl ? static_cast<size_t>(nl - b) : n;
      ++lineNo;
      const std::string_view line = stripCR({b + pos, end - pos});
      if (m.Matches(line) && !onMatch(lineNo, line)) return false;
      pos = end + 1;
    }
    return true;
  }
  // Look for the required text across the whole block and test only the
  // lines it occurs in; lines are counted only up to where they are needed.
  size_t counted = 0;
  for (size_t pos = 0; pos < n;) {
    const void* hit = ::memmem(b + pos, n - pos, lit.data(), lit.size());
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - b);
    const char* before = static_cast<const char*>(::memrchr(b + pos, '\n', at - pos));
    const size_t start = before ? static_cast<size_t>(before - b) + 1 : pos;
    const char* after = static_cast<const char*>(std::memchr(b + at, '\n', n - at));
    const size_t end = after ? static_cast<size_t>(after - b) : n;
    lineNo += countNewlines(b + counted, start - counted);
    counted = start;
    const std::string_view line = stripCR({b + start, end - start});
    if (m.Matches(line) && !onMatch(lineNo + 1, line)) return false;
    pos = end + 1;
  }
  lineNo += countNewlines(b + counted, n - counted);
  return true;
}

// Where the first line longer than kSearchMaxLine starts in b[0, n), or n
// when there is none. Every line in b ends with "\n" except, at the end of
// the file, the last one.
size_t firstLongLine(const char* b, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    // The line starting at pos is fine when its "\n" is within the next
    // kSearchMaxLine + 1 bytes; so are all lines up to the last "\n" there.
    const size_t window = std::min(n - pos, kSearchMaxLine + 1);
    const char* nl = static_cast<const char*>(::memrchr(b + pos, '\n', window));
    if (nl != nullptr) {
      pos = static_cast<size_t>(nl - b) + 1;
      continue;
    }
    return n - pos > kSearchMaxLine ? pos : n;
  }
  return n;
}

// True when the open file is the resolved root or lies below it; used for
// files reached through a link.
bool openedInside(int fd, const std::string& root, const std::string& fallbackPath) {
  char buf[PATH_MAX];
  std::string real;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    real.assign(buf, static_cast<size_t>(n));
  } else if (::realpath(fallbackPath.c_str(), buf) != nullptr) {
    real = buf;  // no /proc: resolve the path instead
  } else {
    return false;
  }
  // Strictly below: the root itself is no file to search.
  return PathInside(real, root) && (root == "/" || real != root);
}

// When p[i] opens a repetition {n}, {n,} or {n,m}, the index just past it;
// otherwise 0.
size_t repetitionEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  auto digits = [&] {
    const size_t from = j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
    return j > from;
  };
  if (!digits()) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    digits();
  }
  return j < p.size() && p[j] == '}' ? j + 1 : 0;
}

}  // namespace

std::string requiredLiteral(std::string_view p) {
  std::string best;
  std::string run;
  size_t lastUnit = 0;  // bytes of the last character added to run; 0 after a break
  int depth = 0;
  auto breakRun = [&] {
    if (depth == 0 && run.size() > best.size()) best = run;
    if (depth == 0) run.clear();
    lastUnit = 0;
  };
  auto addLiteral = [&](std::string_view unit) {
    if (depth != 0) return;
    run += unit;
    lastUnit = unit.size();
  };
  // A quantifier that may repeat the last character zero times takes it out
  // of the run.
  auto dropLast = [&] {
    if (depth == 0 && lastUnit > 0) run.resize(run.size() - lastUnit);
    breakRun();
  };

  size_t i = 0;
  while (i < p.size()) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '\\': {
        if (i + 1 >= p.size()) return "";
        const unsigned char n = static_cast<unsigned char>(p[i + 1]);
        if (n >= 0x80) return "";
        if (std::isalnum(n)) {
          // Classes (\d, \pL), anchors (\b, \A), bytes (\x41, \101) and
          // quoting (\Q...\E): only the single-letter forms are stepped over.
          if (n == 'p' || n == 'P' || n == 'x' || n == 'Q' || n == 'E' || std::isdigit(n)) {
            return "";
          }
          breakRun();
        } else {
          addLiteral(p.substr(i + 1, 1));  // escaped punctuation is itself
        }
        i += 2;
        break;
      }
      case '[': {
        ++i;
        if (i < p.size() && p[i] == '^') ++i;
        if (i < p.size() && p[i] == ']') ++i;
        while (i < p.size() && p[i] != ']') {
          if (p[i] == '\\') {
            i += 2;
          } else if (p.substr(i, 2) == "[:") {
            const size_t close = p.find(":]", i + 2);
            if (close == std::string_view::npos) return "";
            i = close + 2;
          } else {
            ++i;
          }
        }
        if (i >= p.size()) return "";
        ++i;
        breakRun();
        break;
      }
      case '(': {
        if (p.substr(i, 2) == "(?") {
          // Flags such as (?i) or (?i:...): case folding defeats a literal.
          const size_t stop = p.find_first_of(":)", i + 2);
          if (stop == std::string_view::npos) return "";
          if (p.substr(i + 2, stop - i - 2).find('i') != std::string_view::npos) return "";
        }
        breakRun();
        ++depth;
        ++i;
        break;
      }
      case ')':
        if (--depth < 0) return "";
        breakRun();
        ++i;
        break;
      case '|':
        if (depth == 0) return "";
        ++i;
        break;
      case '*':
      case '?':
        dropLast();
        ++i;
        break;
      case '{': {
        // A repetition ({2}, {0,}, {0,2}) may drop the last character. Any
        // other brace is literal text, as RE2 reads it.
        const size_t end = repetitionEnd(p, i);
        if (end == 0) {
          addLiteral("{");
          ++i;
        } else {
          dropLast();
          i = end;
        }
        break;
      }
      case '+':
      case '.':
      case '^':
      case '$':
        breakRun();
        ++i;
        break;
      default: {
        size_t len = 1;
        if (c >= 0x80) {
          // One character, so that a following quantifier drops all of it.
          while (i + len < p.size() && (static_cast<unsigned char>(p[i + len]) & 0xC0) == 0x80) {
            ++len;
          }
        }
        addLiteral(p.substr(i, len));
        i += len;
        break;
      }
    }
  }
  if (depth != 0) return "";
  breakRun();
  return best;
}

lineMatcher::lineMatcher(const std::string& query) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_never_capture(true);
  auto re = std::make_unique<RE2>(query, opts);
  if (re->ok()) {
    re_ = std::move(re);
    required_ = requiredLiteral(query);
  } else {
    text_ = query;
    required_ = query;
  }
}

bool lineMatcher::Matches(std::string_view line) const {
  if (re_)
    return re_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                      nullptr, 0);
  return line.find(text_) != std::string_view::npos;
}

bool searchFile(int fd, const lineMatcher& m, std::string& buf,
                const std::function<bool(size_t, std::string_view)>& onMatch) {
  if (buf.size() < kBufferSize) buf.resize(kBufferSize);
  char* b = buf.data();
  size_t end = 0;     // bytes held in b
  size_t lineNo = 0;  // lines before b[0]
  bool eof = false;
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(fd, b + end, kBufferSize - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // a read error ends this file like its end would
    }
    if (n == 0) eof = true;
    if (first) {
      first = false;
      // The first read of a regular file returns a full block unless the
      // file is shorter; its first 512 bytes decide whether it is text.
      if (isBinary(std::string_view(b, std::min(static_cast<size_t>(n), kBinarySample)))) {
        return true;
      }
    }
    end += static_cast<size_t>(n);

    size_t complete = end;  // complete lines are b[0, complete)
    if (!eof) {
      const char* nl = static_cast<const char*>(::memrchr(b, '\n', end));
      complete = nl ? static_cast<size_t>(nl - b) + 1 : 0;
    }
    const size_t longAt = firstLongLine(b, complete);
    if (!scanRegion(b, longAt, lineNo, m, onMatch)) return false;
    if (longAt < complete || eof) return true;
    const size_t rest = end - complete;
    if (rest > kSearchMaxLine) return true;  // an unfinished line already too long
    std::memmove(b, b + complete, rest);
    end = rest;
  }
}

std::string Search::Description() const {
  return "Search the workspace files for a pattern and return file:line matches.";
}

std::string Search::Schema() const {
  return R"json({"type":"object","properties":{"query":{"type":"string","description":"Text or regular expression (RE2 syntax) to search for; a query that is not a valid expression is searched as plain text"},"max_results":{"type":"integer","description":"Maximum matches to return (default 20, max 100)"}},"required":["query"]})json";
}

ToolOutput Search::Execute(const Ctx& ctx, const std::string& raw) {
  auto args = decodeArgs(raw);
  if (!args) return {"", args.error()};
  if (isBlank(args->query)) return {"", Error("query is required")};
  int64_t limit = args->max_results;
  if (limit <= 0) limit = kSearchDefaultResults;
  if (limit > kSearchMaxResults) limit = kSearchMaxResults;

  const lineMatcher matcher(args->query);
  const std::string root = resolvedRoot(*WS);
  std::string out;
  std::string buf;
  int64_t found = 0;
  std::string_view rel;
  const std::function<bool(size_t, std::string_view)> onMatch = [&](size_t lineNo,
                                                                    std::string_view line) {
    out += rel;
    out += ':';
    out += std::to_string(lineNo);
    out += " – ";
    if (line.size() > kSearchSnippet) {
      out += line.substr(0, kSearchSnippet);
      out += "…";
    } else {
      out += line;
    }
    out += '\n';
    return ++found < limit;
  };

  bool interrupted = false;
  const std::vector<std::string> notes = walkWorkspace(*WS, [&](const walkEntry& e) {
    // An interrupted turn ends the walk at the next entry.
    if (ctx->Done()) {
      interrupted = true;
      return walkStep::kStop;
    }
    // The root is searched even when its own name begins with "." (a
    // workspace such as ~/.dotfiles).
    if (e.rel == ".") return walkStep::kContinue;
    if (e.name.front() == '.') return e.isDir ? walkStep::kSkipDir : walkStep::kContinue;
    if (e.isDir) return walkStep::kContinue;
    // Non-blocking, so that opening a FIFO cannot hang the search; only
    // regular files are read below.
    // Only an entry listed as a link is followed (and checked below): a file
    // swapped for a link after the listing is not.
    const int fd =
        ::openat(e.dirFd, e.name.data(),
                 O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (e.isLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return walkStep::kContinue;
    FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return walkStep::kContinue;
    // A link is read only when its target lies inside the workspace: it must
    // not hand out files the confinement exists to protect.
    if (e.isLink && !openedInside(fd, root, root + "/" + std::string(e.rel))) {
      return walkStep::kContinue;
    }
    rel = e.rel;
    return searchFile(fd, matcher, buf, onMatch) ? walkStep::kContinue : walkStep::kStop;
  });

  if (!out.empty()) out.pop_back();
  if (interrupted) return {std::move(out), Wrap("search: ", *ctx->Err())};
  if (out.empty()) out = "No results.";
  for (const std::string& note : notes) out += "\n" + note;
  return {std::move(out), std::nullopt};
}

}  // namespace nimbrel::tools
