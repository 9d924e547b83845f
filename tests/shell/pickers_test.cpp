/*
 * Tests the model and backend pickers against FakeAgent, using readers over a pipe (numbered
 * menus) or a fake terminal (arrow-key menus, where q cancels). The fixture points the per-user
 * config directory at a fresh temporary directory through XDG_CONFIG_HOME and shares one settings
 * record with the agent. It replaces server probing with a lambda that answers from servers_ and
 * records each URL it probes. Tests compare what the menus draw and what the shell prints as
 * separate streams. They also check the order of agent calls and whether a host was written to the
 * remembered-hosts file.
 */
#include "shell/pickers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "config/global.h"
#include "shell/shell_fakes.h"
#include "support/temp_dir.h"

namespace nimbrel::shell {
namespace {

using nimbrel::testing::TempDir;
using testing::FakeAgent;
using testing::model;
using testing::PipedReader;

using Models = std::vector<backend::ModelInfo>;

// The per-user file lives in a fresh directory; the agent shares a settings
// record with the test, like the real one does.
class PickerTest : public ::testing::Test {
 protected:
  PickerTest() {
    settings_.Backend.Url = "http://old:1";
    settings_.Backend.Model = "old-model";
    // With settings_ attached, the fake agent's SetBackend and successful ModelCommand write into
    // the same record the test reads.
    ag_.settings = &settings_;
    ag_.models = Models{model("a"), model("b")};
  }

  // Reads the remembered-hosts file under the temporary config directory. A missing file reads as
  // empty text, so find-based checks on it simply find nothing.
  std::string remembered() const {
    auto text = ReadFile(config_.path() + "/nimbrel/global-settings.json");
    return text ? *text : "";
  }

  // Lists models for the servers in servers_; other addresses are unreachable.
  ServerModelsFn probe() {
    // Every probe must carry a deadline. Any URL missing from servers_ fails with "connection
    // refused", which is the text the "couldn't reach" line shows.
    return [this](const Ctx& ctx, const std::string& url) -> Result<Models> {
      probed_.push_back(url);
      EXPECT_TRUE(ctx->Deadline().has_value());
      auto it = servers_.find(url);
      if (it == servers_.end()) return Fail("connection refused");
      return it->second;
    };
  }

