// Saved conversations seen through the agent: what a resumed conversation
// sends, and /undo of write_file and edit_file against a real workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "backend/ollama.h"
#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "tools/workspace.h"

namespace nimbrel::agent {
namespace {

using testing::CallEv;
using testing::DoneEv;
using testing::FakeApprover;
using testing::FakeBackend;
using testing::RecordingStore;
using testing::RecordingUI;
using testing::Reply;
using testing::TextReply;

// Returns the permission and special bits, or 0 when stat fails, so a missing file matches no real
// mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Builds one backend reply with each named call and its JSON arguments in order, followed by
// DoneEv(10, 2).
Reply calls(std::vector<std::pair<std::string, std::string>> cs) {
  Reply r;
  for (auto& [name, args] : cs) r.events.push_back(CallEv(name, args));
  r.events.push_back(DoneEv(10, 2));
  return r;
}

// Serializes each message through backend::AppendMessage, one per line, so two histories can be
// compared as single strings. A message that fails to encode fails the calling test.
std::string body(const std::vector<backend::Message>& msgs) {
  std::string out;
  for (const backend::Message& m : msgs) {
    EXPECT_TRUE(backend::AppendMessage(out, m));
    out += '\n';
  }
  return out;
}

class SessionsTest : public ::testing::Test {
 protected:
  // Both file tools share one Workspace on the temporary directory. They are registered before any
  // Agent exists, and make() only wires their Checkpoints.
  SessionsTest() {
    settings->Backend.Url = "http://127.0.0.1:1";
    settings->Backend.Model = "m1";
    settings->Backend.CtxSize = 4096;  // no window lookup at start-up
    auto ws = std::make_shared<tools::Workspace>(dir.path());
    write = std::make_shared<tools::WriteFile>(ws);
    edit = std::make_shared<tools::EditFile>(ws);
    registry->Register(write);
    registry->Register(edit);
  }

  // Points both tools' Checkpoints at the new agent, so a second make() in a test takes the first
  // agent's place in both tools. Sessions are kept for every agent built here. The wait on
  // AwaitStartup lets the test begin only after start-up has finished.
  std::unique_ptr<Agent> make(std::shared_ptr<FakeBackend> backend) {
    auto a = std::make_unique<Agent>(backend, registry, std::make_shared<FakeApprover>(), ui,
                                     settings, std::make_shared<RecordingStore>(),
                                     std::vector<std::string>{"rules"}, dir.path(),
                                     [](const std::string&) { return nullptr; });
    a->KeepSessions = true;
    write->Checkpoints = a.get();
    edit->Checkpoints = a.get();
    EXPECT_TRUE(a->AwaitStartup(Context::Background()));
    return a;
  }

