/*
 * Checks the per-user file of backend and web search address lists. GlobalConfigPath finds its
 * location from XDG_CONFIG_HOME or the user database. LoadGlobalSettings reads the file, or writes
 * a default on first use, and AddBackendURL and AddWebSearchURL append an address and rewrite the
 * file. The GlobalFile fixture points XDG_CONFIG_HOME at a TempDir and sets umask 022 for its
 * lifetime. The cases cover the exact written text, read rules for letter case and null, malformed
 * files that must stay untouched, an unwritable directory checked in an unprivileged child, and
 * AppendUniqueURL's duplicate rule.
 */
#include "config/global.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace nimbrel::config {
namespace {

using nimbrel::testing::ChildResult;
using nimbrel::testing::OpenPathForOthers;
using nimbrel::testing::RunUnprivileged;
using nimbrel::testing::TempDir;
using List = std::vector<std::string>;
using Vars = std::map<std::string, std::string, std::less<>>;

// The exact bytes of a first-run file: one local backend, an empty web search list, a two-space
// indent and a final line feed.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"backend_urls\": [\n"
    "    \"http://localhost:11434\"\n"
    "  ],\n"
    "  \"web_search_urls\": []\n"
    "}\n";

// XDG_CONFIG_HOME points into a fresh directory, so nothing touches the
// user's own files.
class GlobalFile : public ::testing::Test {
 protected:
  // A fixed mask of 022 keeps the 0755 and 0644 mode checks independent of the mask the test
  // process started with. The old mask comes back in the destructor.
  GlobalFile() { oldMask_ = ::umask(022); }
  ~GlobalFile() override { ::umask(oldMask_); }

  std::string path() const { return dir_ / "nimbrel/global-settings.json"; }
  std::string read() const { return dir_.Read("nimbrel/global-settings.json"); }
  void write(const std::string& text) const { dir_.Write("nimbrel/global-settings.json", text); }

