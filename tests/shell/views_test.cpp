/*
 * Checks the text that showContext and showSettings write to a stream, comparing the whole output
 * byte for byte against strings built from the same style escapes the views use. showContext reads
 * a FakeAgent whose fields each case sets. showSettings reads a FileSettingsStore rooted in a
 * fresh temporary directory per test, so each test starts with no settings file unless it writes
 * one.
 */
#include "shell/views.h"

#include <gtest/gtest.h>

#include <sstream>

#include "shell/shell_fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::shell {
namespace {

using nimbrel::testing::TempDir;
using testing::FakeAgent;

// Expected output must match exactly, so every styled value is wrapped in one of these escapes and
// followed by kReset.
const std::string kDim = "\x1b[2m";
const std::string kOrange = "\x1b[38;5;215m";
const std::string kReset = "\x1b[0m";

TEST(ShowContext, Lines) {
  // max is a Result so a case can make the model's maximum an error, and warm is optional so only
  // one case sets a warm-start failure.
  struct Case {
    std::string name;
    int64_t used;
    int64_t configured;
    Result<int64_t> max;
    std::string want;
    std::optional<Error> warm{};
  };
  // The first line when no turn has run yet (used is 0), shared by most cases.
  const std::string noTurn = " used       " + kDim + "(no turn yet)" + kReset + "\n";
  const std::string unset = " configured " + kDim + "(unset)" + kReset + "\n";
  // Worked cases: 3000 of 8192 is 36.6% and prints as 36%. A configured value of 0 or -1 prints
  // "(unset)" and leaves no percentage on the used line. A configured 32768 above a maximum of
  // 8192 adds the capping note, while a maximum of 0 prints as "0 tokens" with no note.
  const Case kCases[] = {
      {"fresh", 0, 8192, 32768,
       noTurn + " configured " + kOrange + "8192 tokens" + kReset + "\n" + " model max  " +
           kOrange + "32768 tokens" + kReset + kDim + "   (qwen)" + kReset + "\n"},
      {"percentage rounds down", 3000, 8192, 8192,
       " used       " + kOrange + "3000 tokens" + kReset + kDim + "   (36% of configured)" +
           kReset + "\n" + " configured " + kOrange + "8192 tokens" + kReset + "\n" +
           " model max  " + kOrange + "8192 tokens" + kReset + kDim + "   (qwen)" + kReset + "\n"},
      {"nothing configured", 500, 0, 4096,
       " used       " + kOrange + "500 tokens" + kReset + "\n" + unset + " model max  " + kOrange +
           "4096 tokens" + kReset + kDim + "   (qwen)" + kReset + "\n"},
      {"window above the model's", 0, 32768, 8192,
       noTurn + " configured " + kOrange + "32768 tokens" + kReset + "\n" + " model max  " +
           kOrange + "8192 tokens" + kReset + kDim + "   (qwen)" + kReset + "\n" +
           " (configured window (32768) exceeds the model's max (8192); Ollama will cap it)\n"},
      {"server unavailable", 0, -1, std::unexpected(Error("context deadline exceeded")),
       noTurn + unset + " model max  " + kDim + "(unavailable: context deadline exceeded)" +
           kReset + "\n"},
      {"unknown maximum", 0, 8192, 0,
       noTurn + " configured " + kOrange + "8192 tokens" + kReset + "\n" + " model max  " +
           kOrange + "0 tokens" + kReset + kDim + "   (qwen)" + kReset + "\n"},
      {"warm start failed", 0, 0, 4096,
       noTurn + unset + " model max  " + kOrange + "4096 tokens" + kReset + kDim + "   (qwen)" +
           kReset + "\n" + " warm start " + kDim +
           "(failed: ollama returned 500 Internal Server Error: out of memory)" + kReset + "\n",
       Error("ollama returned 500 Internal Server Error: out of memory")},
  };
  for (const Case& c : kCases) {
    // Names the failing case in the assertion output, since all cases share one test.
    SCOPED_TRACE(c.name);
    FakeAgent ag;
    ag.model = "qwen";
    ag.lastPromptTokens = c.used;
    ag.maxContextTokens = c.configured;
    ag.contextLength = c.max;
    ag.warmStartError = c.warm;
    std::ostringstream out;
    showContext(ag, out);
    EXPECT_EQ(out.str(), c.want);
  }
}

// Every test gets its own directory and store, so files written by one test never reach another.
class ShowSettingsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  config::FileSettingsStore store_{dir_.path(), Environment()};
};

TEST_F(ShowSettingsTest, DefaultsWhenTheFileIsMissing) {
  std::ostringstream out;
  showSettings(store_, out);
  // With no file, the store's defaults are shown: an empty URL and model, a context size of 0 and
  // the ollama kind.
  EXPECT_EQ(out.str(), " " + kDim + ".nimbrel/settings.json" + kReset + "\n" +
                           " backend               " + kOrange + "{  0 ollama}" + kReset + "\n" +
                           " max_tool_iterations   " + kOrange + "100" + kReset + "\n" +
                           " web_search            " + kOrange + "{}" + kReset + "\n");
  // Reading created the file.
  EXPECT_FALSE(dir_.Read(".nimbrel/settings.json").empty());
}

TEST_F(ShowSettingsTest, ShowsTheFileNotTheRunningRecord) {
  dir_.Write(".nimbrel/settings.json",
             R"({"backend": {"url": "http://h:1", "model": "m", "ctx_size": 4096}})");
  std::ostringstream out;
  showSettings(store_, out);
  // Only the backend line is checked, by search, so the other defaulted lines may change without
  // breaking this test.
  EXPECT_NE(
      out.str().find(" backend               " + kOrange + "{http://h:1 m 4096 ollama}" + kReset),
      std::string::npos)
      << out.str();
}

TEST_F(ShowSettingsTest, MalformedFileIsANotice) {
  dir_.Write(".nimbrel/settings.json", "{not json");
  std::ostringstream out;
  showSettings(store_, out);
  // A file that will not parse yields one parenthesised notice line and no settings at all.
  EXPECT_TRUE(out.str().starts_with(" (could not read settings: ")) << out.str();
  EXPECT_TRUE(out.str().ends_with(")\n"));
  EXPECT_EQ(out.str().find("backend"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::shell
