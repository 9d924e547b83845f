// Fuzzes the prompt reference finder and the expansion of references against
// a small workspace of notes that refer to each other, in a cycle, to an
// empty note and, through a link, to a file outside the workspace.
// Invariants: every reference found is where it says and is well formed; a
// prompt without references comes back unchanged; expansion only adds text;
// nothing from outside the workspace is ever inserted.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/md_concat.h"
#include "config/agents.h"
#include "tools/workspace.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::agent::extractMarkdown;
using nimbrel::config::findMdRefs;
using nimbrel::config::isFileNameRune;

constexpr std::string_view kSecret = "SECRET-FROM-OUTSIDE";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The workspace, made once per process and removed at exit.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/prompt-refs-fuzz-XXXXXX";
    base = ::mkdtemp(tmpl);
    const fs::path notes = base / "ws/.nimbrel";
    write(notes / "a.md", "A @b.md and @c.md");
    write(notes / "b.md", "B @a.md @docs/d.md");
    write(notes / "c.md", "");
    write(notes / "docs/d.md", "D @../a.md @x.md.bak");
    write(notes / "x.md", "X");
    write(notes / "loop.md", "@loop.md");
    write(base / "outside.md", kSecret);
    write(base / "ws/README.md", "readme");
    std::error_code ec;
    fs::create_symlink(base / "outside.md", notes / "out.md", ec);
    ws = std::make_unique<nimbrel::tools::Workspace>((base / "ws").string());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  std::unique_ptr<nimbrel::tools::Workspace> ws;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string text(reinterpret_cast<const char*>(data), size);

  size_t end = 0;
  const auto refs = findMdRefs(text);
  for (const auto& r : refs) {
    check(r.pos >= end, "references in order, not overlapping");
    check(text.compare(r.pos, r.anchor.size(), r.anchor) == 0, "anchor found where it says");
    check(r.anchor == "@" + r.raw + ".md", "anchor is @ raw .md");
    for (char c : r.raw) check(isFileNameRune(c), "raw made of name characters");
    const size_t after = r.pos + r.anchor.size();
    check(after == text.size() || !isFileNameRune(text[after]), "token is the longest run");
    end = after;
  }

  const std::string out = extractMarkdown(text, *fixture.ws);
  if (refs.empty()) check(out == text, "no references: unchanged");
  check(out.size() >= text.size(), "expansion only adds");
  check(out.compare(0, refs.empty() ? text.size() : refs[0].pos, text, 0,
                    refs.empty() ? text.size() : refs[0].pos) == 0,
        "text before the first reference kept");
  if (text.find(kSecret) == std::string::npos) {
    check(out.find(kSecret) == std::string::npos, "nothing from outside the workspace");
  }
  return 0;
}
