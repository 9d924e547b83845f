/*
 * Tests the session journal, a file of JSON lines: a session header first, then message, usage and
 * compaction lines. ParseSession and LoadSession rebuild the messages, prompt count, last prompt
 * token count and per-turn file changes, skipping and counting damaged lines. Only a newer format
 * fails the whole load. Journal::Create writes new files under SessionsDir with private
 * permissions. ListSessions and PruneSessions order and trim those files, and
 * BeforeChange/AfterChange checkpoint edited files into a content-named blob store. Reopen
 * continues a file whose last line was cut.
 */
#include "session/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/ollama.h"
#include "base/file.h"
#include "support/temp_dir.h"

namespace nimbrel::session {
namespace {

using Clock = std::chrono::system_clock;

const Clock::time_point kNoon = Clock::from_time_t(1781870400);  // 2026-06-19 12:00:00 UTC

// Serialises a message the way the backend would send it, so two messages can be compared by their
// exact bytes; a failing encode is recorded as a test failure.
std::string encoded(const backend::Message& m) {
  std::string out;
  EXPECT_TRUE(backend::AppendMessage(out, m));
  return out;
}

// An assistant message with empty text and one tool call whose arguments stay a raw string, so the
// test can check that their exact spelling survives a round trip.
backend::Message assistantCalling(std::string name, std::string args) {
  backend::Message m = backend::TextMessage(backend::RoleAssistant, "");
  m.ToolCalls.push_back(backend::ToolCall{std::move(name), std::move(args)});
  return m;
}

// An assistant message calling tools the server named (the OpenAI protocol's
// call ids).
backend::Message assistantCallingWithIDs(std::vector<std::string> ids) {
  // Every call gets the same name and arguments; only the ID differs, so only the IDs tell the
  // calls apart after reloading.
  backend::Message m = backend::TextMessage(backend::RoleAssistant, "");
  for (std::string& id : ids) {
    m.ToolCalls.push_back(backend::ToolCall{"read_file", R"({"path":"a"})", std::move(id)});
  }
  return m;
}

// A tool result carries the tool's output as its text and the tool's name in ToolName.
backend::Message toolResult(std::string tool, std::string text) {
  backend::Message m = backend::TextMessage(backend::RoleTool, std::move(text));
  m.ToolName = std::move(tool);
  return m;
}

// If stat fails the expectation records it and the zeroed struct yields 0. The 07777 mask drops
// the file-type bits, so a directory compares equal to a plain 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fixture lines: a version-1 header, a user message flagged as a prompt (counted in Prompts) and
// an assistant reply (not counted).
const char* kHead =
    R"({"type":"session","version":1,"started":"2026-06-19T12:00:00Z","model":"m","server":"s","root":"/w"})";
const char* kPrompt =
    R"({"type":"message","prompt":true,"message":{"role":"user","content":"hi"}})";
const char* kAnswer = R"({"type":"message","message":{"role":"assistant","content":"hello"}})";

// Each case checks how many messages survive, how many lines are skipped and how many prompts are
// counted. For example, "a value with more after it" puts " {}" after kAnswer on one line, so that
// whole line is damage and only the prompt remains (1, 1, 1). "compaction beyond the history" asks
// to condense messages 0 to 5 when only one exists, so the line is skipped and the prompt stays.
TEST(Journal, DamagedLinesAreSkippedAndCounted) {
  struct Case {
    const char* name;
    std::string text;
    size_t messages;
    size_t skipped;
    int64_t prompts;
  };
  // Each fixture ends with its newline so concatenation yields whole lines; the substr cuts below
  // imitate a write interrupted mid-line.
  const std::string h = std::string(kHead) + "\n";
  const std::string p = std::string(kPrompt) + "\n";
  const std::string a = std::string(kAnswer) + "\n";
  const Case kCases[] = {
      {"whole", h + p + a, 2, 0, 1},
      {"last line cut by a crash", h + p + a + p.substr(0, 30), 2, 1, 1},
      {"garbage in the middle", h + p + "\x01\xff garbage\n" + a, 2, 1, 1},
      {"cut last line and garbage", h + p + "{\"type\":\n" + a + a.substr(0, 20), 2, 2, 1},
      {"complete last line without its break", h + p + std::string(kAnswer), 2, 0, 1},
      {"blank lines are not damage", h + "\n  \n" + p + a, 2, 0, 1},
      {"a value with more after it", h + p + std::string(kAnswer) + " {}\n", 1, 1, 1},
      {"not an object", h + "[1,2]\n" + p, 1, 1, 1},
      {"unknown kind of line", h + "{\"type\":\"later\"}\n" + p, 1, 1, 1},
      {"message of the wrong shape",
       h +
           R"({"type":"message","message":{"role":1,"content":"x"}})"
           "\n" +
           p,
       1, 1, 1},
      {"tool calls not a list",
       h + R"({"type":"message","message":{"role":"assistant","content":"","tool_calls":{}}})"
           "\n",
       0, 1, 0},
      {"call ids that do not match the calls",
       h + R"({"type":"message","call_ids":["a","b"],"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{}}}]}})"
           "\n",
       0, 1, 0},
      {"call ids not strings",
       h + R"({"type":"message","call_ids":[1],"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{}}}]}})"
           "\n",
       0, 1, 0},
      {"compaction beyond the history",
       h + p +
           R"({"type":"compaction","from":0,"to":5,"summary":{"role":"user","content":"s"}})"
           "\n",
       1, 1, 1},
      {"header not first", p + h, 1, 1, 1},
      {"no header at all", p + a, 2, 0, 1},
      {"usage with a fraction",
       h + p +
           R"({"type":"usage","prompt_tokens":1.5})"
           "\n",
       1, 1, 1},
  };
  // Every case must still load: damage only raises Skipped, it never fails the whole parse.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Loaded> got = ParseSession(c.text, "s.jsonl");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Messages.size(), c.messages);
    EXPECT_EQ(got->Skipped, c.skipped);
    EXPECT_EQ(got->Prompts, c.prompts);
  }
}