  TempDir dir_;
  // Members are built in declaration order, so dir_ already exists when env_ reads its path.
  Environment env_{{{"XDG_CONFIG_HOME", dir_.path()}}};
  mode_t oldMask_ = 022;
};

TEST_F(GlobalFile, FirstLoadCreatesTheSixLineDefault) {
  auto g = LoadGlobalSettings(env_);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->BackendURLs, List{"http://localhost:11434"});
  ASSERT_TRUE(g->WebSearchURLs.has_value());
  EXPECT_TRUE(g->WebSearchURLs->empty());
  EXPECT_EQ(read(), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "nimbrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Of the six backend additions only a and b land. The repeat, the padded copy (which trims to an
// existing entry), and the empty and all-space inputs add nothing, yet each call still succeeds.
// Two web search addresses that differ only by a trailing slash are both kept.
TEST_F(GlobalFile, AdditionsAppendOnlyNewAddresses) {
  for (const char* url : {"http://a:1", "http://b:2", "http://a:1", " http://b:2 ", "", "   "}) {
    ASSERT_TRUE(AddBackendURL(env_, url)) << url;
  }
  ASSERT_TRUE(AddWebSearchURL(env_, "http://s/"));
  ASSERT_TRUE(AddWebSearchURL(env_, "http://s"));
  EXPECT_EQ(read(),
            "{\n"
            "  \"backend_urls\": [\n"
            "    \"http://localhost:11434\",\n"
            "    \"http://a:1\",\n"
            "    \"http://b:2\"\n"
            "  ],\n"
            "  \"web_search_urls\": [\n"
            "    \"http://s/\",\n"
            "    \"http://s\"\n"
            "  ]\n"
            "}\n");
}

// A file lacking the web_search_urls key keeps that list absent, written as null, when the other
// list changes.
TEST_F(GlobalFile, AnAbsentListIsWrittenAsNull) {
  write(R"({"backend_urls":["http://x"]})");
  ASSERT_TRUE(AddBackendURL(env_, "http://y"));
  EXPECT_EQ(read(),
            "{\n"
            "  \"backend_urls\": [\n"
            "    \"http://x\",\n"
            "    \"http://y\"\n"
            "  ],\n"
            "  \"web_search_urls\": null\n"
            "}\n");
  // Adding nothing to an absent list keeps it absent, and still rewrites.
  write(R"({"Web_Search_URLs":["w"]})");
  // The mixed-case key read above is rewritten in the lowercase spelling, and the absent backend
  // list becomes null.
  ASSERT_TRUE(AddBackendURL(env_, "  "));
  EXPECT_EQ(read(),
            "{\n"
            "  \"backend_urls\": null,\n"
            "  \"web_search_urls\": [\n"
            "    \"w\"\n"
            "  ]\n"
            "}\n");
}

// Keys match in any letter case and unknown keys are ignored. A missing key or null gives nullopt,
// [] gives an empty list, and a null element inside a list reads as an empty string. A document
// that is just null reads like {}.
TEST_F(GlobalFile, ReadFormRules) {
  struct Case {
    const char* file;
    std::optional<List> backend, web;
  };
  const Case kCases[] = {
      {"{}", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"({"BACKEND_URLS":["a","b"],"other":1})", List{"a", "b"}, std::nullopt},
      {R"({"backend_urls":null,"web_search_urls":[]})", std::nullopt, List{}},
      {R"({"backend_urls":["a",null]})", List{"a", ""}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    write(c.file);
    auto g = LoadGlobalSettings(env_);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->BackendURLs, c.backend);
    EXPECT_EQ(g->WebSearchURLs, c.web);
  }
}

// Wrong member types, empty or truncated input, and a top-level array all fail to load with the
// file path as the message prefix. Both add calls then refuse as well, and the file keeps exactly
// the bytes written.
TEST_F(GlobalFile, MalformedFileIsReportedAndLeftUntouched) {
  const std::string kCases[] = {
      R"({"backend_urls":"http://x"})",
      R"({"backend_urls":[1]})",
      R"({"web_search_urls":{}})",
      "",
      "{\"backend_urls\":[",
      "[]",
  };
  for (const std::string& file : kCases) {
    SCOPED_TRACE(file);
    write(file);
    auto g = LoadGlobalSettings(env_);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Message().starts_with(path() + ": ")) << g.error().Message();
    EXPECT_FALSE(AddBackendURL(env_, "http://new"));
    EXPECT_FALSE(AddWebSearchURL(env_, "http://new"));
    EXPECT_EQ(read(), file);
  }
}

// Loading fails because the default file cannot be created in the read-only directory, and adding
// fails too. No settings file is left behind.
TEST_F(GlobalFile, UnwritableDirectoryIsAnError) {
  std::filesystem::create_directories(dir_ / "nimbrel");
  // Nobody may add files to the directory. The calls run where permission
  // bits bind (as "nobody" when the tests run as root).
  std::filesystem::permissions(dir_ / "nimbrel", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
  OpenPathForOthers(dir_.path());
  const ChildResult res = RunUnprivileged([this] {
    return std::string(LoadGlobalSettings(env_) ? "loaded" : "load failed") + "|" +
           (AddBackendURL(env_, "http://x") ? "added" : "add failed");
  });
  // Owner permissions are restored before any assertion can return early.
  std::filesystem::permissions(dir_ / "nimbrel", std::filesystem::perms::owner_all);
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "load failed|add failed");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// XDG_CONFIG_HOME is joined with nimbrel/global-settings.json and cleaned lexically:
// "/x//y/./z/.." becomes "/x/y", a trailing slash is dropped, and a relative value stays relative.
TEST(GlobalConfigPath, FollowsXdgConfigHomeAndCleansThePath) {
  struct Case {
    const char* xdg;
    const char* want;
  };
  const Case kCases[] = {
      {"/x/y", "/x/y/nimbrel/global-settings.json"},
      {"/x/y/", "/x/y/nimbrel/global-settings.json"},
      {"/x//y/./z/..", "/x/y/nimbrel/global-settings.json"},
      {"rel/cfg", "rel/cfg/nimbrel/global-settings.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.xdg);
    auto p = GlobalConfigPath(Environment(Vars{{"XDG_CONFIG_HOME", c.xdg}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want);
  }
}

// The home directory comes from getpwuid. A home of "/" gives "/.config/..." rather than
// "//.config/...". The test skips when the database has no usable entry.
TEST(GlobalConfigPath, WithoutXdgUsesTheUserDatabaseHome) {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    GTEST_SKIP() << "no user database entry";
  }
  // An empty XDG_CONFIG_HOME counts as unset, and $HOME plays no part.
  auto p =
      GlobalConfigPath(Environment(Vars{{"XDG_CONFIG_HOME", ""}, {"HOME", "/nonexistent-home"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::string(pw->pw_dir == std::string("/") ? "" : pw->pw_dir) +
                    "/.config/nimbrel/global-settings.json");
}

// Only the incoming address is trimmed of spaces, tabs and line feeds. Stored entries are compared
// exactly as they are, with no case folding or slash handling, and input that trims to empty
// returns the list unchanged. The closing loop feeds each result back in, showing that repeats are
// dropped across calls.
TEST(AppendUniqueURL, AddsTrimmedNewAddressesOnly) {
  struct Case {
    const char* name;
    List list;
    std::string url;
    List want;
  };
  const Case kCases[] = {
      {"new address", {"http://a"}, "http://b", {"http://a", "http://b"}},
      {"surrounding spaces", {"http://a"}, "  http://a\t\n", {"http://a"}},
      {"trimmed before adding", {}, " http://a ", {"http://a"}},
      {"trailing slash differs", {"http://a"}, "http://a/", {"http://a", "http://a/"}},
      {"letter case differs", {"http://a"}, "HTTP://A", {"http://a", "HTTP://A"}},
      {"empty", {"http://a"}, "", {"http://a"}},
      {"all spaces", {"http://a"}, " \t ", {"http://a"}},
      {"stored entries are compared as stored",
       {" http://a "},
       "http://a",
       {" http://a ", "http://a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppendUniqueURL(c.list, c.url), c.want);
  }
  List l;
  for (const char* u : {"a", "b", "a"}) l = AppendUniqueURL(l, u);
  EXPECT_EQ(l, (List{"a", "b"}));
}

}  // namespace
}  // namespace nimbrel::config
