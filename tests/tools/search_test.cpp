/*
 * Tests the Search tool. Search lists lines of workspace files that match a query, as "path:line –
 * snippet". The query is used as a regular expression, or as plain text when it does not compile.
 * Most cases run the tool on the fixture's workspace through RunTool and compare text or err. They
 * cover limits, hidden names, binary detection, snippets, line endings, overlong lines, argument
 * errors, cancellation, links, fifos and descriptor use. Lower-level pieces are checked against
 * references: searchFile and lineMatcher against a line-by-line reader, and requiredLiteral
 * against random expressions. A final test compares results with grep on /usr/include.
 */
#include "tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::TempDir;
using nimbrel::testing::TempWorkspace;

std::string queryArgs(const std::string& query, int max = 0) {
  // QuoteString escapes the query, so any text is sent as valid JSON.
  std::string args = "{\"query\":" + json::QuoteString(query);
  // A max of 0 leaves max_results out so the tool's default applies. Any other value is sent as
  // given, negative values included.
  if (max != 0) args += ",\"max_results\":" + std::to_string(max);
  return args + "}";
}

Outcome runSearch(const std::shared_ptr<Workspace>& ws, const std::string& args) {
  Search tool(ws);
  return RunTool(tool, args);
}

std::vector<std::string> lines(const std::string& text) {
  // The "No results." reply maps to no lines, so the counts below are 0.
  return text == "No results." ? std::vector<std::string>{} : Split(text, '\n');
}

class SearchTest : public ::testing::Test, protected TempWorkspace {
 protected:
  Outcome search(const std::string& query, int max = 0) {
    return runSearch(ws_, queryArgs(query, max));
  }
};

TEST_F(SearchTest, EntriesNamePathLineAndSnippet) {
  dir_.Write("src/main.go", "package main\n\n\tfunc main() {}\n");
  dir_.Write("README.md", "# main\n");
  // Files come in walk order (README.md before src, uppercase first) and lines in file order. The
  // empty second line never matches, and the snippet keeps the leading tab.
  EXPECT_EQ(search("main").text,
            "README.md:1 – # main\nsrc/main.go:1 – package main\nsrc/main.go:3 – \tfunc main() {}");
  EXPECT_EQ(search("absent").text, "No results.");
}

TEST_F(SearchTest, ExpressionsAndPlainTextFallback) {
  dir_.Write("a.txt", "call foo(1)\naxb\na.b\nTODO: x\ntodo y\n");
  struct Case {
    std::string query;
    std::string want;
  };
  const Case kCases[] = {
      // Not a valid expression: searched as text.
      {"foo(", "a.txt:1 – call foo(1)"}, {"a.b", "a.txt:2 – axb\na.txt:3 – a.b"},
      {"a\\.b", "a.txt:3 – a.b"},        {"(?i)todo", "a.txt:4 – TODO: x\na.txt:5 – todo y"},
      {"todo", "a.txt:5 – todo y"},      {"^a", "a.txt:2 – axb\na.txt:3 – a.b"},
      {"x$", "a.txt:4 – TODO: x"},       {"[", "No results."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query).text, c.want);
  }
}

TEST_F(SearchTest, ResultLimits) {
  std::string many;
  for (int i = 1; i <= 150; ++i) many += "hit " + std::to_string(i) + "\n";
  dir_.Write("a.txt", many);
  dir_.Write("b.txt", "hit in b\n");
  // The default limit is 20, and a negative limit also gives 20. 500 is capped at 100.
  EXPECT_EQ(lines(search("hit").text).size(), 20u);
  EXPECT_EQ(lines(search("hit", -3).text).size(), 20u);
  EXPECT_EQ(lines(search("hit", 500).text).size(), 100u);
  EXPECT_EQ(search("hit", 1).text, "a.txt:1 – hit 1");
  // The limit takes hits in order, so the 100 hits from a.txt fill it before b.txt is reached.
  EXPECT_EQ(lines(search("hit", 100).text).back(), "a.txt:100 – hit 100");
  EXPECT_EQ(lines(search("hit in", 100).text), std::vector<std::string>{"b.txt:1 – hit in b"});
}

