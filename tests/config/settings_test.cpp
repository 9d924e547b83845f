/*
 * Checks the per-workspace .nimbrel/settings.json. LoadSettings reads it, or on first use writes
 * defaults drawn from the environment. SaveSettings and FileSettingsStore write it back. The
 * SettingsFile fixture runs against a fresh TempDir with an empty Environment and umask 022. The
 * cases cover the exact written form and lenient read rules: any key case, null for the default,
 * unknown keys ignored. Decoding errors name the file relative to the workspace and keep the
 * decoder's error as the cause, while system errors are passed through. A save goes through a
 * temporary file and is skipped when nothing changed, and the backend api value is checked on its
 * own.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace nimbrel::config {
namespace {

using nimbrel::testing::ChildResult;
using nimbrel::testing::OpenPathForOthers;
using nimbrel::testing::RunUnprivileged;
using nimbrel::testing::TempDir;

// The first-use file when no variables are set: empty url and model, ctx_size 0, api ollama, and
// 100 tool iterations.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"backend\": {\n"
    "    \"url\": \"\",\n"
    "    \"model\": \"\",\n"
    "    \"ctx_size\": 0,\n"
    "    \"api\": \"ollama\"\n"
    "  },\n"
    "  \"max_tool_iterations\": 100,\n"
    "  \"web_search\": {\n"
    "    \"url\": \"\"\n"
    "  }\n"
    "}\n";

// A fresh settings directory and an environment with none of the three
// variables set.
class SettingsFile : public ::testing::Test {
 protected:
  SettingsFile() { oldMask_ = ::umask(022); }
  ~SettingsFile() override { ::umask(oldMask_); }

  // Returns only the permission bits. A failed stat records a failure and yields 0 from the zeroed
  // struct.
  mode_t perm(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 0777;
  }

  // load reads env_ at the time of the call, so a test may replace env_ before loading.
  Result<std::shared_ptr<Settings>> load() { return LoadSettings(dir_.path(), env_); }
  Result<void> save(const Settings& s) { return SaveSettings(dir_.path(), s); }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  TempDir dir_;
  Environment env_;
  mode_t oldMask_ = 022;
};

TEST_F(SettingsFile, FirstUseWritesTheDefault) {
  auto s = load();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Backend.Url, "");
  EXPECT_EQ((*s)->Backend.Model, "");
  EXPECT_EQ((*s)->Backend.CtxSize, 0);
  EXPECT_EQ((*s)->Backend.Api, "ollama");
  EXPECT_EQ((*s)->MaxToolIterations, 100);
  EXPECT_EQ((*s)->WebSearch.Url, "");
  EXPECT_EQ(dir_.Read(".nimbrel/settings.json"), kDefaultFile);
  EXPECT_EQ(perm(".nimbrel"), 0755u);
  EXPECT_EQ(perm(".nimbrel/settings.json"), 0644u);
}

// NIMBREL_MODEL fills backend.model and NIMBREL_WEB_SEARCH fills the web search url. Both are
// stored in the file written on first use.
TEST_F(SettingsFile, FirstUseStoresTheEnvironment) {
  env_ =
      Environment({{"NIMBREL_MODEL", "qwen3:8b"}, {"NIMBREL_WEB_SEARCH", "http://search.local"}});
  auto s = load();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Backend.Model, "qwen3:8b");
  const std::string file = dir_.Read(".nimbrel/settings.json");
  EXPECT_NE(file.find("    \"model\": \"qwen3:8b\",\n"), std::string::npos) << file;
  EXPECT_NE(file.find("    \"url\": \"http://search.local\"\n"), std::string::npos) << file;
}

// Environment values still fill any field that the file leaves out or sets to null, here the model
// and the web search url. The backend url stays empty because NIMBREL_OLLAMA_HOST_URL is unset.
// Keys match in any letter case, including the Kelvin sign row, and the later of two spellings
// wins. max_tool_iterations 0 is kept as 0, invalid UTF-8 in a string becomes U+FFFD, and
// INT64_MAX is accepted for ctx_size.
TEST_F(SettingsFile, ReadFormRules) {
  env_ = Environment({{"NIMBREL_MODEL", "env-model"}, {"NIMBREL_WEB_SEARCH", "http://env-web"}});
  struct Case {
    const char* name;
    std::string file;
    std::string url, model;
    int64_t ctx, iters;
    std::string web;
  };
  const Case kCases[] = {
      {"only a backend url", R"({"backend":{"url":"http://h:1"}})", "http://h:1", "env-model", 0,
       100, "http://env-web"},
      {"every key, any case",
       R"({"BACKEND":{"URL":"u","Model":"m","CTX_SIZE":8192},"Max_Tool_Iterations":7,)"
       R"("WEB_SEARCH":{"Url":"w"}})",
       "u", "m", 8192, 7, "w"},
      {"null keeps the default",
       R"({"backend":{"url":null,"model":null,"ctx_size":null},"max_tool_iterations":null,)"
       R"("web_search":null})",
       "", "env-model", 0, 100, "http://env-web"},
      {"null nested record", R"({"backend":null})", "", "env-model", 0, 100, "http://env-web"},
      {"unknown keys are ignored", R"({"extra":[1,{"a":2}],"backend":{"colour":"red"}})", "",
       "env-model", 0, 100, "http://env-web"},
      {"the later of two spellings wins", R"({"backend":{"url":"a","URL":"b"}})", "b", "env-model",
       0, 100, "http://env-web"},
      {"Kelvin sign folds to k",
       "{\"bac\xE2\x84\xAA"
       "end\":{\"model\":\"k\"}}",
       "", "k", 0, 100, "http://env-web"},
      {"zero iterations stay zero here", R"({"max_tool_iterations":0})", "", "env-model", 0, 0,
       "http://env-web"},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"backend\":{\"model\":\"a\xFF"
       "b\"}}",
       "",
       "a\xEF\xBF\xBD"
       "b",
       0, 100, "http://env-web"},
      {"a document that is null", "null", "", "env-model", 0, 100, "http://env-web"},
      {"largest int64", R"({"backend":{"ctx_size":9223372036854775807}})", "", "env-model",
       INT64_MAX, 100, "http://env-web"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.Write(".nimbrel/settings.json", c.file);
    auto s = load();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Backend.Url, c.url);
    EXPECT_EQ((*s)->Backend.Model, c.model);
    EXPECT_EQ((*s)->Backend.CtxSize, c.ctx);
    EXPECT_EQ((*s)->MaxToolIterations, c.iters);
    EXPECT_EQ((*s)->WebSearch.Url, c.web);
    // Loading an existing file never rewrites it.
    EXPECT_EQ(dir_.Read(".nimbrel/settings.json"), c.file);
  }
}

// Every input fails: empty or blank text, broken syntax, a document that is not an object,
// trailing data, a string where a number belongs, a record given as a string or an array, a number
// with a fraction or exponent, one past INT64_MAX, and a boolean. The message is the relative
// path, then ": ", then the cause's own non-empty message, and the file is never rewritten.
TEST_F(SettingsFile, DecodingErrorsNameTheFileAndLeaveItAlone) {
  const std::string kCases[] = {
      "",
      "   \n",
      "{",
      "[]",
      "\"text\"",
      "{} trailing",
      R"({"backend":{"ctx_size":"8192"}})",
      R"({"backend":"http://h"})",
      R"({"max_tool_iterations":1.5})",
      R"({"max_tool_iterations":1e2})",
      R"({"max_tool_iterations":9223372036854775808})",
      R"({"max_tool_iterations":true})",
      R"({"web_search":{"url":5}})",
      R"({"web_search":[]})",
  };
  for (const std::string& file : kCases) {
    SCOPED_TRACE(file);
    dir_.Write(".nimbrel/settings.json", file);
    auto s = load();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with(".nimbrel/settings.json: ")) << s.error().Message();
    // The decoder's message follows, and stays available as the cause.
    ASSERT_NE(s.error().Cause(), nullptr);
    EXPECT_EQ(s.error().Message(), ".nimbrel/settings.json: " + s.error().Cause()->Message());
    EXPECT_FALSE(s.error().Cause()->Message().empty());
    EXPECT_EQ(dir_.Read(".nimbrel/settings.json"), file);
  }
}

// Pins the decoder's exact text for input with no bytes at all.
TEST_F(SettingsFile, ZeroByteFileIsADecodingError) {
  dir_.Write(".nimbrel/settings.json", "");
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), ".nimbrel/settings.json: unexpected end of JSON input");
}

// A directory at settings.json fails at the read, and a file at .nimbrel fails at the mkdir. These
// messages give the operation and the full path, unlike decoding errors, which use the relative
// path. A save also fails while .nimbrel is a file.
TEST_F(SettingsFile, SystemErrorsComeBackUnchanged) {
  std::filesystem::create_directories(dir_ / ".nimbrel/settings.json");
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "read " + path(".nimbrel/settings.json") + ": is a directory");

  std::filesystem::remove_all(dir_ / ".nimbrel");
  dir_.Write(".nimbrel", "a file where the directory belongs");
  s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir " + path(".nimbrel") + ": not a directory");
  EXPECT_FALSE(save(Settings{}));
}

TEST_F(SettingsFile, SaveWritesTheWrittenFormAndRoundTrips) {
  Settings s;
  s.Backend.Url = "http://a/?x=<y>&z";
  s.Backend.Model = "llama3.1:8b";
  s.Backend.CtxSize = 32768;
  s.Backend.Api = "openai";
  s.MaxToolIterations = 12;
  s.WebSearch.Url = "https://search.example";
  ASSERT_TRUE(save(s));
  const std::string file = dir_.Read(".nimbrel/settings.json");
  EXPECT_EQ(file,
            "{\n"
            "  \"backend\": {\n"
            "    \"url\": \"http://a/?x=\\u003cy\\u003e\\u0026z\",\n"
            "    \"model\": \"llama3.1:8b\",\n"
            "    \"ctx_size\": 32768,\n"
            "    \"api\": \"openai\"\n"
            "  },\n"
            "  \"max_tool_iterations\": 12,\n"
            "  \"web_search\": {\n"
            "    \"url\": \"https://search.example\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(file, SettingsJSON(s));
  auto back = load();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Backend.Url, s.Backend.Url);
  EXPECT_EQ((*back)->Backend.CtxSize, 32768);
  EXPECT_EQ((*back)->Backend.Api, "openai");
  EXPECT_EQ((*back)->MaxToolIterations, 12);
  // The replacement goes through a temporary file that does not stay behind.
  size_t entries = 0;
  // Only settings.json may remain in .nimbrel, so the temporary file must not outlive the save.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / ".nimbrel")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// The old bytes survive under the hard link, so the save moved a new file into place rather than
// writing into the existing one. The new file still gets mode 0644.
TEST_F(SettingsFile, SaveReplacesTheFileInsteadOfWritingIntoIt) {
  ASSERT_TRUE(save(Settings{}));
  const std::string before = dir_.Read(".nimbrel/settings.json");
  // A second name for the old file shows whether its bytes were overwritten.
  std::filesystem::create_hard_link(dir_ / ".nimbrel/settings.json", dir_ / "old.json");
  Settings s;
  s.Backend.Model = "new";
  ASSERT_TRUE(save(s));
  EXPECT_EQ(dir_.Read("old.json"), before);
  EXPECT_EQ(dir_.Read(".nimbrel/settings.json"), SettingsJSON(s));
  EXPECT_EQ(perm(".nimbrel/settings.json"), 0644u);
}

// A second save of an identical record keeps the same inode, showing the file was neither replaced
// nor recreated.
TEST_F(SettingsFile, SavingUnchangedSettingsLeavesTheFileAlone) {
  // Every start saves once; an unchanged record must not cost a rewrite.
  Settings s;
  s.Backend.Model = "same";
  ASSERT_TRUE(save(s));
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / ".nimbrel/settings.json").c_str(), &before), 0);
  ASSERT_TRUE(save(s));
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / ".nimbrel/settings.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
  EXPECT_EQ(dir_.Read(".nimbrel/settings.json"), SettingsJSON(s));
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFileWhole) {
  Settings s;
  s.Backend.Model = "old";
  ASSERT_TRUE(save(s));
  const std::string before = dir_.Read(".nimbrel/settings.json");
  // Nobody may add files to the directory. The save runs where permission
  // bits bind (as "nobody" when the tests run as root).
  std::filesystem::permissions(dir_ / ".nimbrel", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
  OpenPathForOthers(dir_.path());
  s.Backend.Model = "new";
  // The child cannot create a temporary file in the 0555 directory, so the save fails and the old
  // bytes remain.
  const ChildResult res = RunUnprivileged([&] { return save(s) ? "saved" : "failed"; });
  std::filesystem::permissions(dir_ / ".nimbrel", std::filesystem::perms::owner_all);
  ASSERT_TRUE(res.ran);
  EXPECT_EQ(res.report, "failed");
  EXPECT_EQ(dir_.Read(".nimbrel/settings.json"), before);
}

// api matches in any letter case and is stored in lower case. Absent, null and empty all give
// ollama. Any other string is refused with the key path and the value, and a number gives a type
// error.
TEST_F(SettingsFile, TheProtocolSetting) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // the protocol, or the error
  };
  const Case kCases[] = {
      {"a file from before the setting", R"({"backend":{"url":"u","model":"m","ctx_size":0}})",
       "ollama"},
      {"openai", R"({"backend":{"api":"openai"}})", "openai"},
      {"any letter case", R"({"backend":{"API":"OpenAI"}})", "openai"},
      {"null and empty mean the default", R"({"backend":{"api":null}})", "ollama"},
      {"empty", R"({"backend":{"api":""}})", "ollama"},
      {"anything else is refused", R"({"backend":{"api":"anthropic"}})",
       R"(.nimbrel/settings.json: "backend.api" must be "ollama" or "openai", not "anthropic")"},
      {"a wrong type", R"({"backend":{"api":1}})",
       ".nimbrel/settings.json: cannot unmarshal number into \"backend.api\" of type string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.Write(".nimbrel/settings.json", c.file);
    auto s = load();
    std::string got = s ? (*s)->Backend.Api : s.error().Message();
    // Error text is compared from the first ".nimbrel/" onward, so anything in front of the
    // relative path is ignored.
    if (!s) got = got.substr(got.find(".nimbrel/"));
    EXPECT_EQ(got, c.want);
  }
}

// Entries pairs each top-level key with a brace form of its value, fields separated by spaces in
// declaration order. The default backend has an empty url and model, which is why its text begins
// with two spaces: "{  0 ollama}". Setting Backend from three values leaves Api at ollama.
TEST(SettingsEntries, ListsTheThreeTopLevelMembers) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      Settings{}.Entries(),
      (Pairs{{"backend", "{  0 ollama}"}, {"max_tool_iterations", "100"}, {"web_search", "{}"}}));
  Settings s;
  s.Backend = {"http://h:11434", "qwen3", 4096};
  s.MaxToolIterations = -1;
  s.WebSearch.Url = "http://s";
  EXPECT_EQ(s.Entries(), (Pairs{{"backend", "{http://h:11434 qwen3 4096 ollama}"},
                                {"max_tool_iterations", "-1"},
                                {"web_search", "{http://s}"}}));
}

// Only the given environment is read. NIMBREL_OLLAMA_HOST_URL fills the backend url, an empty
// NIMBREL_MODEL leaves the model empty, and fields with no variable keep their fixed defaults.
TEST(DefaultSettings, ReadsTheGivenEnvironment) {
  const Environment env({{"NIMBREL_OLLAMA_HOST_URL", "http://o:1"}, {"NIMBREL_MODEL", ""}});
  Settings s = defaultSettings(env);
  EXPECT_EQ(s.Backend.Url, "http://o:1");
  EXPECT_EQ(s.Backend.Model, "");
  EXPECT_EQ(s.WebSearch.Url, "");
  EXPECT_EQ(s.MaxToolIterations, 100);
  EXPECT_EQ(s.Backend.CtxSize, 0);
}

TEST(FileSettingsStore, WorkingDirectoryPathsStayRelativeInMessages) {
  // "." is how start-up names the working directory; a decoding error must
  // name the file as the user knows it, wherever the store points.
  TempDir dir;
  dir.Write(".nimbrel/settings.json", "{");
  FileSettingsStore store(dir.path(), Environment());
  auto s = store.Load();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(".nimbrel/settings.json: ")) << s.error().Message();
  Settings saved;
  saved.Backend.Model = "m";
  // The same store also saves, writing exactly SettingsJSON of the record.
  ASSERT_TRUE(store.Save(saved));
  EXPECT_EQ(dir.Read(".nimbrel/settings.json"), SettingsJSON(saved));
}

}  // namespace
}  // namespace nimbrel::config
