#include "shell/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace nimbrel::shell {
namespace {

using nimbrel::testing::TempDir;

const std::string kRoot = "/work/project";

// One history line as the store writes it.
std::string line(const std::string& root, const std::string& text) {
  json::Ordered o = json::Ordered::object();
  o["time"] = "2026-01-02T03:04:05Z";
  o["root"] = root;
  o["text"] = text;
  return json::Compact(o) + "\n";
}

std::vector<std::string> texts(const History& h) {
  std::vector<std::string> out;
  auto all = h.ReadAll();
  EXPECT_TRUE(all.has_value()) << all.error().Message();
  if (all) {
    for (const HistoryEntry& e : *all) out.push_back(e.Text);
  }
  return out;
}

size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(HistoryPath, FollowsTheEnvironment) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    Vars vars;
    std::string want;  // "" = off; a leading '~' = ends with the rest
  };
  const Case kCases[] = {
      {"own file",
       {{"NIMBREL_HISTORY_FILE", "/x/h.jsonl"}, {"XDG_STATE_HOME", "/s"}},
       "/x/h.jsonl"},
      {"empty value turns it off", {{"NIMBREL_HISTORY_FILE", ""}, {"XDG_STATE_HOME", "/s"}}, ""},
      {"state home", {{"XDG_STATE_HOME", "/s"}}, "/s/nimbrel/history.jsonl"},
      {"empty state home", {{"XDG_STATE_HOME", ""}}, "~/.local/state/nimbrel/history.jsonl"},
      {"nothing set", {}, "~/.local/state/nimbrel/history.jsonl"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = HistoryPath(Environment(c.vars));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (c.want.starts_with("~")) {
      EXPECT_TRUE(got->ends_with(c.want.substr(1)) && got->starts_with("/")) << *got;
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(History, EntriesComeBackWholeInOwnFile) {
  TempDir dir;
  // Directories that do not exist yet are made, private to the user.
  const std::string path = dir / "state/nimbrel/history.jsonl";
  History h(path, kRoot);
  h.Now = [] { return std::chrono::system_clock::from_time_t(1781800000); };
  const std::vector<std::string> kTexts = {
      "explain main.cpp",
      "first line\nsecond line\n\tindented with a tab",
      "quotes \" and \\ backslash, <tag> & ampersand",
      "caf\xc3\xa9 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
      "/model",
      "\r\n carriage returns \r",
  };
  for (const std::string& t : kTexts) {
    auto ok = h.Add(t);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
  EXPECT_TRUE(h.Add("").has_value());  // nothing to record

  EXPECT_EQ(texts(h), kTexts);
  EXPECT_EQ(h.Entries(), kTexts);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "state/nimbrel"), 0700u);
  EXPECT_EQ(modeOf(dir / "state"), 0700u);

  // One object a line, with the time and the workspace root.
  const std::string file = dir.Read("state/nimbrel/history.jsonl");
  EXPECT_EQ(lineCount(file), kTexts.size());
  auto all = h.ReadAll();
  ASSERT_TRUE(all.has_value());
  for (const HistoryEntry& e : *all) {
    EXPECT_EQ(e.Root, kRoot);
    EXPECT_EQ(e.Time, "2026-06-18T16:26:40Z");
  }
}

TEST(History, ExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.Write("h.jsonl", "");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  History h(path, kRoot);
  ASSERT_TRUE(h.Add("hello").has_value());
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST(History, DamagedLinesAreSkipped) {
  struct Case {
    std::string name;
    std::string line;  // between two good entries
  };
  const Case kCases[] = {
      {"not JSON", "hello world\n"},
      {"cut short", "{\"time\":\"x\",\"root\":\"/work/project\",\"text\":\"hal\n"},
      {"not an object", "[\"text\"]\n"},
      {"a string", "\"text\"\n"},
      {"no text", "{\"time\":\"x\",\"root\":\"/work/project\"}\n"},
      {"text not a string", "{\"root\":\"/work/project\",\"text\":5}\n"},
      {"null text", "{\"root\":\"/work/project\",\"text\":null}\n"},
      {"root not a string", "{\"root\":[1],\"text\":\"x\"}\n"},
      {"two objects", "{\"text\":\"a\"}{\"text\":\"b\"}\n"},
      {"empty line", "\n"},
      {"NUL bytes", std::string("\0\0\0\n", 4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        dir.Write("h.jsonl", line(kRoot, "before") + c.line + line(kRoot, "after"));
    History h(path, kRoot);
    EXPECT_EQ(h.Entries(), (std::vector<std::string>{"before", "after"}));
  }
}

TEST(History, UnfinishedLastLineIsNeitherReadNorJoinedToTheNext) {
  TempDir dir;
  // What a full disk or a crash mid-write leaves: a line without its end.
  std::string cut = line(kRoot, "whole");
  cut += line(kRoot, "cut").substr(0, 20);
  const std::string path = dir.Write("h.jsonl", cut);
  History h(path, kRoot);
  EXPECT_EQ(h.Entries(), std::vector<std::string>{"whole"});
  ASSERT_TRUE(h.Add("next").has_value());
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"whole", "next"}));
}

TEST(History, EntriesAreThisWorkspacesWithRepeatsOnce) {
  TempDir dir;
  const std::string path =
      dir.Write("h.jsonl", line(kRoot, "a") + line("/other", "elsewhere") + line(kRoot, "b") +
                               line(kRoot, "b") + line("/other", "x") + line(kRoot, "b") +
                               line(kRoot + "/sub", "below") + line(kRoot, "a"));
  History h(path, kRoot);
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(History(path, "/other").Entries(), (std::vector<std::string>{"elsewhere", "x"}));
  // Everything stays in the file for the other workspaces.
  EXPECT_EQ(texts(h).size(), 8u);
}

TEST(History, OffRecordsNothing) {
  History h("", kRoot);
  EXPECT_FALSE(h.Enabled());
  EXPECT_TRUE(h.Add("secret").has_value());
  EXPECT_TRUE(h.Entries().empty());
}

TEST(History, MissingFileIsEmptyAndUnwritableOneIsAnError) {
  TempDir dir;
  EXPECT_TRUE(History(dir / "none.jsonl", kRoot).Entries().empty());
  // A file where the directory should be.
  dir.Write("file", "");
  auto r = History(dir / "file/h.jsonl", kRoot).Add("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + (dir / "file/h.jsonl") + ": not a directory");
}

TEST(History, KeepsTheNewestFiveThousand) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 5400; ++i) many += line(kRoot, std::to_string(i));
  const std::string path = dir.Write("h.jsonl", many);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  History h(path, kRoot);
  // Over the limit but not yet by a tenth: read as 5,000, the file untouched.
  std::vector<std::string> got = h.Entries();
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.front(), "400");
  EXPECT_EQ(got.back(), "5399");
  ASSERT_TRUE(h.Add("5400").has_value());
  EXPECT_EQ(lineCount(dir.Read("h.jsonl")), 5401u);

  // A tenth over: the next entry rewrites the file down to the newest 5,000.
  for (int i = 5401; i < 5501; ++i) ASSERT_TRUE(h.Add(std::to_string(i)).has_value());
  EXPECT_EQ(lineCount(dir.Read("h.jsonl")), 5000u);
  got = h.Entries();
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.front(), "501");
  EXPECT_EQ(got.back(), "5500");
  EXPECT_EQ(modeOf(path), 0600u);  // the rewrite keeps the file private
}

