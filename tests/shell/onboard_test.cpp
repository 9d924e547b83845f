/*
 * Tests first-run setup and the formatting helpers it uses. trimZero and humanSize format numbers,
 * and modelRows lays out the model table. The OnboardTest fixture runs Onboard with scripted
 * input, a fake model lister keyed by server address, and a temporary config directory. The tests
 * then check the chosen settings, the printed text, the order of addresses tried, and the saved
 * global settings file. Piped input answers menus by number, while terminal readers feed key
 * sequences to the arrow-key menus.
 */
#include "shell/onboard.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "config/global.h"
#include "shell/shell_fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::shell {
namespace {

using nimbrel::testing::ScopedEnv;
using nimbrel::testing::TempDir;
using testing::model;
using testing::PipedReader;

// Used so sizes in the cases are whole multiples of a gibibyte, printed as whole GB.
constexpr int64_t kGiB = int64_t{1} << 30;

// Builds a UTC time at the given hour, noon by default, so a zone shift of under twelve hours
// keeps the same calendar date.
std::chrono::system_clock::time_point utcDate(int y, unsigned m, unsigned d, int hour = 12) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
         std::chrono::hours{hour};
}

TEST(TrimZero, OneDecimalWithoutTrailingZero) {
  struct Case {
    double v;
    std::string want;
  };
  // One decimal, then a trailing ".0" is dropped: 4.0 gives "4", 12.04 rounds to 12.0 and gives
  // "12", 1023.96 gives "1024". Ties go to the even digit, so 0.25 gives "0.2" and 0.75 gives
  // "0.8".
  const Case kCases[] = {
      {4.0, "4"},    {4.68, "4.7"}, {1023.96, "1024"}, {1.5, "1.5"},    {0.25, "0.2"},
      {0.75, "0.8"}, {0.0, "0"},    {12.04, "12"},     {100.05, "100"},  // 100.05 is stored just
                                                                         // below the half
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(trimZero(c.v), c.want);
  }
}

