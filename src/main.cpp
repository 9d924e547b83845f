// Start-up wiring: parse the command line, load the settings and project
// instructions, confine the tools to the workspace, run onboarding when no
// server or model is set, build the client, console, approver and agent, and
// hand control to the interactive loop, or with -p run one turn for a script.
// Every failure before the loop starts is fatal: one word of context and the
// error on standard error, status 1 (2 for a one-shot run's configuration).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "backend/server.h"
#include "base/context.h"
#include "base/env.h"
#include "base/http.h"
#include "base/no_color.h"
#include "config/agents.h"
#include "config/settings.h"
#include "console/console_ui.h"
#include "console/markdown.h"
#include "session/journal.h"
#include "shell/approver.h"
#include "shell/banner.h"
#include "shell/history.h"
#include "shell/interrupt_posix.h"
#include "shell/onboard.h"
#include "shell/oneshot.h"
#include "shell/options.h"
#include "shell/policy_approver.h"
#include "shell/repl.h"
#include "term/line_reader.h"
#include "term/terminal.h"
#include "tools/bash.h"
#include "tools/file_tools.h"
#include "tools/find.h"
#include "tools/print_tree.h"
#include "tools/registry.h"
#include "tools/sandbox_posix.h"
#include "tools/search.h"
#include "tools/web_search.h"
#include "tools/workspace.h"

namespace {

// The size of the terminal behind standard output, for the console.
nimbrel::console::ScreenSize stdoutSize() {
  const nimbrel::term::Size sz = nimbrel::term::GetSize(STDOUT_FILENO);
  return {sz.Rows, sz.Cols};
}

[[noreturn]] void fatal(std::string_view word, const std::string& message, int status = 1) {
  std::fprintf(stderr, "%.*s %s\n", static_cast<int>(word.size()), word.data(), message.c_str());
  nimbrel::FinishHttpLoad();
  std::exit(status);
}

// parseArgs handles the command line (shell/options.h): help prints the usage
// with status 0, a usage error its line and the usage with status 2.
nimbrel::shell::Options parseArgs(int argc, char** argv) {
  auto parsed = nimbrel::shell::ParseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  const std::string usage = nimbrel::shell::UsageText(argv[0]);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().Message().c_str(), usage.c_str());
    std::exit(2);
  }
  if (parsed->Help) {
    std::fputs(usage.c_str(), stderr);
    std::exit(0);
  }
  return *parsed;
}

// clientOptions gathers what a client is built with: the protocol, the
// API key from NIMBREL_API_KEY (held in memory only), the configured window,
// and NIMBREL_STREAM_IDLE_TIMEOUT_MS, which, when it holds a positive whole
// number, replaces the 300 s of silence a chat stream may keep: fault tests
// use it to see a stalled server cut off quickly.
nimbrel::backend::ClientOptions clientOptions(const std::string& api,
                                              const nimbrel::config::Settings& s,
                                              const nimbrel::Environment& env) {
  nimbrel::backend::ClientOptions opts{
      .Api = api, .APIKey = env.Get("NIMBREL_API_KEY"), .CtxSize = s.Backend.CtxSize};
  if (const std::string ms = env.Get("NIMBREL_STREAM_IDLE_TIMEOUT_MS"); !ms.empty()) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(ms.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && v > 0) opts.IdleTimeout = std::chrono::milliseconds(v);
  }
  return opts;
}

}  // namespace

using namespace nimbrel;