  nimbrel::testing::TempDir dir;
  std::shared_ptr<tools::Registry> registry = std::make_shared<tools::Registry>();
  std::shared_ptr<tools::WriteFile> write;
  std::shared_ptr<tools::EditFile> edit;
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();
};

// The first agent runs two prompts, the first of them with a write_file call whose arguments
// include a number written 1.50. body() compares the histories byte for byte, so any change to
// that number on reload would show. The second agent lists the saved session with 2 prompts and
// its first prompt. Resume must bring back the history, the 777 tokens of the last reply and the
// same file path. The third prompt goes into that same file.
TEST_F(SessionsTest, ResumedConversationSendsTheSameMessages) {
  auto be = std::make_shared<FakeBackend>();
  be->replies.push_back(calls({{"write_file", R"({"path": "a.txt", "content": "x", "n": 1.50})"}}));
  be->replies.push_back(TextReply("written"));
  be->replies.push_back(TextReply("second answer", 777));
  std::string path;
  std::vector<backend::Message> before;
  {
    auto a = make(be);
    ASSERT_TRUE(a->Run(Context::Background(), "write a"));
    ASSERT_TRUE(a->Run(Context::Background(), "again"));
    path = a->SessionPath();
    // Taken while the first agent is alive. The block's end destroys that agent before the second
    // one is made.
    before = a->History();
  }
  // Another program's instructions have changed meanwhile: the current ones go.
  auto be2 = std::make_shared<FakeBackend>();
  be2->replies.push_back(TextReply("third"));
  auto a = make(be2);
  ASSERT_EQ(a->Sessions().size(), 1u);
  EXPECT_EQ(a->Sessions()[0].Prompts, 2);
  EXPECT_EQ(a->Sessions()[0].FirstPrompt, "write a");
  ASSERT_TRUE(a->Resume(path));
  EXPECT_EQ(body(a->History()), body(before));
  EXPECT_EQ(a->LastPromptTokens(), 777);
  EXPECT_EQ(a->SessionPath(), path);
  ASSERT_TRUE(a->Run(Context::Background(), "third prompt"));
  // The file goes on: all three prompts in one journal.
  Result<session::Loaded> loaded = session::LoadSession(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Prompts, 3);
  EXPECT_EQ(loaded->Skipped, 0u);
}

// Each turn's tool calls form one undo step, and PlanUndo offers the latest turn first. For turn
// 2, Files[0] is new/made.txt, which did not exist before and is to be removed. Files[1] is
// keep.txt, whose diff brings back "rewritten" in place of "REwritten".
TEST_F(SessionsTest, UndoPutsBackTwoTurnsOfChanges) {
  dir.Write("keep.txt", "original\n");
  ::chmod((dir / "keep.txt").c_str(), 0640);
  dir.Write("exec.sh", "#!/bin/sh\necho old\n");
  ::chmod((dir / "exec.sh").c_str(), 0755);
  auto be = std::make_shared<FakeBackend>();
  // Turn 1: rewrite keep.txt, edit exec.sh. Turn 2: create new/made.txt, edit keep.txt.
  be->replies.push_back(calls({{"write_file", R"({"path":"keep.txt","content":"rewritten\n"})"},
                               {"edit_file", R"({"path":"exec.sh","old_string":"old",)"
                                             R"("new_string":"new"})"}}));
  be->replies.push_back(TextReply("one"));
  be->replies.push_back(calls({{"write_file", R"({"path":"new/made.txt","content":"made"})"},
                               {"edit_file", R"({"path":"keep.txt","old_string":"re",)"
                                             R"("new_string":"RE"})"}}));
  be->replies.push_back(TextReply("two"));
  auto a = make(be);
  ASSERT_TRUE(a->Run(Context::Background(), "first"));
  ASSERT_TRUE(a->Run(Context::Background(), "second"));
  ASSERT_EQ(dir.Read("keep.txt"), "REwritten\n");
  ASSERT_EQ(dir.Read("new/made.txt"), "made");

  Result<api::UndoPlan> plan = a->PlanUndo();
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Turn, 2);
  ASSERT_EQ(plan->Files.size(), 2u);
  EXPECT_TRUE(plan->Files[0].Remove);
  // keep.txt still holds exactly what turn 2 left, so it does not count as changed by the user.
  EXPECT_FALSE(plan->Files[1].ChangedSince);
  EXPECT_NE(plan->Files[1].Diff.find("+ rewritten"), std::string::npos) << plan->Files[1].Diff;
  ASSERT_TRUE(a->Undo(*plan));
  EXPECT_FALSE(exists(dir / "new/made.txt"));
  EXPECT_EQ(dir.Read("keep.txt"), "rewritten\n");

  // Repeated, one turn further back; the user changed exec.sh meanwhile.
  dir.Write("exec.sh", "#!/bin/sh\necho mine\n");
  // exec.sh now differs from what turn 1's edit left, so only its entry has ChangedSince set. Its
  // Restore flag is cleared before Undo, which gives the summary "restored 1 file, kept 1 file".
  plan = a->PlanUndo();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Turn, 1);
  ASSERT_EQ(plan->Files.size(), 2u);
  EXPECT_FALSE(plan->Files[0].ChangedSince);
  EXPECT_TRUE(plan->Files[1].ChangedSince);
  plan->Files[1].Restore = false;  // the user answered No for it
  Result<std::string> done = a->Undo(*plan);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "undid turn 1: restored 1 file, kept 1 file");
  // keep.txt was rewritten in both turns, yet it returns to its text and 0640 mode from before
  // turn 1.
  EXPECT_EQ(dir.Read("keep.txt"), "original\n");
  EXPECT_EQ(modeOf(dir / "keep.txt"), 0640u);
  EXPECT_EQ(dir.Read("exec.sh"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(modeOf(dir / "exec.sh"), 0755u);

  // Nothing further back; the model has been told twice.
  EXPECT_FALSE(a->PlanUndo());
  // Each Undo adds a note to the history. The last note, for turn 1, names exec.sh as kept. The
  // one before it, for turn 2, names new/made.txt as removed.
  const std::vector<backend::Message> h = a->History();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h.back().Content.rfind("[The user undid the file changes", 0), 0u);
  EXPECT_NE(h.back().Content.find("Left as they are now: exec.sh."), std::string::npos);
  EXPECT_NE(h[h.size() - 2].Content.find("Removed again (they did not exist before): new/made.txt"),
            std::string::npos);
}