// A header version above 1 refuses the whole file, and the message names the file and both format
// numbers.
TEST(Journal, NewerFormatIsRefused) {
  const std::string text =
      R"({"type":"session","version":2,"started":"x","model":"m","server":"s","root":"/w"})"
      "\n" +
      std::string(kPrompt) + "\n";
  Result<Loaded> got = ParseSession(text, "20260101-000000-abcdef.jsonl");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "session 20260101-000000-abcdef.jsonl was written by a newer version of nimbrel "
            "(format 2); this version reads format 1 and older");
}

// Writes messages through a real journal and reads them back, comparing the encoded bytes rather
// than fields.
TEST(Journal, MessagesReadBackSendTheSameBytes) {
  testing::TempDir dir;
  auto j = Journal::Create(dir.path(), Header{}, kNoon);
  ASSERT_TRUE(j) << j.error().Message();
  const std::vector<backend::Message> msgs = {
      backend::TextMessage(backend::RoleUser, "make <a> & \"b\"\n\tüñí \xf0\x9f\x98\x80"),
      // Numbers, key order and spacing of arguments as the model wrote them.
      assistantCalling("write_file", R"({ "path" : "a.txt", "n": 1.50, "z": 1e400, "a": [ ] })"),
      assistantCalling("list_dir", ""),
      toolResult("write_file", "wrote 3 bytes"),
      // The results carry these back: a resumed conversation must send them.
      assistantCallingWithIDs({"call_0", "chatcmpl-\"odd\" id ü"}),
      backend::TextMessage(backend::RoleAssistant, "done"),
  };
  // Only the first message is flagged as a prompt, so Prompts must read back as 1.
  for (size_t i = 0; i < msgs.size(); ++i) ASSERT_TRUE((*j)->Message(msgs[i], i == 0));
  // The 1234 prompt tokens recorded here come back as LastPromptTokens.
  ASSERT_TRUE((*j)->Usage(backend::Usage{1234, 56}));

  Result<Loaded> got = LoadSession((*j)->Path());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Messages.size(), msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    // Byte equality means argument text such as "1.50", "1e400", key order and spacing must be
    // stored exactly as written.
    EXPECT_EQ(encoded(got->Messages[i]), encoded(msgs[i]));
    ASSERT_EQ(got->Messages[i].ToolCalls.size(), msgs[i].ToolCalls.size());
    for (size_t k = 0; k < msgs[i].ToolCalls.size(); ++k) {
      // The call IDs are checked one by one as well, including one with quotes and a non-ASCII
      // character.
      EXPECT_EQ(got->Messages[i].ToolCalls[k].ID, msgs[i].ToolCalls[k].ID);
    }
  }
  EXPECT_EQ(got->Skipped, 0u);
  EXPECT_EQ(got->Prompts, 1);
  EXPECT_EQ(got->LastPromptTokens, 1234);
  // The header's Started field comes from the creation time handed to Create, written in UTC.
  EXPECT_EQ(got->Head.Started, "2026-06-19T12:00:00Z");
}