namespace {

// runPrint is the one-shot run (-p): the overrides apply to this run only
// (the agent gets a store that never writes), onboarding never runs and
// approvals follow --allow. Returns the exit status.
int runPrint(const shell::Options& opts, const std::shared_ptr<config::Settings>& s,
             const std::shared_ptr<config::SettingsStore>& store,
             const std::vector<std::string>& instructions,
             const std::shared_ptr<const tools::Workspace>& workspace,
             const std::shared_ptr<tools::Registry>& registry, const Environment& env) {
  if (!opts.Host.empty()) {
    s->Backend.Url = opts.Host;
    while (s->Backend.Url.ends_with('/')) s->Backend.Url.pop_back();
  }
  if (!opts.Model.empty()) s->Backend.Model = opts.Model;
  if (s->Backend.Url.empty()) {
    fatal(
        "setup:", "no Ollama server set: set backend.url in .nimbrel/settings.json or pass --host",
        shell::kExitUsage);
  }
  if (s->Backend.Model.empty()) {
    fatal("setup:", "no model set: set backend.model in .nimbrel/settings.json or pass --model",
          shell::kExitUsage);
  }
  std::vector<std::string> toolNames;
  for (const tools::Tool* t : registry->List()) toolNames.push_back(t->Name());
  if (auto r = shell::CheckAllowed(opts.Allow, toolNames); !r) {
    fatal("usage:", r.error().Message(), shell::kExitUsage);
  }
  // Nobody sees an approval question here, so the warning that commands run
  // unconfined goes to standard error whenever they may run at all.
  const auto& allow = opts.Allow;
  if (!tools::SandboxAvailable() && (std::ranges::find(allow, "run_bash") != allow.end() ||
                                     std::ranges::find(allow, shell::kAllowAll) != allow.end())) {
    std::fprintf(stderr, "warning: %s\n", std::string(tools::kSandboxUnavailableNotice).c_str());
  }
  auto prompt = shell::ReadPrompt(*opts.Prompt, std::cin);
  if (!prompt) fatal("prompt:", prompt.error().Message(), shell::kExitUsage);

  auto approver =
      std::make_shared<shell::PolicyApprover>(opts.Allow, [registry](const std::string& name) {
        const tools::Tool* t = registry->Get(name);
        return t != nullptr ? t->Name() : name;
      });
  auto ui = std::make_shared<shell::OneShotUI>(opts.Output, std::cout, std::cerr);
  agent::Agent ag(backend::NewBackend(s->Backend.Url, clientOptions(s->Backend.Api, *s, env)),
                  registry, approver, ui, s, std::make_shared<shell::RunOnlyStore>(store),
                  instructions, workspace->Root(),
                  [&env, s](const std::string& url) -> std::shared_ptr<backend::Backend> {
                    return backend::NewBackend(url, clientOptions(s->Backend.Api, *s, env));
                  });
  // Sessions: once conversations are saved, SessionFile names this run's.
  const shell::RunInfo info{.Model = s->Backend.Model,
                            .Server = s->Backend.Url,
                            .Workspace = workspace->Root(),
                            .SessionFile = std::nullopt};
  return shell::RunOneShot(ag, *ui, info, *prompt);
}

}  // namespace