TEST_F(SearchTest, HiddenNamesAreSkippedButNodeModulesIsNot) {
  dir_.Write(".git/config", "needle\n");
  dir_.Write(".env", "needle\n");
  dir_.Write("src/.cache/x", "needle\n");
  dir_.Write("src/.hidden.c", "needle\n");
  dir_.Write("node_modules/pkg/index.js", "needle\n");
  dir_.Write("src/ok.c", "needle\n");
  // Names starting with "." are skipped at any depth, whether files or directories. node_modules
  // has no special treatment.
  EXPECT_EQ(search("needle").text, "node_modules/pkg/index.js:1 – needle\nsrc/ok.c:1 – needle");
}

TEST_F(SearchTest, BinaryAndEmptyFiles) {
  std::string binary(170, '\0');
  // 170 of the first 512 bytes are zero, so bin.dat is skipped as binary. text.dat, with 100 zero
  // bytes, is still searched.
  binary += std::string(342, 'a');  // one third of the first 512 bytes are zero
  binary += "\nneedle\n";
  dir_.Write("bin.dat", binary);
  std::string mostlyText(100, '\0');
  mostlyText += std::string(412, 'a') + "\nneedle\n";
  dir_.Write("text.dat", mostlyText);
  dir_.Write("empty.txt", "");
  EXPECT_EQ(search("needle").text, "text.dat:2 – needle");
  // "^" matches every line, yet an empty file has no lines and so never appears.
  EXPECT_EQ(search("^").text.find("empty.txt"), std::string::npos);
}

TEST_F(SearchTest, SnippetsAndLineEndings) {
  // A snippet keeps the first 200 bytes and adds "…".
  const std::string longLine = "needle" + std::string(294, 'z');  // 300 bytes
  // "é" straddles byte 200: the cut falls inside it, as described.
  const std::string cutInside = "needle" + std::string(193, 'q') + "é" + "tail";
  dir_.Write("a.txt", longLine + "\n" + cutInside + "\r\nneedle\r\nlast needle");
  EXPECT_EQ(search("needle").text, "a.txt:1 – " + longLine.substr(0, 200) + "…\n" + "a.txt:2 – " +
                                       cutInside.substr(0, 200) + "…\n" +
                                       "a.txt:3 – needle\na.txt:4 – last needle");
  // "\r" is not part of the line: "$" matches before it.
  EXPECT_EQ(search("needle$").text, "a.txt:3 – needle\na.txt:4 – last needle");
}

TEST_F(SearchTest, OverlongLineEndsTheFile) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // A line of 65535 bytes is still searched. A line of 65536 bytes ends the file, but hits found
  // before it are kept.
  const std::string l65535(65535, 'x');
  const std::string l65536(65536, 'x');
  // This adds 13-byte lines until the text reaches 300000 bytes: 23077 lines, or 300001 bytes. The
  // later needles therefore lie past the reader's block boundary.
  const std::string padding = [] {
    std::string p;
    while (p.size() < 300000) p += "padding line\n";
    return p;
  }();
  const Case kCases[] = {
      {"a.txt", "needle 1\n" + std::string(100000, 'y') + "\nneedle 3\n", "a.txt:1 – needle 1"},
      {"b.txt", "needle 1\n" + l65535 + "\nneedle 3\n", "b.txt:1 – needle 1\nb.txt:3 – needle 3"},
      {"c.txt", "needle 1\n" + l65536 + "\nneedle 3\n", "c.txt:1 – needle 1"},
      // "\r" counts towards the length.
      {"d.txt", "needle 1\n" + l65535 + "\r\nneedle 3\n", "d.txt:1 – needle 1"},
      // The last line needs no line break, but the limit holds for it too.
      {"e.txt", "needle 1\n" + l65535.substr(6) + "needle",
       "e.txt:1 – needle 1\ne.txt:2 – " + std::string(200, 'x') + "…"},
      {"f.txt", "needle 1\n" + l65536.substr(6) + "needle", "f.txt:1 – needle 1"},
      // Across the reader's block boundary.
      {"g.txt", padding + "needle A\n" + l65535 + "\nneedle B\n" + l65536 + "\nneedle C\n",
       "g.txt:" + std::to_string(300000 / 13 + 2) +
           " – needle A\ng.txt:" + std::to_string(300000 / 13 + 4) + " – needle B"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so the files cannot disturb one another's results.
    TempDir one;
    one.Write(c.name, c.content);
    auto ws = Workspace::New(one.path());
    ASSERT_TRUE(ws.has_value());
    EXPECT_EQ(runSearch(*ws, queryArgs("needle", 100)).text, c.want);
  }
}