TEST(Journal, CompactionReplacesTheCondensedPart) {
  const std::string text =
      std::string(kHead) + "\n" + kPrompt + "\n" + kAnswer + "\n" + kPrompt + "\n" +
      R"({"type":"usage","prompt_tokens":900,"completion_tokens":3})"
      "\n" +
      R"({"type":"compaction","from":0,"to":2,"summary":{"role":"user","content":"S"}})"
      "\n" +
      kAnswer + "\n";
  // Trace: the history is [hi, hello, hi]; compaction 0 to 2 replaces the first two with the
  // summary, giving [S, hi]; the final answer makes [S, hi, hello]. Both prompt lines still count,
  // so Prompts is 2.
  Result<Loaded> got = ParseSession(text, "s");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Messages.size(), 3u);
  EXPECT_EQ(got->Messages[0].Content, "S");
  EXPECT_EQ(got->Messages[1].Content, "hi");
  EXPECT_EQ(got->Messages[2].Content, "hello");
  EXPECT_EQ(got->LastPromptTokens, 0);  // measured again after every compaction
  EXPECT_EQ(got->Prompts, 2);
}

// The sessions folder is 0700, each journal 0600, and a .gitignore of "*" keeps the whole folder
// out of version control.
TEST(Journal, FolderAndFilesArePrivateAndIgnored) {
  testing::TempDir dir;
  auto j = Journal::Create(dir.path(), Header{}, kNoon);
  ASSERT_TRUE(j);
  const std::string sessions = SessionsDir(dir.path());
  EXPECT_EQ(modeOf(sessions), 0700u);
  EXPECT_EQ(modeOf((*j)->Path()), 0600u);
  EXPECT_EQ(dir.Read(".nimbrel/sessions/.gitignore"), "*\n");
  // The file name relative to the sessions folder: a 15-character timestamp, a dash, 6 hex
  // characters and ".jsonl", 28 characters in all.
  const std::string name = (*j)->Path().substr(sessions.size() + 1);
  // <YYYYMMDD-HHMMSS>-<6 hex>.jsonl
  ASSERT_EQ(name.size(), 15u + 1 + 6 + 6) << name;
  // The timestamp comes from kNoon; only the hex part differs between files created in the same
  // second.
  EXPECT_EQ(name.substr(0, 16), "20260619-120000-");
  EXPECT_TRUE(name.ends_with(".jsonl"));
}

// Two journals created in the same second must get different files, and interleaved writes must
// not land in each other's file: each reads back 5 prompts and nothing skipped.
TEST(Journal, TwoWritersInOneSecondKeepSeparateFiles) {
  testing::TempDir dir;
  auto a = Journal::Create(dir.path(), Header{}, kNoon);
  auto b = Journal::Create(dir.path(), Header{}, kNoon);
  ASSERT_TRUE(a && b);
  ASSERT_NE((*a)->Path(), (*b)->Path());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*a)->Message(backend::TextMessage(backend::RoleUser, "a"), true));
    ASSERT_TRUE((*b)->Message(backend::TextMessage(backend::RoleUser, "b"), true));
  }
  for (const auto* j : {&*a, &*b}) {
    Result<Loaded> got = LoadSession((*j)->Path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Prompts, 5);
    EXPECT_EQ(got->Skipped, 0u);
  }
}

// Five journals one second apart, each with a sibling "<name>.files" folder holding a blob.
TEST(Journal, ListingIsNewestFirstAndPruningKeepsTheNewest) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    auto j = Journal::Create(dir.path(), Header{}, kNoon + std::chrono::seconds(i));
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->Message(backend::TextMessage(backend::RoleUser, std::to_string(i)), true));
    // The first 22 characters of the file name drop ".jsonl", giving the name the journal's blob
    // folder is built from.
    dir.Write(".nimbrel/sessions/" + (*j)->Path().substr(SessionsDir(dir.path()).size() + 1, 22) +
                  ".files/blob",
              "x");
    paths.push_back((*j)->Path());
  }
  std::vector<Summary> listed = ListSessions(dir.path());
  ASSERT_EQ(listed.size(), 5u);
  // Newest first: the journal created last (i = 4) leads.
  EXPECT_EQ(listed[0].Info.FirstPrompt, "4");
  EXPECT_EQ(listed[4].Info.FirstPrompt, "0");

  // Keeping the 2 newest must also remove the pruned journals' blob folders, which the count of 5
  // entries below shows.
  PruneSessions(dir.path(), 2);
  listed = ListSessions(dir.path());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Path, paths[4]);
  EXPECT_EQ(listed[1].Path, paths[3]);
  Result<std::vector<DirEntry>> left = ListDir(SessionsDir(dir.path()));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 5u);  // .gitignore, two journals, their two folders
}

