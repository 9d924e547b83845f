/*
 * Tests the workspace file tools (read_file, list_dir, write_file, edit_file) through the same
 * entry points a caller uses: `run` executes a tool and `preview` asks a previewing tool for its
 * diff, both yielding an `Outcome` of text and error. The fixture builds a fresh temporary
 * workspace for each test, with one instance of each tool bound to it. Tests that need a different
 * process state, such as a non-root user, a file-size limit or an ignored signal, do that work
 * inside `InChild`. The test process itself is therefore never changed.
 */
#include "tools/file_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"
#include "support/unprivileged.h"
#include "tools/binary.h"
#include "tools/diff.h"

namespace nimbrel::tools {
namespace {

namespace fs = std::filesystem;
using nimbrel::testing::ChildResult;
using nimbrel::testing::DropRoot;
using nimbrel::testing::InChild;
using nimbrel::testing::Outcome;
using nimbrel::testing::RunTool;
using nimbrel::testing::TempDir;

Outcome run(Tool& tool, const std::string& args) { return RunTool(tool, args); }

// Folds a `Result` into the same `Outcome` shape `run` gives: text with an empty error on success,
// or empty text with the error message. This lets the tests compare preview and execute results
// field by field.
Outcome preview(Previewer& tool, const std::string& args) {
  Result<std::string> out = tool.Preview(Context::Background(), args);
  return out ? Outcome{*out, ""} : Outcome{"", out.error().Message()};
}

// Compact serialization of an ordered JSON value, so argument members reach the tool in the order
// written.
std::string args(const json::Ordered& v) { return json::Compact(v); }
// Arguments with a large content that needs no escaping, built directly:
// encoding megabytes through the JSON library is slow in debug builds.
std::string bigArgs(const std::string& path, const std::string& content) {
  // The path and content are spliced in raw, so callers must pass strings that need no JSON
  // escaping: no quotes, backslashes or control characters.
  return R"({"path":")" + path + R"(","content":")" + content + R"("})";
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare directly with values like 0644. If `stat` fails, a test failure is
// recorded and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so comparisons do not depend on directory iteration order. The tests use it to check that
// no temporary files are left next to a written file.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `umask` returns the previous mask, which the destructor restores. The mask is process-wide, so
// it shapes the modes of everything created while the object lives.
class scopedUmask {
 public:
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileToolsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& content) {
    return tmp_.Write(rel, content);
  }
  // Whole-file reads in one go: the tests handle files of several MiB.
  std::string read(const std::string& rel) { return nimbrel::ReadFile(abs(rel)).value_or(""); }
  // Plain concatenation with no normalization; the expected error messages are built from this
  // same absolute form.
  std::string abs(const std::string& rel) { return root_ + "/" + rel; }

  // Members initialize in declaration order, and this order is required: the temporary directory
  // must exist before its real path is taken, and the workspace must exist before the tools that
  // share it. Using the resolved real path makes the expected absolute paths match what the tools
  // report when the temporary directory sits behind a symlink.
  TempDir tmp_;
  std::string root_ = RealPath(tmp_.path());
  std::shared_ptr<Workspace> ws_ = *Workspace::New(root_);
  ReadFile readFile_{ws_};
  ListDir listDir_{ws_};
  WriteFile writeFile_{ws_};
  EditFile editFile_{ws_};
};

// Fixes the names, read-only flags, descriptions and JSON schemas of each tool. A change to any of
// them changes what a model is offered, so it should show up here.
TEST_F(FileToolsTest, ContractsAsOfferedToTheModel) {
  ReadFile readFile(ws_);
  ListDir listDir(ws_);
  WriteFile writeFile(ws_);
  EditFile editFile(ws_);
  // Builds the schema of one string-typed property with its description.
  const auto prop = [](const char* desc) {
    return json::Ordered{{"type", "string"}, {"description", desc}};
  };
  struct Case {
    Tool* tool;
    std::string name;
    bool readOnly;
    std::string description;
    json::Ordered schema;
  };
  const Case kCases[] = {
      {&readFile,
       "read_file",
       true,
       "Read the contents of a UTF-8 text file in the workspace and return them.",
       {{"type", "object"},
        {"properties", {{"path", prop("Workspace-relative path to the file")}}},
        {"required", {"path"}}}},
      {&listDir,
       "list_dir",
       true,
       "List the entries (files and subdirectories) of a directory in the workspace.",
       {{"type", "object"},
        {"properties",
         {{"path", prop("Workspace-relative directory path; use \".\" for the root")}}},
        {"required", {"path"}}}},
      {&writeFile,
       "write_file",
       false,
       "Create or overwrite a text file in the workspace with the given contents.",
       {{"type", "object"},
        {"properties",
         {{"path", prop("Workspace-relative path to write")},
          {"content", prop("Full contents to write to the file")}}},
        {"required", {"path", "content"}}}},
      {&editFile,
       "edit_file",
       false,
       "Replace an exact substring in a workspace file. old_string must appear exactly once; "
       "everything else is left unchanged. Prefer this over write_file for targeted edits to "
       "existing files. Include enough surrounding context to make old_string unique.",
       {{"type", "object"},
        {"properties",
         {{"path", prop("Workspace-relative path to edit")},
          {"old_string", prop("Exact text to replace; must be unique in the file")},
          {"new_string", prop("Replacement text")}}},
        {"required", {"path", "old_string", "new_string"}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tool->Name(), c.name);
    EXPECT_EQ(c.tool->ReadOnly(), c.readOnly);
    EXPECT_EQ(c.tool->Description(), c.description);
    // Ordered comparison: member order as written counts too.
    EXPECT_EQ(json::Ordered::parse(c.tool->Schema()), c.schema);
    // Exactly the tools that are not read-only can preview; none of the four is an `Aliaser`.
    EXPECT_EQ(dynamic_cast<Previewer*>(c.tool) != nullptr, !c.readOnly);
    EXPECT_EQ(dynamic_cast<Aliaser*>(c.tool), nullptr);
  }
  // The cast goes through `Tool*` first, so the check starts from the base interface, as a caller
  // holding a tool would. read_file is marked quiet; list_dir does not implement `QuietResult` at
  // all.
  auto* quiet = dynamic_cast<QuietResult*>(static_cast<Tool*>(&readFile));
  ASSERT_NE(quiet, nullptr);
  EXPECT_TRUE(quiet->IsQuiet());
  EXPECT_EQ(dynamic_cast<QuietResult*>(static_cast<Tool*>(&listDir)), nullptr);
}

// Covers parse failures, type mismatches, missing required fields and paths outside the workspace.
// A missing path is reported as "path is required" whether the key is absent, null, or the whole
// document is null.
TEST_F(FileToolsTest, ArgumentErrors) {
  write("f.txt", "x");
  struct Case {
    std::string name;
    Tool* tool;
    std::string args, err;
  };
  const Case kCases[] = {
      {"not json", &readFile_, "{", "bad arguments: "},
      {"empty input", &writeFile_, "", "bad arguments: unexpected end of JSON input"},
      {"not an object", &listDir_, "[1]",
       "bad arguments: cannot unmarshal array into arguments of type object"},
      {"wrong type", &readFile_, R"({"path":7})",
       "bad arguments: cannot unmarshal number into field \"path\" of type string"},
      {"wrong type later", &editFile_, R"({"path":"f.txt","old_string":"x","new_string":[]})",
       "bad arguments: cannot unmarshal array into field \"new_string\" of type string"},
      {"null document", &readFile_, "null", "path is required"},
      {"missing path", &readFile_, R"({"other":1})", "path is required"},
      {"null path", &writeFile_, R"({"path":null,"content":"x"})", "path is required"},
      {"edit without path", &editFile_, R"({"old_string":"x"})", "path is required"},
      {"edit without old_string", &editFile_, R"({"path":"f.txt","new_string":"y"})",
       "old_string is required"},
      {"escape", &writeFile_, R"({"path":"../x","content":""})",
       "path escapes workspace: \"../x\""},
      {"absolute", &readFile_, R"({"path":"/etc/passwd"})",
       "path escapes workspace: \"/etc/passwd\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run(*c.tool, c.args);
    EXPECT_EQ(out.text, "");
    // Only the case whose expected text is exactly the bare prefix gets a prefix check. There the
    // detail after "bad arguments: " comes from the parser and is not pinned; every other case
    // must match in full.
    if (c.err == "bad arguments: ") {
      EXPECT_TRUE(out.err.starts_with(c.err)) << out.err;
    } else {
      EXPECT_EQ(out.err, c.err);
    }
    // Previews refuse the same arguments the same way.
    if (auto* p = dynamic_cast<Previewer*>(c.tool)) {
      // Compared on the expected text's length only, so a preview error may carry extra text after
      // it. Read-only tools are skipped because they have no preview.
      EXPECT_EQ(preview(*p, c.args).err.substr(0, c.err.size()), c.err);
    }
  }
  // Keys the record lacks are ignored.
  EXPECT_EQ(run(readFile_, R"({"path":"f.txt","limit":5,"extra":{"a":[]}})").text, "x");
}

TEST_F(FileToolsTest, ReadFileLimitsAndContent) {
  // One NUL byte past the read limit; its full length is the over-limit case and `substr(1)` is
  // exactly the limit.
  const std::string zeros(kReadLimit + 1, '\0');
  struct Case {
    std::string name, content, want;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"text", "hello\n", "hello\n"},
      {"exactly the limit", std::string(kReadLimit, 'a'), std::string(kReadLimit, 'a')},
      {"one byte over", std::string(kReadLimit + 1, 'a'),
       std::string(kReadLimit, 'a') + "\n... [truncated]"},
      // The size test comes before the binary test.
      {"binary at the limit", zeros.substr(1), "binary file"},
      {"binary over the limit", zeros, zeros.substr(1) + "\n... [truncated]"},
      {"one third zero bytes", std::string("ab\0", 3), "binary file"},
      {"29% zero bytes", std::string(29, '\0') + std::string(71, 'x'),
       std::string(29, '\0') + std::string(71, 'x')},
      // Sent to the model as valid UTF-8: a character cut by the limit and
      // bytes of other encodings become U+FFFD.
      {"cut inside a character", std::string(kReadLimit - 1, 'a') + "\xc3\xa9",
       std::string(kReadLimit - 1, 'a') + "\xef\xbf\xbd\n... [truncated]"},
      {"latin-1", "caf\xe9\n", "caf\xef\xbf\xbd\n"},
      {"utf-8", "caf\xc3\xa9 \xe2\x9c\x93\n", "caf\xc3\xa9 \xe2\x9c\x93\n"},
  };
  // Each case overwrites the same file "f", so cases do not depend on one another.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write("f", c.content);
    const Outcome out = run(readFile_, R"({"path":"f"})");
    EXPECT_EQ(out.err, "");
    // `EXPECT_TRUE` with a byte count instead of `EXPECT_EQ`, so a failure does not print contents
    // that can be as long as the read limit.
    EXPECT_TRUE(out.text == c.want) << "got " << out.text.size() << " bytes";
  }
}

// Error messages name the operation and the absolute path. A directory opens but fails on read,
// and a symlink leaving the workspace is refused with both its path and its target.
TEST_F(FileToolsTest, ReadFileErrors) {
  fs::create_directories(abs("dir"));
  EXPECT_EQ(run(readFile_, R"({"path":"missing.txt"})").err,
            "open " + abs("missing.txt") + ": no such file or directory");
  EXPECT_EQ(run(readFile_, R"({"path":"dir"})").err, "read " + abs("dir") + ": is a directory");
  ASSERT_EQ(::symlink("/etc/passwd", abs("pw").c_str()), 0);
  EXPECT_EQ(run(readFile_, R"({"path":"pw"})").err,
            "symlink \"" + abs("pw") + "\" -> \"/etc/passwd\" escapes workspace");
}

// The zero-byte share is taken in per mille and rounded to the nearest whole value, and 300 or
// more counts as binary. Worked example: 599/2000 is 299.5, which rounds to 300, so it is binary;
// 5989/20000 is 299.45, which rounds to 299, so it is not. An empty input is never binary.
TEST_F(FileToolsTest, IsBinaryThreshold) {
  struct Case {
    size_t zeros, total;
    bool want;
  };
  const Case kCases[] = {
      {0, 0, false},        {0, 10, false},   {3, 10, true},
      {1, 3, true},         {2, 7, false},  // 285.7 per mille
      {599, 2000, true},                    // 299.5 rounds up
      {5989, 20000, false},                 // 299.45 rounds down
      {29, 100, false},     {100, 100, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.zeros) + "/" + std::to_string(c.total));
    // Every other byte is 0x01, so only the leading `zeros` bytes count as zero bytes.
    std::string bytes(c.total, '\x01');
    std::fill_n(bytes.begin(), c.zeros, '\0');
    EXPECT_EQ(isBinary(bytes), c.want);
  }
}

TEST_F(FileToolsTest, ListDir) {
  // Writing "a/x" and "sub/deeper/y" also creates the directories "a" and "sub"; the name with
  // byte 0xff is not valid UTF-8.
  for (const char* f : {"ab", "a.txt", "B", ".hidden", "a/x", "sub/deeper/y", "\xff-latin1"}) {
    write(f, "");
  }
  ASSERT_EQ(::symlink("sub", abs("ldir").c_str()), 0);
  ASSERT_EQ(::symlink("/", abs("lroot").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", abs("dangling").c_str()), 0);
  fs::create_directories(abs("empty"));
  // Byte order after the "/" is added: "a.txt" < "a/" < "ab", upper case
  // first; links by their bare names; hidden entries like any other.
  const std::string sorted =
      ".hidden\nB\na.txt\na/\nab\ndangling\nempty/\nldir\nlroot\nsub/\n"
      "\xef\xbf\xbd-latin1";
  // Entries are joined by newlines with no trailing one; directories get a trailing "/", and the
  // name that is not UTF-8 is shown with U+FFFD.
  EXPECT_EQ(run(listDir_, R"({"path":"."})").text, sorted);
  EXPECT_EQ(run(listDir_, R"({"path":""})").text, sorted);
  // list_dir treats an absent path like "." even though its schema lists path as required.
  EXPECT_EQ(run(listDir_, R"({})").text, sorted);
  EXPECT_EQ(run(listDir_, R"({"path":"sub"})").text, "deeper/");
  // A link to a directory inside the workspace is followed for listing, yet in the parent listing
  // it appears without a "/".
  EXPECT_EQ(run(listDir_, R"({"path":"ldir"})").text, "deeper/");
  EXPECT_EQ(run(listDir_, R"({"path":"empty"})").text, "(empty directory)");
  EXPECT_EQ(run(listDir_, R"({"path":"ab"})").err, "open " + abs("ab") + ": not a directory");
  EXPECT_EQ(run(listDir_, R"({"path":"none"})").err,
            "open " + abs("none") + ": no such file or directory");
  EXPECT_EQ(run(listDir_, R"({"path":"lroot"})").err,
            "symlink \"" + abs("lroot") + "\" -> \"/\" escapes workspace");
}

// Missing parent directories are created. With umask 022, new directories come out 0755 and the
// new file 0644.
TEST_F(FileToolsTest, WriteFileCreatesDirectoriesAndReports) {
  const scopedUmask mask(022);
  const Outcome out = run(writeFile_, R"({"path":"a/b/c.txt","content":"hello"})");
  EXPECT_EQ(out.err, "");
  // The report gives the content length in bytes and the workspace-relative path.
  EXPECT_EQ(out.text, "wrote 5 bytes to a/b/c.txt");
  EXPECT_EQ(read("a/b/c.txt"), "hello");
  EXPECT_EQ(modeOf(abs("a")), 0755u);
  EXPECT_EQ(modeOf(abs("a/b")), 0755u);
  EXPECT_EQ(modeOf(abs("a/b/c.txt")), 0644u);
  EXPECT_EQ(entries(abs("a/b")), std::vector<std::string>{"c.txt"});  // no temporary left
  // Through a link inside the workspace the target is written, named as such.
  ASSERT_EQ(::symlink("a/b", abs("lb").c_str()), 0);
  // The report names the resolved target "a/b/c.txt", not "lb/c.txt", and the link itself is left
  // in place rather than being replaced by a file.
  EXPECT_EQ(run(writeFile_, R"({"path":"lb/c.txt","content":""})").text,
            "wrote 0 bytes to a/b/c.txt");
  EXPECT_EQ(read("a/b/c.txt"), "");
  EXPECT_TRUE(fs::is_symlink(abs("lb")));
}

TEST_F(FileToolsTest, WriteFileModes) {
  {
    const scopedUmask mask(027);
    EXPECT_EQ(run(writeFile_, R"({"path":"new.txt","content":"x"})").err, "");
    // A new file gets 0666 minus the umask: with 027 that is 0640.
    EXPECT_EQ(modeOf(abs("new.txt")), 0640u);
  }
  write("private.txt", "old");
  ASSERT_EQ(::chmod(abs("private.txt").c_str(), 0600), 0);
  write("script.sh", "old");
  ASSERT_EQ(::chmod(abs("script.sh").c_str(), 0755), 0);
  // Overwriting with write_file and edit_file both keep an existing file's own mode, here 0600 and
  // 0755, rather than applying the umask.
  EXPECT_EQ(run(writeFile_, R"({"path":"private.txt","content":"new"})").err, "");
  EXPECT_EQ(run(editFile_, R"({"path":"script.sh","old_string":"old","new_string":"new"})").err,
            "");
  EXPECT_EQ(read("private.txt"), "new");
  EXPECT_EQ(read("script.sh"), "new");
  EXPECT_EQ(modeOf(abs("private.txt")), 0600u);
  EXPECT_EQ(modeOf(abs("script.sh")), 0755u);
  // A directory is not replaced by a file.
  fs::create_directories(abs("dir"));
  EXPECT_EQ(run(writeFile_, R"({"path":"dir","content":"x"})").err,
            "open " + abs("dir") + ": is a directory");
  EXPECT_TRUE(fs::is_directory(abs("dir")));
}

TEST_F(FileToolsTest, WriteFileLimit) {
  const std::string atLimit(kWriteLimit, 'x');
  Outcome out = run(writeFile_, bigArgs("big/ok.txt", atLimit));
  EXPECT_EQ(out.err, "");
  // kWriteLimit is 4194304 bytes, and content of exactly that length is accepted.
  EXPECT_EQ(out.text, "wrote 4194304 bytes to big/ok.txt");
  EXPECT_EQ(fs::file_size(abs("big/ok.txt")), kWriteLimit);
  // One byte more fails before anything is resolved or created.
  out = run(writeFile_, bigArgs("over/no.txt", atLimit + "x"));
  EXPECT_EQ(out.err, "write content (4194305 bytes) exceeds limit of 4194304 bytes");
  EXPECT_FALSE(fs::exists(abs("over")));
  // The size check even precedes the workspace check: an escaping path with oversized content
  // reports the size, not the escape.
  out = run(writeFile_, bigArgs("../escape", atLimit + "x"));
  EXPECT_EQ(out.err, "write content (4194305 bytes) exceeds limit of 4194304 bytes");
}

TEST_F(FileToolsTest, WriteFileRefusesAReadOnlyFile) {
  if (::geteuid() == 0) {
    // Root may write any file; check the refusal as an ordinary user.
    write("ro.txt", "keep");
    ASSERT_EQ(::chmod(abs("ro.txt").c_str(), 0444), 0);
    // The workspace root is made traversable so the dropped user can reach the file. The write
    // runs in a child process, whose returned error text becomes `res.report`.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const ChildResult res = InChild(
        DropRoot, [&] { return run(writeFile_, R"({"path":"ro.txt","content":"new"})").err; });
    ASSERT_TRUE(res.ran);
    EXPECT_EQ(res.report, "open " + abs("ro.txt") + ": permission denied");
  } else {
    write("ro.txt", "keep");
    ASSERT_EQ(::chmod(abs("ro.txt").c_str(), 0444), 0);
    EXPECT_EQ(run(writeFile_, R"({"path":"ro.txt","content":"new"})").err,
              "open " + abs("ro.txt") + ": permission denied");
  }
  // In both branches the refused write leaves the content untouched.
  EXPECT_EQ(read("ro.txt"), "keep");
}

TEST_F(FileToolsTest, WriteFilePreview) {
  write("old.txt", "a\nb\nc\n");
  EXPECT_EQ(preview(writeFile_, R"({"path":"new.txt","content":"a\nb\n"})").text,
            "--- new.txt\n+ a\n+ b\n");
  // Identical content still gets a header, an ellipsis for the hidden equal lines, and "(no
  // changes)".
  EXPECT_EQ(preview(writeFile_, R"({"path":"old.txt","content":"a\nb\nc\n"})").text,
            "--- old.txt\n  ...\n  (no changes)\n");
  EXPECT_EQ(preview(writeFile_, R"({"path":"old.txt","content":"a\nx\nc\n"})").text,
            "--- old.txt\n  a\n- b\n+ x\n  c\n");
  // The preview writes nothing and does not apply the write limit; content
  // too large to diff is described by its size.
  const Outcome big = preview(writeFile_, bigArgs("big.txt", std::string(kWriteLimit + 1, 'x')));
  EXPECT_EQ(big.err, "");
  EXPECT_EQ(big.text, fmt::format("--- big.txt\n  (large file: 0 -> 1 lines, 0 -> {} bytes, diff "
                                  "suppressed)",
                                  kWriteLimit + 1));
  // An old file too large to diff is measured whole, not read into memory.
  std::string lines;
  // The loop stops once the text passes kDiffByteLimit. Thirteen bytes without a final line break
  // are then appended, so the old file has one more line than its newline count and a size of
  // `lines.size() + 13`; the new content "small\n" is 1 line and 6 bytes.
  for (size_t i = 0; lines.size() <= kDiffByteLimit; ++i) lines += fmt::format("line {}\n", i);
  write("huge.txt", lines + "no line break");
  const size_t count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
  EXPECT_EQ(
      preview(writeFile_, R"({"path":"huge.txt","content":"small\n"})").text,
      fmt::format("--- huge.txt\n  (large file: {} -> 1 lines, {} -> 6 bytes, diff suppressed)",
                  count, lines.size() + 13));
  // Previews of new files must not create them.
  EXPECT_FALSE(fs::exists(abs("new.txt")));
  EXPECT_FALSE(fs::exists(abs("big.txt")));
}

TEST_F(FileToolsTest, EditFile) {
  struct Case {
    std::string name, content, oldString, newString;
    std::string wantContent, wantErr;
  };
  // Matches are found without overlap, so "aa" occurs once in "aaa" and the first position is
  // replaced, giving "Xa". The limit cases start from exactly kWriteLimit bytes: replacing "b"
  // with "cc" grows the file by one byte past the limit and is refused, while "c" keeps it at the
  // limit and is allowed.
  const Case kCases[] = {
      {"replace once", "hello world\n", "world", "there", "hello there\n", ""},
      {"matches do not overlap", "aaa", "aa", "X", "Xa", ""},
      {"delete", "keep drop keep", " drop", "", "keep keep", ""},
      {"exact bytes only", "Line\r\n", "Line\n", "x", "Line\r\n", "old_string not found in f.txt"},
      {"not found", "abc", "abd", "x", "abc", "old_string not found in f.txt"},
      {"not unique", "x = 1\nx = 1\n", "x = 1", "x = 2", "x = 1\nx = 1\n",
       "old_string is not unique in f.txt; add more surrounding context"},
      {"at the limit", std::string(kWriteLimit - 1, 'a') + "b", "b", "cc",
       std::string(kWriteLimit - 1, 'a') + "cc",
       "edited file (4194305 bytes) would exceed limit of 4194304 bytes"},
      {"up to the limit", std::string(kWriteLimit - 1, 'a') + "b", "b", "c",
       std::string(kWriteLimit - 1, 'a') + "c", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write("f.txt", c.content);
    const Outcome out =
        run(editFile_,
            args({{"path", "f.txt"}, {"old_string", c.oldString}, {"new_string", c.newString}}));
    EXPECT_EQ(out.err, c.wantErr);
    // A successful edit reports only "edited f.txt"; every failure returns empty text.
    EXPECT_EQ(out.text, c.wantErr.empty() ? "edited f.txt" : "");
    const std::string got = read("f.txt");
    // On any error the file must still hold its original content.
    EXPECT_TRUE(got == (c.wantErr.empty() ? c.wantContent : c.content)) << got.size() << " bytes";
  }
  EXPECT_EQ(run(editFile_, R"({"path":"missing","old_string":"a","new_string":"b"})").err,
            "open " + abs("missing") + ": no such file or directory");
  // Only "f.txt" remains: neither the failed edits nor the edit of a missing file left files
  // behind.
  EXPECT_EQ(entries(root_), std::vector<std::string>{"f.txt"});  // no temporaries left
}

TEST_F(FileToolsTest, EditFilePreviewAndLateChange) {
  write("f.txt", "one\ntwo\nthree\n");
  const std::string edit = R"({"path":"f.txt","old_string":"two","new_string":"2"})";
  // The preview shows the diff but leaves the file as it was.
  EXPECT_EQ(preview(editFile_, edit).text, "--- f.txt\n  one\n- two\n+ 2\n  three\n");
  EXPECT_EQ(read("f.txt"), "one\ntwo\nthree\n");
  // The file changes between preview and approval: Execute reads it again.
  write("f.txt", "zero\none\ntwo\nthree\n");
  EXPECT_EQ(run(editFile_, edit).text, "edited f.txt");
  EXPECT_EQ(read("f.txt"), "zero\none\n2\nthree\n");
  write("f.txt", "two two");
  // Previewing rejects a non-unique old_string with the same message as execution.
  EXPECT_EQ(preview(editFile_, edit).err,
            "old_string is not unique in f.txt; add more surrounding context");
}

// A write that cannot finish (here: the file-size limit, as with a full disk)
// returns the error and leaves the old content as it was. The child ignores
// SIGXFSZ so the write fails with EFBIG instead of ending the process.
TEST_F(FileToolsTest, FailedWriteKeepsTheOldContent) {
  // The old file, 3004 bytes, fits under the 4096-byte limit set in the child, while the
  // 10000-byte new content and the edit result do not.
  const std::string old = std::string(3000, 'o') + "MARK";
  write("f.txt", old);
  // Runs in the child before the write: it ignores SIGXFSZ and sets both the soft and hard
  // RLIMIT_FSIZE to 4096 bytes, returning false if `setrlimit` fails.
  const auto limitSize = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  };
  const std::string big(10000, 'n');
  ChildResult res = InChild(limitSize, [&] {
    return run(writeFile_, args({{"path", "f.txt"}, {"content", big}})).err;
  });
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "write " + abs("f.txt") + ": file too large");
  EXPECT_TRUE(read("f.txt") == old);

  res = InChild(limitSize, [&] {
    // Replacing "MARK" with 10000 bytes gives a 13000-byte result, which also exceeds the child's
    // size limit.
    return run(editFile_, args({{"path", "f.txt"}, {"old_string", "MARK"}, {"new_string", big}}))
        .err;
  });
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "write " + abs("f.txt") + ": file too large");
  EXPECT_TRUE(read("f.txt") == old);
  // The failed writes left no temporary files in the workspace root.
  EXPECT_EQ(entries(root_), std::vector<std::string>{"f.txt"});
}

// In a directory that refuses new files, a writable file is rewritten in
// place; a failed in-place write puts the old content back.
TEST_F(FileToolsTest, ReadOnlyDirectoryWritesInPlace) {
  // The file is made writable by anyone and its directory read-only, with the root traversable.
  // The dropped user can then rewrite the file but cannot create new entries in "ro".
  write("ro/f.txt", "old content\n");
  ASSERT_EQ(::chmod(abs("ro/f.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(abs("ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const auto unprivileged = [] { return DropRoot(); };
  // Both writes run in one child, and their results are joined with "|" into a single report: the
  // text of the first and the error of the second.
  ChildResult res = InChild(unprivileged, [&] {
    return run(writeFile_, R"({"path":"ro/f.txt","content":"new\n"})").text + "|" +
           run(writeFile_, R"({"path":"ro/other.txt","content":"x"})").err;
  });
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report,
            "wrote 4 bytes to ro/f.txt|open " + abs("ro/other.txt") + ": permission denied");
  EXPECT_EQ(read("ro/f.txt"), "new\n");
  // Rewriting in place keeps the file's mode.
  EXPECT_EQ(modeOf(abs("ro/f.txt")), 0666u);

  const std::string old(3000, 'o');
  write("ro/f.txt", old);
  // The file-size limit is set before `DropRoot`; both must succeed for the child to go on.
  const auto unprivilegedAndLimited = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    return ::setrlimit(RLIMIT_FSIZE, &lim) == 0 && DropRoot();
  };
  res = InChild(unprivilegedAndLimited, [&] {
    return run(writeFile_, args({{"path", "ro/f.txt"}, {"content", std::string(10000, 'n')}})).err;
  });
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "write " + abs("ro/f.txt") + ": file too large");
  // The in-place write failed past 4096 bytes, and the file was put back to its 3000-byte old
  // content with no extra file left in "ro".
  EXPECT_TRUE(read("ro/f.txt") == old);
  EXPECT_EQ(entries(abs("ro")), std::vector<std::string>{"f.txt"});
}

}  // namespace
}  // namespace nimbrel::tools