// A file that cannot be put back (the user made a folder of it) leaves the
// turn to undo; once the folder is gone the same turn is undone, and the file
// already put back is not taken for a change of the user's.
TEST_F(SessionsTest, AFailedRestoreCanBeTriedAgain) {
  dir.Write("a.txt", "before a");
  dir.Write("b.txt", "before b");
  auto be = std::make_shared<FakeBackend>();
  be->replies.push_back(calls({{"write_file", R"({"path":"a.txt","content":"after a"})"},
                               {"write_file", R"({"path":"b.txt","content":"after b"})"}}));
  be->replies.push_back(TextReply("ok"));
  auto a = make(be);
  ASSERT_TRUE(a->Run(Context::Background(), "change both"));
  // Replacing b.txt with a directory makes putting it back fail.
  ASSERT_EQ(::unlink((dir / "b.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "b.txt").c_str(), 0755), 0);

  Result<api::UndoPlan> plan = a->PlanUndo();
  ASSERT_TRUE(plan);
  // The failure comes after a.txt has already been restored, as the next check shows, and the turn
  // stays available to undo.
  Result<std::string> done = a->Undo(*plan);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message().rfind("could not put back b.txt", 0), 0u)
      << done.error().Message();
  EXPECT_EQ(dir.Read("a.txt"), "before a");

  ASSERT_EQ(::rmdir((dir / "b.txt").c_str()), 0);
  dir.Write("b.txt", "after b");
  plan = a->PlanUndo();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Turn, 1);
  ASSERT_EQ(plan->Files.size(), 2u);
  // a.txt holds its text from before the turn and b.txt again holds "after b", so neither is
  // flagged as a change of the user's.
  EXPECT_FALSE(plan->Files[0].ChangedSince);
  EXPECT_FALSE(plan->Files[1].ChangedSince);
  ASSERT_TRUE(a->Undo(*plan));
  EXPECT_EQ(dir.Read("a.txt"), "before a");
  EXPECT_EQ(dir.Read("b.txt"), "before b");
  // Once its single turn is undone, the session has nothing left to undo.
  EXPECT_FALSE(a->PlanUndo());
}

// Undo state travels with the saved session. A fresh agent has nothing to undo, but after Resume
// it can undo the first agent's turn, bringing back both content and the 0600 mode.
TEST_F(SessionsTest, UndoStateSurvivesResume) {
  dir.Write("f.txt", "before");
  ::chmod((dir / "f.txt").c_str(), 0600);
  auto be = std::make_shared<FakeBackend>();
  be->replies.push_back(calls({{"write_file", R"({"path":"f.txt","content":"after"})"}}));
  be->replies.push_back(TextReply("ok"));
  std::string path;
  {
    auto a = make(be);
    ASSERT_TRUE(a->Run(Context::Background(), "change it"));
    path = a->SessionPath();
  }
  // This backend has no replies queued, since this agent never runs a prompt.
  auto a = make(std::make_shared<FakeBackend>());
  EXPECT_FALSE(a->PlanUndo());  // a new conversation has nothing to undo
  ASSERT_TRUE(a->Resume(path));
  Result<api::UndoPlan> plan = a->PlanUndo();
  ASSERT_TRUE(plan);
  ASSERT_TRUE(a->Undo(*plan));
  EXPECT_EQ(dir.Read("f.txt"), "before");
  EXPECT_EQ(modeOf(dir / "f.txt"), 0600u);
}

// Reset empties SessionPath. The next run opens a different file, and the earlier one stays, so
// two sessions are listed.
TEST_F(SessionsTest, ResetStartsANewFileAndKeepsTheOld) {
  auto be = std::make_shared<FakeBackend>();
  be->replies.push_back(TextReply("a"));
  be->replies.push_back(TextReply("b"));
  auto a = make(be);
  ASSERT_TRUE(a->Run(Context::Background(), "one"));
  const std::string first = a->SessionPath();
  a->Reset();
  EXPECT_EQ(a->SessionPath(), "");
  ASSERT_TRUE(a->Run(Context::Background(), "two"));
  EXPECT_NE(a->SessionPath(), first);
  EXPECT_EQ(a->Sessions().size(), 2u);
}

}  // namespace
}  // namespace nimbrel::agent