  TempDir config_;
  // The picker functions and remembered() both resolve the per-user file through this variable, so
  // they agree on the same temporary file.
  Environment env_{{{"XDG_CONFIG_HOME", config_.path()}}};
  config::Settings settings_;
  FakeAgent ag_;
  std::ostringstream menus_;  // what the line reader draws
  std::ostringstream out_;    // what the shell prints
  std::map<std::string, Models> servers_;
  std::vector<std::string> probed_;
};

// Input "2" selects the second listed model, "b". The listing and the switch are the two contexts
// recorded in kept.
TEST_F(PickerTest, ChooseModelListsAndSwitchesUnderTheirOwnDeadlines) {
  PipedReader in("2\n", menus_);
  chooseModel(ag_, *in, out_);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(ag_.calls, (std::vector<std::string>{"AvailableModels", "ModelCommand /model b"}));
  EXPECT_NE(menus_.str().find(" Select a model:\n"), std::string::npos) << menus_.str();
  // The switch gets a deadline of its own, set once the menu has closed: a
  // user who takes longer than the listing's deadline to choose still
  // switches.
  ASSERT_EQ(ag_.kept.size(), 2u);
  EXPECT_NE(ag_.kept[0], ag_.kept[1]);
  ASSERT_TRUE(ag_.kept[0]->Deadline() && ag_.kept[1]->Deadline());
  // A later deadline on the second context shows that it was created after the menu closed, rather
  // than reusing the listing's deadline.
  EXPECT_GT(*ag_.kept[1]->Deadline(), *ag_.kept[0]->Deadline());
}

// Each case breaks one step and expects a single parenthesised notice on the output stream. The
// broken steps are: listing fails, an empty list, an unrecognised menu answer, end of input
// (reported as EOF), and the agent refusing the model.
TEST_F(PickerTest, ChooseModelNotices) {
  struct Case {
    std::string name;
    std::string input;
    Result<Models> models;
    Result<void> modelCommand;
    std::string want;
  };
  const Case kCases[] = {
      {"listing fails",
       "1\n",
       std::unexpected(Error("connection refused")),
       {},
       " (could not list models: connection refused)\n"},
      {"no models", "1\n", Models{}, {}, " (no tool-capable models installed on the server)\n"},
      {"menu error",
       "x\n",
       Models{model("a")},
       {},
       " (model selection failed: select: unrecognized choice \"x\")\n"},
      {"end of input", "", Models{model("a")}, {}, " (model selection failed: EOF)\n"},
      {"change refused", "1\n", Models{model("a")},
       std::unexpected(Error("model a not available: context deadline exceeded")),
       " (error setting model: model a not available: context deadline exceeded)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeAgent ag;
    ag.models = c.models;
    ag.modelCommandResult = c.modelCommand;
    std::ostringstream out;
    PipedReader in(c.input, menus_);
    chooseModel(ag, *in, out);
    EXPECT_EQ(out.str(), c.want);
  }
}

// On a terminal, the menu starts on the current model "b", so a bare Enter switches to it. "q"
// cancels, prints "(model unchanged)", and makes no ModelCommand call.
TEST_F(PickerTest, ChooseModelPreselectsAndCancels) {
  settings_.Backend.Model = "b";
  {
    auto in = testing::terminalReader("\r", menus_);
    chooseModel(ag_, *in, out_);
    EXPECT_EQ(ag_.calls.back(), "ModelCommand /model b");
  }
  auto in = testing::terminalReader("q", menus_);
  chooseModel(ag_, *in, out_);
  EXPECT_EQ(out_.str(), " (model unchanged)\n");
}

// The menu lists the built-in localhost host first, then the remembered hosts, then the custom
// entry. With one host remembered, choice "2" is that host.
TEST_F(PickerTest, BackendMenuOffersDefaultRememberedAndCustom) {
  ASSERT_TRUE(config::AddBackendURL(env_, "http://gpu:11434"));
  PipedReader in("2\n", menus_);
  auto url = chooseBackendURL(*in, env_);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://gpu:11434");
  EXPECT_TRUE(
      menus_.str().starts_with(" Ollama backend:\n"
                               "    1 http://localhost:11434\n"
                               "    2 http://gpu:11434\n"
                               "    3 Enter a custom host…\n"))
      << menus_.str();
  EXPECT_EQ(backendStyle().Url, "38;5;215");
  EXPECT_EQ(backendStyle().Selected, "38;5;215");
}

// Cancelling the server menu probes nothing and prints nothing, and the agent is never called.
TEST_F(PickerTest, CancelledServerMenuPrintsNothing) {
  auto in = testing::terminalReader("q", menus_);
  chooseBackend(ag_, *in, out_, probe(), &settings_, env_);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(ag_.calls.empty());
}

TEST_F(PickerTest, TypedHostIsCompletedSwitchedAndRememberedAsTyped) {
  servers_["http://gpu:11434/"] = {model("m")};
  ag_.models = Models{model("m")};
  PipedReader in("2\n  gpu:11434/ \n1\n", menus_);
  chooseBackend(ag_, *in, out_, probe(), &settings_, env_);
  EXPECT_EQ(out_.str(),
            "  connecting to http://gpu:11434/ …\n"
            "  ✓ m on http://gpu:11434/\n\n");
  EXPECT_EQ(ag_.calls, (std::vector<std::string>{"SetBackend http://gpu:11434/", "AvailableModels",
                                                 "ModelCommand /model m"}));
  EXPECT_NE(remembered().find("\"http://gpu:11434/\""), std::string::npos) << remembered();
}

// Input trace: "2" with an empty host brings the menu back without probing. "2" then "down:1" is
// probed and unreachable. "2" then "empty:1" is reachable but has no models. "1" takes the default
// host, and "1" picks m. probed_ lists only three URLs, so the empty host was never probed.
TEST_F(PickerTest, ServersThatDoNotQualifyShowTheMenuAgain) {
  servers_["http://empty:1"] = {};
  servers_["http://localhost:11434"] = {model("m")};
  ag_.models = Models{model("m")};
  // An empty host, an unreachable one, one without models, then the default.
  PipedReader in("2\n\n2\ndown:1\n2\nempty:1\n1\n1\n", menus_);
  chooseBackend(ag_, *in, out_, probe(), &settings_, env_);
  EXPECT_EQ(probed_, (std::vector<std::string>{"http://down:1", "http://empty:1",
                                               "http://localhost:11434"}));
  EXPECT_EQ(out_.str(),
            "  connecting to http://down:1 …\n"
            "  ✗ couldn't reach http://down:1 (connection refused)\n\n"
            "  connecting to http://empty:1 …\n"
            "  ✗ reachable but no tool-capable models installed\n"
            "  connecting to http://localhost:11434 …\n"
            "  ✓ m on http://localhost:11434\n\n");
  // The agent was touched only once a server qualified.
  EXPECT_EQ(ag_.calls.front(), "SetBackend http://localhost:11434");
}

// Each case lets the default server qualify and then fails one later step. wantCalls shows that
// the agent calls stop at the failing step. The probe still succeeds first, so every output starts
// with the connecting line.
TEST_F(PickerTest, FailuresAfterTheSwitch) {
  servers_["http://localhost:11434"] = {model("m")};
  struct Case {
    std::string name;
    std::string input;
    Result<void> setBackend;
    Result<Models> models;
    Result<void> modelCommand;
    std::string wantNotice;
    std::vector<std::string> wantCalls;
  };
  const std::string set = "SetBackend http://localhost:11434";
  const Case kCases[] = {
      {"save fails",
       "1\n",
       std::unexpected(Error("open .nimbrel/settings.json: denied")),
       Models{model("m")},
       {},
       " (failed to switch backend: open .nimbrel/settings.json: denied)\n",
       {set}},
      {"listing fails",
       "1\n",
       {},
       std::unexpected(Error("EOF")),
       {},
       " (could not list models after switch: EOF)\n",
       {set, "AvailableModels"}},
      {"menu error",
       "1\nx\n",
       {},
       Models{model("m")},
       {},
       " (model selection failed: select: unrecognized choice \"x\")\n",
       {set, "AvailableModels"}},
      {"change refused",
       "1\n1\n",
       {},
       Models{model("m")},
       std::unexpected(Error("model m not available: 404")),
       " (error setting model: model m not available: 404)\n",
       {set, "AvailableModels", "ModelCommand /model m"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeAgent ag;
    ag.setBackendResult = c.setBackend;
    ag.models = c.models;
    ag.modelCommandResult = c.modelCommand;
    std::ostringstream out;
    PipedReader in(c.input, menus_);
    chooseBackend(ag, *in, out, probe(), &settings_, env_);
    EXPECT_EQ(out.str(), "  connecting to http://localhost:11434 …\n" + c.wantNotice);
    EXPECT_EQ(ag.calls, c.wantCalls);
  }
  // The server is remembered only once a model has been set on it.
  EXPECT_EQ(remembered().find("\"http://localhost:11434\",\n"), std::string::npos) << remembered();
}

// Cancelling the model menu brings back the server used before, so the
// agent, the settings and the greeting agree and "backend unchanged" is true.
TEST_F(PickerTest, CancelledModelMenuSwitchesBack) {
  servers_["http://new:2"] = {model("m")};
  auto in = testing::terminalReader(
      "2\r"
      "new:2\r"
      "q",
      menus_);
  chooseBackend(ag_, *in, out_, probe(), &settings_, env_);
  EXPECT_EQ(ag_.calls, (std::vector<std::string>{"SetBackend http://new:2", "AvailableModels",
                                                 "SetBackend http://old:1"}));
  EXPECT_EQ(settings_.Backend.Url, "http://old:1");
  EXPECT_EQ(settings_.Backend.Model, "old-model");
  EXPECT_EQ(out_.str(), "  connecting to http://new:2 …\n (backend unchanged)\n");
  EXPECT_EQ(remembered().find("new:2"), std::string::npos);
}

TEST_F(PickerTest, FailedWayBackIsReported) {
  servers_["http://new:2"] = {model("m")};
  auto in = testing::terminalReader(
      "2\r"
      "new:2\r"
      "q",
      menus_);
  // The switch to the new server saves; the way back cannot.
  ag_.setBackendResults = {Result<void>{}, std::unexpected(Error("disk full"))};
  chooseBackend(ag_, *in, out_, probe(), &settings_, env_);
  // The failed way back is reported in place of "(backend unchanged)".
  EXPECT_EQ(out_.str(), "  connecting to http://new:2 …\n (failed to switch backend: disk full)\n");
  EXPECT_EQ(ag_.calls.back(), "SetBackend http://old:1");
}

}  // namespace
}  // namespace nimbrel::shell