namespace {

int runProgram(int argc, char** argv) {
  const shell::Options opts = parseArgs(argc, argv);
  const std::string& arg = opts.Workspace;
  // In a one-shot run a bad configuration is the caller's to fix: status 2.
  const int setupStatus = opts.Prompt ? shell::kExitUsage : 1;
  // A one-shot run asks the server at once: libcurl loads while the settings
  // are read. The interactive program loads it once the prompt is up (the
  // start-up work's first request does), or while onboarding waits for
  // the user.
  if (opts.Prompt) StartHttpLoad();
  const Environment env = Environment::FromProcess();
  // NO_COLOR (set and not empty): every colour change is dropped on the way
  // out. The buffer lives as long as the process; cout flushes through it at
  // exit.
  if (!env.Get("NO_COLOR").empty()) std::cout.rdbuf(new NoColorBuf(std::cout.rdbuf()));

  // The workspace settings live in the working directory, whatever the
  // workspace argument names.
  auto store = std::make_shared<config::FileSettingsStore>(".", env);
  auto settings = store->Load();
  if (!settings) fatal("settings:", settings.error().Message(), setupStatus);
  std::shared_ptr<config::Settings> s = *settings;

  const std::string root = arg.empty() ? "." : arg;
  auto agents = config::LoadAgents(root);
  if (!agents) fatal("AGENTS.md:", agents.error().Message(), setupStatus);
  for (const std::string& w : agents->warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());

  auto ws = tools::Workspace::New(root);
  if (!ws) fatal("workspace:", ws.error().Message(), setupStatus);
  std::shared_ptr<const tools::Workspace> workspace = *ws;

  auto registry = std::make_shared<tools::Registry>();
  registry->Register(std::make_shared<tools::ReadFile>(workspace));
  registry->Register(std::make_shared<tools::ListDir>(workspace));
  registry->Register(std::make_shared<tools::PrintTree>(workspace));
  auto editTool = std::make_shared<tools::EditFile>(workspace);
  auto writeTool = std::make_shared<tools::WriteFile>(workspace);
  registry->Register(editTool);
  registry->Register(writeTool);
  registry->Register(
      std::make_shared<tools::BashSafe>(workspace, tools::kBashTimeout, env.Get("PATH")));
  registry->Register(std::make_shared<tools::Search>(workspace));
  registry->Register(std::make_shared<tools::Find>(workspace));
  if (!s->WebSearch.Url.empty()) {
    // The results are rendered by a short-lived console on standard output,
    // so they wrap to the terminal's width at the time of the search.
    registry->Register(
        std::make_shared<tools::WebSearch>(s->WebSearch.Url, [](const std::string& md) {
          return console::NewConsoleUI(std::cout, stdoutSize)->RenderMarkdown(md);
        }));
  }

  if (opts.Prompt) return runPrint(opts, s, store, agents->contents, workspace, registry, env);

  // Prompts typed at the terminal are kept per user; without a place for
  // them the program runs on without history.
  auto historyPath = shell::HistoryPath(env);
  if (!historyPath) {
    std::fprintf(stderr, "warning: prompt history off: %s\n",
                 historyPath.error().Message().c_str());
  }
  shell::History history(historyPath.value_or(""), workspace->Root());

  term::LineReader reader(STDIN_FILENO, std::cout);
  // At the terminal Ctrl+C never ends the program, not even in the moment
  // between two waits when neither the editor nor a watcher has it.
  std::optional<shell::InterruptAbsorber> absorber;
  if (reader.IsTTY()) absorber.emplace();
  // Without COLORFGBG the terminal itself is asked; one that does not answer
  // within a moment keeps the dark palette.
  bool dark = console::darkBackground(env);
  if (env.Get("COLORFGBG").empty() && stdoutSize().Cols > 0) {
    dark = reader.BackgroundIsDark(std::chrono::milliseconds(150)).value_or(dark);
  }
  console::UseDarkBackground(dark);

  // What each server named so far speaks: a probe of a new address (in
  // onboarding and /backend) finds out, and the client built for that address
  // follows it.
  backend::ServerApis apis;
  apis.Remember(s->Backend.Url, s->Backend.Api);
  auto probe = [&apis, &env](const Ctx& ctx,
                             const std::string& url) -> Result<std::vector<backend::ModelInfo>> {
    auto found = backend::ProbeServer(ctx, url, env.Get("NIMBREL_API_KEY"));
    if (!found) return Fail(found.error());
    apis.Remember(url, found->Api);
    return std::move(found->Models);
  };

  if (s->Backend.Url.empty() || s->Backend.Model.empty()) {
    StartHttpLoad();
    auto listModels = [&](const std::string& url) {
      Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
      // Ctrl+C ends the listing and leads back to the server menu.
      shell::InterruptWatcher watch(ctx);
      return probe(ctx, url);
    };
    if (auto r = shell::Onboard(s.get(), reader, std::cout, listModels, env); !r) {
      fatal("setup:", r.error().Message());
    }
    s->Backend.Api = apis.Lookup(s->Backend.Url, s->Backend.Api);
    if (auto r = store->Save(*s); !r) fatal("saving settings:", r.error().Message());
  }

  std::shared_ptr<backend::Backend> client =
      backend::NewBackend(s->Backend.Url, clientOptions(s->Backend.Api, *s, env));
  std::shared_ptr<console::ConsoleUI> ui = console::NewConsoleUI(std::cout, stdoutSize);
  // Where the kernel offers no sandbox, the user hears it with the first
  // approval question and in /settings.
  const std::string sandboxNotice =
      tools::SandboxAvailable() ? "" : std::string(tools::kSandboxUnavailableNotice);
  std::shared_ptr<shell::CLIApprover> cli = shell::NewCLIApprover(reader, std::cout);
  cli->FirstNotice = sandboxNotice;
  std::shared_ptr<agent::Approver> approver = cli;
  agent::Agent ag(client, registry, approver, ui, s, store, agents->contents, workspace->Root(),
                  // Called by a server switch with the settings record it
                  // saves next: the protocol found for the address goes in.
                  [&env, &apis, s](const std::string& url) -> std::shared_ptr<backend::Backend> {
                    s->Backend.Api = apis.Lookup(url, s->Backend.Api);
                    return backend::NewBackend(url, clientOptions(s->Backend.Api, *s, env));
                  });
  // Every conversation is saved as it happens; file changes are checkpointed
  // for /undo. Only the newest sessions of the workspace are kept.
  ag.KeepSessions = true;
  editTool->Checkpoints = &ag;
  writeTool->Checkpoints = &ag;
  session::PruneSessions(workspace->Root());
  std::string resumePath, startNotice;
  if (opts.Continue) {
    resumePath = session::NewestSession(workspace->Root());
    if (resumePath.empty())
      startNotice = "no saved conversation in this workspace: a new one starts";
  }

  auto repl = shell::New(ag, reader, std::cout,
                         {.Streaming = [&] { return ui->ToggleStreaming(); },
                          .Reasoning = [&] { return ui->ToggleReasoning(); }},
                         {.Settings = s.get(),
                          .ServerModels = probe,
                          .Store = store.get(),
                          .SettingsNotice = sandboxNotice,
                          .Env = env,
                          .Prompts = &history,
                          .ResumePath = resumePath,
                          .ResumeMenu = opts.Resume && !opts.Continue,
                          .StartNotice = startNotice});
  // Asking the server for the window and warming the model begin once the
  // prompt is up: on a small machine they would otherwise delay it.
  reader.OnPromptShown = [&ag] { ag.BeginStartup(); };
  repl->Run([&] { return shell::Greeting(s.get(), workspace->Root()); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = runProgram(argc, argv);
  // Every exit waits for a libcurl load still under way (see FinishHttpLoad).
  FinishHttpLoad();
  return status;
}