TEST_F(SearchTest, ArgumentErrors) {
  struct Case {
    std::string args;
    std::string err;
  };
  // Each error returns empty text. A query of blanks counts as missing, and values of the wrong
  // type or size are unmarshal errors.
  const Case kCases[] = {
      {"{}", "query is required"},
      {queryArgs(""), "query is required"},
      {queryArgs(" \t "), "query is required"},
      {R"({"query":["x"]})",
       "bad arguments: cannot unmarshal array into field \"query\" of type string"},
      {R"({"query":"x","max_results":"5"})",
       "bad arguments: cannot unmarshal string into field \"max_results\" of type integer"},
      {R"({"query":"x","max_results":2.5})",
       "bad arguments: cannot unmarshal number 2.5 into field \"max_results\" of type integer"},
      // Too large for the field: an error, not a limit of -1 read as the default.
      {R"({"query":"x","max_results":18446744073709551615})",
       "bad arguments: cannot unmarshal number 18446744073709551615 into field \"max_results\" of "
       "type integer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    const Outcome got = runSearch(ws_, c.args);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.text, "");
  }
}

TEST_F(SearchTest, InterruptedTurnEndsTheWalk) {
  dir_.Write("a.txt", "needle\n");
  Ctx turn = Context::WithCancel(Context::Background());
  // The context is cancelled before Execute runs, so the walk ends at once. The error is prefixed
  // "search: " and no hits are returned.
  turn->Cancel();
  Search tool(ws_);
  ToolOutput out = tool.Execute(turn, queryArgs("needle"));
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Message(), "search: context canceled");
  EXPECT_EQ(out.Text, "");
}

TEST(SearchTool, NamesAndAliases) {
  // A null workspace is enough here, because these accessors do not use it.
  Search tool(nullptr);
  EXPECT_EQ(tool.Name(), "search");
  EXPECT_EQ(tool.Aliases(), (std::vector<std::string>{"localsearch", "fssearch"}));
  EXPECT_TRUE(tool.ReadOnly());
  EXPECT_TRUE(json::Parse(tool.Schema()).has_value());
}

// Links: read when their target stays inside, passed over when it leads out.
TEST(SearchConfinement, LinksLeadingOutAreNotRead) {
  TempDir outside;
  outside.Write("secret.txt", "needle outside\n");
  TempDir d;
  d.Write("inside.txt", "needle inside\n");
  fs::create_symlink(outside / "secret.txt", d / "abs-out.txt");
  fs::create_symlink("../" + fs::path(outside.path()).filename().string() + "/secret.txt",
                     d / "rel-out.txt");
  fs::create_symlink("inside.txt", d / "z-in.txt");
  fs::create_directory_symlink(outside.path(), d / "zdir");
  // A chain that ends outside.
  fs::create_symlink("abs-out.txt", d / "chain.txt");
  auto ws = Workspace::New(d.path());
  ASSERT_TRUE(ws.has_value());
  // The absolute link, the relative link, the link chain and the directory link all lead out, so
  // none of them is read. z-in.txt stays inside and is read, reported under the link's own path.
  EXPECT_EQ(runSearch(*ws, queryArgs("needle")).text,
            "inside.txt:1 – needle inside\nz-in.txt:1 – needle inside");
}