TEST(HumanSize, UnitsOf1024) {
  struct Case {
    int64_t b;
    std::string want;
  };
  // 1048575 B is 1023.999 KB, which is below 1024 and so stays in KB, printing "1024 KB" after
  // rounding. 4683087332 B is about 4.36 GB, printed "4.4 GB". 1 << 40 stays in GB as 1024.
  const Case kCases[] = {
      {0, "0 B"},         {1023, "1023 B"},          {1024, "1 KB"},
      {1536, "1.5 KB"},   {1048575, "1024 KB"},      {1048576, "1 MB"},
      {3 * kGiB, "3 GB"}, {4'683'087'332, "4.4 GB"}, {int64_t{1} << 40, "1024 GB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(humanSize(c.b), c.want);
  }
}

TEST(ModelRows, AlignsNamesSizesAndDates) {
  std::vector<std::string> rows;
  {
    // Dates are calendar dates in the local zone.
    ScopedEnv tz("TZ", "UTC");
    // tzset makes the C library reread TZ, so local-time dates come out in UTC here. It is called
    // again below, after the scope restores TZ.
    tzset();
    rows = modelRows({model("a", 3 * kGiB, utcDate(2024, 5, 17)), model("bbbb", 512)});
  }
  tzset();
  ASSERT_EQ(rows.size(), 2u);
  // Names are padded to the longest name, four here, then three spaces, sizes right-aligned to
  // width five ("512 B"), then three spaces and the date. A model without a date still ends in the
  // separator.
  EXPECT_EQ(rows[0], "a       3 GB   2024-05-17");
  EXPECT_EQ(rows[1], "bbbb   512 B   ");

  // No sizes at all: the size column is empty but the separators stay.
  EXPECT_EQ(modelRows({model("x"), model("yy", -1)}),
            (std::vector<std::string>{"x       ", "yy      "}));
  // Names from the server cannot carry escape sequences onto the screen.
  const std::string shown = modelRows({model("m\x1b[2J")})[0];
  // The escape byte is replaced by another character, and the rest of the name is kept.
  EXPECT_TRUE(shown.starts_with("m\xef\xbf\xbd[2J")) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

// Onboarding in piped mode: menus read numbers, "host: " reads a line.
class OnboardTest : public ::testing::Test {
 protected:
  // Runs onboarding with `input` on standard input. listModels answers from
  // `servers` (address -> models); other addresses are unreachable.
  Result<void> onboard(const std::string& input) {
    // Each call builds a fresh reader over input, while out_ and asked_ accumulate across calls
    // within one test.
    PipedReader in(input, out_);
    return Onboard(
        &s_, *in, out_,
        [this](const std::string& url) -> Result<std::vector<backend::ModelInfo>> {
          // Every lookup is recorded, reachable or not, so tests can check which addresses were
          // tried and in what order.
          asked_.push_back(url);
          auto it = servers_.find(url);
          // The unreachable case expects this exact message inside its error line.
          if (it == servers_.end()) return Fail("dial tcp: connection refused");
          return it->second;
        },
        env_);
  }

  // A missing or unreadable file reads as an empty string.
  std::string globalFile() const {
    auto text = ReadFile(config_.path() + "/nimbrel/global-settings.json");
    return text ? *text : "";
  }

  TempDir config_;
  // XDG_CONFIG_HOME points at the temporary directory, so saved global settings stay out of the
  // real configuration.
  Environment env_{{{"XDG_CONFIG_HOME", config_.path()}}};
  config::Settings s_;
  std::ostringstream out_;
  std::map<std::string, std::vector<backend::ModelInfo>> servers_;
  std::vector<std::string> asked_;
};

TEST_F(OnboardTest, CustomHostWithoutSchemeThenModelThenNoWebSearch) {
  // Input trace: 2 picks custom, and the host is typed with spaces around it. Those are trimmed
  // and the scheme is added. Then 2 picks the second model and 1 declines web search.
  servers_["http://gpu-box:11434"] = {model("llama3.1", 5 * kGiB), model("qwen2.5-coder", kGiB)};
  // Server menu: 1 default, 2 custom. Then the host, the model, web search: skip.
  ASSERT_TRUE(onboard("2\n  gpu-box:11434  \n2\n1\n"));
  EXPECT_EQ(s_.Backend.Url, "http://gpu-box:11434");
  EXPECT_EQ(s_.Backend.Model, "qwen2.5-coder");
  EXPECT_EQ(s_.WebSearch.Url, "");
  EXPECT_EQ(asked_, std::vector<std::string>{"http://gpu-box:11434"});

  const std::string out = out_.str();
  EXPECT_TRUE(out.starts_with(" Welcome to Nimbrel Daro — let's get you set up.\n\n")) << out;
  EXPECT_NE(out.find(" Backend:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("http://localhost:11434"), std::string::npos);
  EXPECT_NE(out.find("Enter a custom backend…"), std::string::npos);
  EXPECT_NE(out.find("host: "), std::string::npos);
  EXPECT_NE(out.find("  connecting to http://gpu-box:11434 …\n"), std::string::npos) << out;
  EXPECT_NE(out.find("llama3.1        5 GB   "), std::string::npos) << out;
  EXPECT_NE(out.find("  ✓ qwen2.5-coder on http://gpu-box:11434\n\n"), std::string::npos);
  EXPECT_NE(out.find("Configure web search (SearXNG)?"), std::string::npos);
  // Piped mode never clears the screen.
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);

  // The server is remembered for every workspace; nothing for web search.
  EXPECT_EQ(globalFile(),
            "{\n  \"backend_urls\": [\n    \"http://localhost:11434\",\n"
            "    \"http://gpu-box:11434\"\n  ],\n  \"web_search_urls\": []\n}\n");
}

TEST_F(OnboardTest, AddressFromSettingsSkipsTheServerMenu) {
  // With an address preset, the first input line already answers the model menu: 2 picks "b", then
  // 1 skips web search.
  s_.Backend.Url = "http://from-env:1";
  s_.Backend.Model = "b";
  servers_["http://from-env:1"] = {model("a"), model("b")};
  ASSERT_TRUE(onboard("2\n1\n"));
  const std::string out = out_.str();
  EXPECT_TRUE(
      out.starts_with(" Welcome to Nimbrel Daro — let's get you set up.\n\n"
                      "  connecting to http://from-env:1 …\n"))
      << out;
  EXPECT_EQ(out.find("Backend:"), std::string::npos);
  EXPECT_EQ(s_.Backend.Model, "b");
}

TEST_F(OnboardTest, UnreachableAndEmptyServersAskAgain) {
  servers_["http://empty:1"] = {};
  servers_["http://localhost:11434"] = {model("m")};
  s_.Backend.Url = "http://down:1";
  // down (from settings) fails, then the menu: custom "empty:1", then default.
  ASSERT_TRUE(onboard("2\nempty:1\n1\n1\n1\n"));
  EXPECT_EQ(asked_, (std::vector<std::string>{"http://down:1", "http://empty:1",
                                              "http://localhost:11434"}));
  EXPECT_EQ(s_.Backend.Url, "http://localhost:11434");
  EXPECT_EQ(s_.Backend.Model, "m");
  const std::string out = out_.str();
  EXPECT_NE(out.find("  ✗ couldn't reach http://down:1 (dial tcp: connection refused)\n\n"),
            std::string::npos)
      << out;
  // An empty model list produces the same message as a list without tool-capable models.
  EXPECT_NE(out.find("  ✗ http://empty:1 is reachable, but none of its models support tool "
                     "calling,\n"
                     "    which nimbrel needs to read/edit files and run commands.\n"
                     "    Install a tool-capable model (e.g. `ollama pull qwen2.5-coder`) and "
                     "pick a host again.\n\n"),
            std::string::npos)
      << out;
}

TEST_F(OnboardTest, EmptyTypedHostShowsTheMenuAgain) {
  servers_["https://kept.example"] = {model("m")};
  // A blank host brings the menu back rather than failing. The second 2 then reads a host that
  // already carries a scheme.
  ASSERT_TRUE(onboard("2\n   \n2\n https://kept.example \n1\n1\n"));
  EXPECT_EQ(s_.Backend.Url, "https://kept.example");  // a scheme is kept as typed
  EXPECT_EQ(asked_, std::vector<std::string>{"https://kept.example"});
}

TEST_F(OnboardTest, RememberedServersAreOfferedOnceEach) {
  ASSERT_TRUE(config::LoadGlobalSettings(env_));  // creates the directory
  ASSERT_TRUE(config::SaveGlobalSettings(
      env_, {std::vector<std::string>{"http://other:1", "http://localhost:11434", "http://b:2"},
             std::vector<std::string>{}}));
  servers_["http://b:2"] = {model("m")};
  // The default comes first, then remembered addresses not already shown, so the duplicate default
  // is dropped and 3 is the last remembered one.
  ASSERT_TRUE(onboard("3\n1\n1\n"));
  EXPECT_EQ(s_.Backend.Url, "http://b:2");
  const std::string out = out_.str();
  const std::string menu = out.substr(out.find(" Backend:\n"));
  EXPECT_TRUE(
      menu.starts_with(" Backend:\n"
                       "    1 http://localhost:11434\n"
                       "    2 http://other:1\n"
                       "    3 http://b:2\n"
                       "    4 Enter a custom backend…\n"))
      << menu;
}

TEST_F(OnboardTest, WebSearchTypedAddressIsStoredAndRemembered) {
  servers_["http://localhost:11434"] = {model("m")};
  // Input trace: 1 default server, 1 model, 2 to configure web search, then 1 picks the
  // typed-address entry. An address without a scheme gets one added.
  ASSERT_TRUE(onboard("1\n1\n2\n1\nsearx.lan:8080\n"));
  EXPECT_EQ(s_.WebSearch.Url, "http://searx.lan:8080");
  EXPECT_NE(out_.str().find("  ✓ web search via http://searx.lan:8080\n\n"), std::string::npos);
  EXPECT_NE(globalFile().find("\"web_search_urls\": [\n    \"http://searx.lan:8080\"\n  ]"),
            std::string::npos)
      << globalFile();
}

TEST_F(OnboardTest, WebSearchProblemsLeaveItUnset) {
  servers_["http://localhost:11434"] = {model("m")};
  const std::string kInputs[] = {
      "1\n1\n",            // end of input at the first question
      "1\n1\n1\n",         // "No, skip for now"
      "1\n1\n2\n",         // end of input at the address menu
      "1\n1\n2\n1\n  \n",  // an empty address
      "1\n1\nx\n",         // not a choice
  };
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(input);
    // Settings are reset each round. The preset web search address must survive every failure,
    // while the backend model is still chosen.
    s_ = config::Settings{};
    s_.WebSearch.Url = "http://before";
    // Web search trouble never fails onboarding as a whole.
    EXPECT_TRUE(onboard(input));
    EXPECT_EQ(s_.WebSearch.Url, "http://before");
    EXPECT_EQ(s_.Backend.Model, "m");
  }
}

TEST_F(OnboardTest, MenuErrorsEndOnboarding) {
  servers_["http://localhost:11434"] = {model("m")};
  struct Case {
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"", "EOF"},                                   // end of input at the server menu
      {"9\n", "select: unrecognized choice \"9\""},  // no such entry
      {"2\n", "EOF"},                                // end of input at "host: "
      {"1\n\n", "select: empty input"},              // model menu
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    s_ = config::Settings{};
    auto r = onboard(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // A failed onboarding leaves no model chosen.
    EXPECT_EQ(s_.Backend.Model, "");
  }
}

// The arrow-key menus: the current model is preselected, and cancelling the
// model menu ends setup, even with the server preset (going back would list
// the same server again and never let the user out).
TEST_F(OnboardTest, CurrentModelPreselectedAndCancelEndsSetup) {
  servers_["http://s:1"] = {model("a"), model("b"), model("c")};
  {
    // A lone Enter accepts the preselected entry.
    auto in = testing::terminalReader("\r", out_);
    auto name = selectModel(*in, servers_["http://s:1"], "b");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "b");
  }
  {
    auto in = testing::terminalReader("\r", out_);
    // A current model missing from the list falls back to the first entry.
    auto name = selectModel(*in, servers_["http://s:1"], "not-there");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "a");
  }
  s_.Backend.Url = "http://s:1";
  s_.Backend.Model = "c";
  // q, Escape (keyboard protocol), Ctrl+C and Ctrl+D each leave the menu.
  for (const std::string keys : {"q", "\x1b[27u", "\x03", "\x04"}) {
    SCOPED_TRACE(::testing::PrintToString(keys));
    asked_.clear();
    // The Enter presses after each key would pick a model if that key had not left the menu.
    auto in = testing::terminalReader(keys + "\r\r", out_);
    auto r = Onboard(
        &s_, *in, out_,
        [this](const std::string& url) {
          asked_.push_back(url);
          return Result<std::vector<backend::ModelInfo>>(servers_[url]);
        },
        env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "cancelled");
    // Only one lookup: cancelling the model menu does not return to the server menu.
    EXPECT_EQ(asked_, (std::vector<std::string>{"http://s:1"}));
  }
}

TEST_F(OnboardTest, CancelledServerMenuIsAnError) {
  auto in = testing::terminalReader("q", out_);
  auto r = Onboard(
      &s_, *in, out_,
      [](const std::string&) {
        // Never reached, since cancelling the server menu ends setup before any lookup.
        return Result<std::vector<backend::ModelInfo>>(std::vector<backend::ModelInfo>{});
      },
      env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cancelled");
}

}  // namespace
}  // namespace nimbrel::shell