// BeforeChange records a file's state before an edit and AfterChange its state after, grouped
// under the current turn.
TEST(Journal, CheckpointsKeepTheFirstStateOfATurnAndStoreContentOnce) {
  testing::TempDir dir;
  auto j = Journal::Create(dir.path(), Header{}, kNoon);
  ASSERT_TRUE(j);
  const std::string a = dir.Write("a.txt", "old");
  const std::string b = dir / "b.txt";
  ASSERT_TRUE((*j)->Message(backend::TextMessage(backend::RoleUser, "1"), true));
  // The first prompt opened turn 1, so these changes belong to it.
  ASSERT_TRUE((*j)->BeforeChange(a, "a.txt"));
  dir.Write("a.txt", "mid");
  ASSERT_TRUE((*j)->AfterChange(a, "a.txt"));
  // A second BeforeChange in the same turn keeps "old" as the recorded first state; only the After
  // state moves on to "new".
  ASSERT_TRUE((*j)->BeforeChange(a, "a.txt"));  // the same turn: the first state stays
  dir.Write("a.txt", "new");
  ASSERT_TRUE((*j)->AfterChange(a, "a.txt"));
  // b.txt does not exist yet, so its Before state reads back with Exists false.
  ASSERT_TRUE((*j)->BeforeChange(b, "b.txt"));
  dir.Write("b.txt", "old");  // the same bytes as a.txt had: stored once
  ASSERT_TRUE((*j)->AfterChange(b, "b.txt"));
  // This run_bash result is what places turn 1 in CommandTurns.
  ASSERT_TRUE((*j)->Message(toolResult("run_bash", "ok"), false));

  Result<Loaded> got = LoadSession((*j)->Path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Changes.size(), 1u);
  const TurnChanges& t = got->Changes[0];
  EXPECT_EQ(t.Turn, 1);
  ASSERT_EQ(t.Files.size(), 2u);
  EXPECT_EQ(t.Files[0].Path, "a.txt");
  EXPECT_TRUE(t.Files[0].Before.Exists);
  EXPECT_EQ((*j)->Blobs().Get(t.Files[0].Before.Blob).value_or("?"), "old");
  EXPECT_EQ(t.Files[0].After.Blob, BlobStore::NameOf("new"));
  EXPECT_FALSE(t.Files[1].Before.Exists);
  EXPECT_EQ(t.Files[1].After.Blob, BlobStore::NameOf("old"));
  EXPECT_EQ(got->CommandTurns, std::vector<int64_t>{1});
  // The blob folder is the journal path with ".jsonl" (6 characters) swapped for ".files".
  Result<std::vector<DirEntry>> blobs =
      ListDir((*j)->Path().substr(0, (*j)->Path().size() - 6) + ".files");
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->size(), 1u);
}

TEST(Journal, AppendingAfterACutLineStartsAFreshLine) {
  testing::TempDir dir;
  auto j = Journal::Create(dir.path(), Header{}, kNoon);
  ASSERT_TRUE(j);
  ASSERT_TRUE((*j)->Message(backend::TextMessage(backend::RoleUser, "one"), true));
  const std::string path = (*j)->Path();
  // Closes the journal before the file is rewritten behind its back.
  j->reset();
  // A crash in the middle of a line.
  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text);
  // Appends a cut-off line to imitate a crash in the middle of a write.
  ASSERT_TRUE(WriteFileAtomic(path, *text + R"({"type":"message","mess)", 0600));

  Result<Loaded> first = LoadSession(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Skipped, 1u);
  // Reopen continues the file from the loaded state. The next message must start a fresh line:
  // joined onto the fragment, both would be lost. So Skipped stays 1, "two" is the second message
  // and Prompts reaches 2.
  auto again = Journal::Reopen(path, *first);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Message(backend::TextMessage(backend::RoleUser, "two"), true));
  Result<Loaded> second = LoadSession(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Skipped, 1u);
  ASSERT_EQ(second->Messages.size(), 2u);
  EXPECT_EQ(second->Messages[1].Content, "two");
  EXPECT_EQ(second->Prompts, 2);
}

}  // namespace
}  // namespace nimbrel::session