TEST(SearchConfinement, LinkedAndHiddenWorkspaceRoots) {
  TempDir d;
  d.Write(".dotfiles/vimrc", "set needle\n");
  d.Write(".dotfiles/.hidden", "needle\n");
  fs::create_directory_symlink(d / ".dotfiles", d / "linked");
  for (const std::string& root : {d / ".dotfiles", d / "linked"}) {
    SCOPED_TRACE(root);
    auto ws = Workspace::New(root);
    ASSERT_TRUE(ws.has_value());
    // The root's own hidden name, or a link to it, does not exclude the root. Hidden names inside
    // it are still skipped.
    EXPECT_EQ(runSearch(*ws, queryArgs("needle")).text, "vimrc:1 – set needle");
  }
}

TEST(SearchSpecialFiles, FifoDoesNotBlock) {
  TempDir d;
  // Opening a fifo for reading blocks until a writer appears. Finishing with z.txt's hit shows the
  // fifo is never opened that way.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
  d.Write("z.txt", "needle\n");
  auto ws = Workspace::New(d.path());
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(runSearch(*ws, queryArgs("needle")).text, "z.txt:1 – needle");
}

size_t openDescriptors() {
  size_t n = 0;
  // The listing counts ".", ".." and the descriptor opendir holds as well. The same overhead
  // applies on each call, so the two counts compare fairly. The function returns 0 when /proc is
  // missing.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(SearchResources, NoDescriptorLeftOpenAfter10000Files) {
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "no /proc";
  TempDir d;
  for (int i = 0; i < 10000; ++i) {
    // This makes 10000 files in 50 directories. Every seventh file is 600 zero bytes (binary), and
    // an outgoing link is added as well.
    d.Write(fmt::format("d{}/f{}.txt", i % 50, i),
            i % 7 == 0 ? std::string(600, '\0') : "line\nother\n");
  }
  fs::create_symlink("/etc/hostname", d / "out-link");
  auto ws = Workspace::New(d.path());
  ASSERT_TRUE(ws.has_value());
  const size_t before = openDescriptors();
  // One run walks everything with no hit. The next stops early at the limit of 100. Both ways of
  // finishing must leave no descriptor open.
  EXPECT_EQ(runSearch(*ws, queryArgs("nothing matches this")).text, "No results.");
  EXPECT_EQ(lines(runSearch(*ws, queryArgs("other", 100)).text).size(), 100u);
  EXPECT_EQ(openDescriptors(), before);
}