TEST(History, TrimKeepsTheByteLimit) {
  TempDir dir;
  const std::string path = dir / "h.jsonl";
  History h(path, kRoot, {.MaxEntries = 5000, .MaxBytes = 4096, .CheckBytes = 0});
  const std::string pad(200, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.Add(std::to_string(i) + pad).has_value());
  const std::string file = dir.Read("h.jsonl");
  EXPECT_LE(file.size(), 4096u + 4096u / 4);
  const std::vector<std::string> got = h.Entries();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "99" + pad);
}

// Two programs appending (and trimming) at once: every line stays whole, and
// what each one wrote is there in its order, without gaps.
TEST(History, TwoWritersAtOnceLoseNothing) {
  struct Case {
    std::string name;
    HistoryLimits limits;
  };
  const Case kCases[] = {
      {"appends only", {}},
      // A trim at almost every append: an entry written to a file the other
      // program has just replaced would be lost.
      {"trims racing appends", {.MaxEntries = 100, .MaxBytes = size_t{1} << 20, .CheckBytes = 0}},
  };
  constexpr int kWriters = 2;
  constexpr int kEach = 400;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.jsonl";
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        History h(path, kRoot, c.limits);
        // A long entry, so a torn write would show.
        const std::string pad(300, static_cast<char>('a' + w));
        int status = 0;
        for (int i = 0; i < kEach; ++i) {
          if (!h.Add(std::to_string(w) + " " + std::to_string(i) + " " + pad)) status = 1;
        }
        ::_exit(status);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string file = dir.Read("h.jsonl");
    std::vector<std::vector<int>> seen(kWriters);
    size_t lines = 0;
    for (size_t pos = 0; pos < file.size(); ++lines) {
      const size_t nl = file.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << "unfinished last line";
      // An appender that sees the other's write half done starts on a new
      // line: an empty line, skipped on reading, is all that can show of it.
      if (nl == pos) {
        pos = nl + 1;
        continue;
      }
      auto e = ParseHistoryLine(std::string_view(file).substr(pos, nl - pos));
      ASSERT_TRUE(e.has_value()) << "torn line: " << file.substr(pos, nl - pos);
      pos = nl + 1;
      int w = 0, i = 0;
      ASSERT_EQ(std::sscanf(e->Text.c_str(), "%d %d", &w, &i), 2);
      ASSERT_TRUE(w >= 0 && w < kWriters);
      EXPECT_EQ(e->Text, std::to_string(w) + " " + std::to_string(i) + " " +
                             std::string(300, static_cast<char>('a' + w)));
      seen[static_cast<size_t>(w)].push_back(i);
    }
    for (int w = 0; w < kWriters; ++w) {
      SCOPED_TRACE(w);
      const std::vector<int>& got = seen[static_cast<size_t>(w)];
      // A trim drops only the oldest lines: what is left of each writer is
      // the end of its sequence, nothing missing in between.
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k], kEach - static_cast<int>(got.size()) + static_cast<int>(k));
      }
      if (c.limits.CheckBytes > 0) {
        EXPECT_EQ(got.size(), static_cast<size_t>(kEach));
      }
    }
    if (c.limits.CheckBytes == 0) {
      EXPECT_LE(lines, c.limits.MaxEntries + c.limits.MaxEntries / 10 + 1);
      EXPECT_GE(lines, c.limits.MaxEntries);
    }
  }
}

}  // namespace
}  // namespace nimbrel::shell