// A reference that reads line by line with the same matcher: the block
// search, its line counting and its long-line rule must agree with it.
std::vector<std::string> naiveSearch(const std::string& content, const lineMatcher& m) {
  std::vector<std::string> out;
  size_t pos = 0, lineNo = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    const bool last = nl == std::string::npos;
    if (last) nl = content.size();
    // The length is checked before "\r" is stripped, so "\r" counts toward kSearchMaxLine. An
    // overlong line ends the whole file.
    if (nl - pos > kSearchMaxLine) break;
    std::string_view line(content.data() + pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNo;
    if (m.Matches(line)) out.push_back(std::to_string(lineNo) + ":" + std::string(line));
    // After a final "\n", pos equals the size and the loop ends. No empty line is counted after
    // the last break, and a last line without a break is still read.
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> blockSearch(const std::string& path, const lineMatcher& m) {
  std::vector<std::string> out;
  std::string buf;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // buf is a reused work buffer passed by reference. The callback returns true to keep reading,
  // and the descriptor is closed here after searchFile returns.
  searchFile(fd, m, buf, [&](size_t lineNo, std::string_view line) {
    out.push_back(std::to_string(lineNo) + ":" + std::string(line));
    return true;
  });
  ::close(fd);
  return out;
}

TEST(SearchFile, AgreesWithALineByLineReader) {
  std::mt19937 rng(12345);
  // The queries include a newline and "\r", which must never match across or at line ends. "foo("
  // does not compile and tests the text fallback.
  const char* kQueries[] = {"ab",   "a.c",     "^b",   "c$",   "(?i)AB", "a\nb", "b\r",
                            "x|ab", "[ab]{3}", "foo(", "\\d+", "ca+b",   "a?b"};
  TempDir d;
  for (int round = 0; round < 40; ++round) {
    std::string content;
    // Every fourth round writes about 700000 bytes so that many blocks are crossed. Now and then a
    // line of 60000 to 69999 bytes is written, falling on both sides of the 65535 limit.
    const size_t target = round % 4 == 0 ? 700000 : 2000 + rng() % 300000;
    while (content.size() < target) {
      const size_t len = rng() % 12 == 0 ? 60000 + rng() % 10000 : rng() % 40;
      // "\r" is also drawn inside lines, not only before "\n".
      for (size_t i = 0; i < len; ++i) content += "abc\r1x"[rng() % 6];
      content += '\n';
    }
    // Half the files end without a final line break.
    if (rng() % 2) content.pop_back();
    d.Write("f.txt", content);
    for (const char* q : kQueries) {
      SCOPED_TRACE(std::string("round ") + std::to_string(round) + " query " + q);
      const lineMatcher m(q);
      EXPECT_EQ(blockSearch(d / "f.txt", m), naiveSearch(content, m));
    }
  }
}

// The text a block search looks for must occur in every line the expression
// matches, or matches would be lost.
TEST(RequiredLiteral, EveryMatchContainsIt) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  // Alternation and case folding require no fixed text, so they give "". An optional or repeated
  // piece ends the literal: "abc*d" gives "ab" because c may be absent. "{,2}" is not a counted
  // repeat, so "a{,2}b" stays literal as a whole.
  const Case kCases[] = {
      {"hello", "hello"},  {"a.b", "a"},        {"abc*d", "ab"},          {"ab+c", "ab"},
      {"x(abc)*yz", "yz"}, {"foo|bar", ""},     {"(?i)abc", ""},          {"ab{0,2}cd", "cd"},
      {"a\\.bc", "a.bc"},  {"[abc]xyz", "xyz"}, {"\\d+ items", " items"}, {"(a|b)cde", "cde"},
      {"é?abc", "abc"},    {"\\pLabc", ""},     {"[[:alpha:]]qq", "qq"},  {"\\Qa.b\\E", ""},
      {"ab?", "a"},        {"(?s:.)xy", "xy"},  {"a{,2}b", "a{,2}b"},     {"c{|,}", ""},
      {"x{2}yz", "yz"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(requiredLiteral(c.pattern), c.want);
  }

  // Random expressions over a small alphabet against random lines.
  std::mt19937 rng(777);
  const std::string alphabet = "abc.*+?|()[]{}^$\\12,";
  RE2::Options opts;
  // This silences RE2's logging for the many random patterns that fail to compile.
  opts.set_log_errors(false);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string pattern;
    const size_t len = 1 + rng() % 10;
    for (size_t k = 0; k < len; ++k) pattern += alphabet[rng() % alphabet.size()];
    RE2 re(pattern, opts);
    // Patterns that do not compile are skipped.
    if (!re.ok()) continue;
    // An empty literal is found in every line, so such patterns always pass.
    const std::string lit = requiredLiteral(pattern);
    for (int j = 0; j < 20; ++j) {
      std::string line;
      const size_t n = rng() % 12;
      for (size_t k = 0; k < n; ++k) line += "abc12,{}"[rng() % 8];
      if (RE2::PartialMatch(line, re)) {
        ++checked;
        EXPECT_NE(line.find(lit), std::string::npos) << "pattern " << pattern << " line " << line;
      }
    }
  }
  // At least 1000 matching lines must have been checked, or the random part would prove little.
  EXPECT_GT(checked, 1000);
}

// search against grep -rn on a real tree: the first matches in walk order.
struct grepHit {
  // Comparing component lists puts a directory's contents together, as the walk does. Whole
  // strings would not. For example, "a-b" < "a/x" as strings, since '-' (0x2D) < '/' (0x2F), but
  // {"a","x"} < {"a-b"}.
  std::vector<std::string> parts;  // path components, for walk order
  size_t line;
  std::string entry;
};

std::vector<std::string> grepFirst(const std::string& root, const std::string& grepArgs,
                                   size_t max) {
  // grep -r reads no links; search reads links to files that stay inside,
  // so those are grepped one by one.
  const std::string cmd = "LC_ALL=C grep -rn -I --exclude-dir='.*' --exclude='.*' " + grepArgs +
                          " " + root + "/ 2>/dev/null; LC_ALL=C find " + root +
                          "/ -type l -xtype f -not -path '*/.*' -print0 | " +
                          "LC_ALL=C xargs -0 -r grep -n -H -I " + grepArgs + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<grepHit> hits;
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  ::pclose(p);
  for (const std::string& l : Split(all, '\n')) {
    if (l.size() < 3) continue;
    // The first colon ends the path and the second ends the line number; the rest is the line's
    // text.
    const size_t c1 = l.find(':');
    const size_t c2 = l.find(':', c1 + 1);
    const std::string full = l.substr(0, c1);
    std::error_code ec;
    const std::string real = fs::canonical(full, ec).string();
    // canonical follows links. A hit whose real file lies outside the root is dropped, as search
    // does.
    if (ec || !real.starts_with(root + "/")) continue;
    const std::string path = full.substr(root.size() + 1);
    std::string text = l.substr(c2 + 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // This applies the tool's snippet rule: the first kSearchSnippet bytes followed by "…".
    if (text.size() > kSearchSnippet) text = text.substr(0, kSearchSnippet) + "…";
    const size_t lineNo = std::stoul(l.substr(c1 + 1, c2 - c1 - 1));
    hits.push_back({Split(path, '/'), lineNo, path + ":" + std::to_string(lineNo) + " – " + text});
  }
  // Hits are sorted by path components, then by line number. stable_sort keeps grep's order for
  // equal keys.
  std::stable_sort(hits.begin(), hits.end(), [](const grepHit& a, const grepHit& b) {
    return a.parts != b.parts ? a.parts < b.parts : a.line < b.line;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < hits.size() && i < max; ++i) out.push_back(hits[i].entry);
  return out;
}

TEST(SearchAgainstGrep, FirstMatchesInWalkOrder) {
  const std::string root = "/usr/include";
  // grep exits with 1 when nothing matches and 2 on an error. An exit code up to 1 therefore means
  // -P is supported.
  if (!fs::is_directory(root) || std::system("grep -P x /dev/null; [ $? -le 1 ]") != 0) {
    GTEST_SKIP() << "needs grep -P and /usr/include";
  }
  auto ws = Workspace::New(root);
  ASSERT_TRUE(ws.has_value());
  struct Case {
    std::string query;
    std::string grepArgs;
  };
  const Case kCases[] = {
      {"uint32_t", "-F 'uint32_t'"},
      {"EXIT_FAILURE", "-F 'EXIT_FAILURE'"},
      {"^#\\s*define\\s+_+GLIBC", "-P '^#\\s*define\\s+_+GLIBC'"},
      {"sizeof(", "-F 'sizeof('"},
      {"(?i)copyright \\(c\\) 19", "-P '(?i)copyright \\(c\\) 19'"},
      {"zqxjvwk-no-such-text", "-F 'zqxjvwk-no-such-text'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // Both sides stop at the first 100 hits in walk order.
    const std::vector<std::string> want = grepFirst(root, c.grepArgs, 100);
    EXPECT_EQ(lines(runSearch(*ws, queryArgs(c.query, 100)).text), want);
  }
}

}  // namespace
}  // namespace nimbrel::tools
