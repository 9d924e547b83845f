// Start-up wiring: parse the command line, load the settings and project
// instructions, confine the tools to the workspace, run onboarding when no
// server or model is set, build the client, console, approver and agent, and
// hand control to the interactive loop. Every failure before the loop starts
// is fatal: one word of context and the error on standard error, status 1.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "backend/ollama.h"
#include "base/context.h"
#include "base/env.h"
#include "base/http.h"
#include "config/agents.h"
#include "config/settings.h"
#include "console/console_ui.h"
#include "console/markdown.h"
#include "session/journal.h"
#include "shell/approver.h"
#include "shell/banner.h"
#include "shell/onboard.h"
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

void usage(const char* argv0) {
  std::fprintf(stderr,
               "Usage: %s [options] [workspace-dir]\n\n"
               "  -c, --continue  resume the newest saved conversation of the workspace\n"
               "  -r, --resume    choose a saved conversation of the workspace to resume\n\n"
               "Configuration lives in %s/settings.json and "
               "%s/AGENTS.md,\ncreated with defaults on first run.\n",
               argv0, ".nimbrel", ".nimbrel");
}

[[noreturn]] void fatal(std::string_view word, const std::string& message) {
  std::fprintf(stderr, "%.*s %s\n", static_cast<int>(word.size()), word.data(), message.c_str());
  std::exit(1);
}

// How the conversation starts: new, the newest saved one, or one from a menu.
struct sessionStart {
  bool Continue = false;
  bool Menu = false;
};

// True when name is one of the session options, recorded in start.
bool sessionFlag(std::string_view name, sessionStart& start) {
  if (name == "c" || name == "continue") return start.Continue = true;
  if (name == "r" || name == "resume") return start.Menu = true;
  return false;
}

// parseArgs handles the command line: besides help, only the session options
// are defined, so any other option is an error. Option parsing stops at the
// first argument that does not begin with "-" (a lone "-" is an argument) or
// after "--". Returns the first non-option argument, or "".
std::string parseArgs(int argc, char** argv, sessionStart& start) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (const auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (arg.find('=') == std::string_view::npos && sessionFlag(name, start)) continue;
    if (name == "h" || name == "help") {
      usage(argv[0]);
      std::exit(0);
    }
    std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                 name.data());
    usage(argv[0]);
    std::exit(2);
  }
  return i < argc ? argv[i] : "";
}

// newClient builds the Ollama client for an address. NIMBREL_STREAM_IDLE_TIMEOUT_MS,
// when it holds a positive whole number, replaces the 300 s of silence a chat
// stream may keep: fault tests use it to see a stalled server cut off quickly.
std::shared_ptr<nimbrel::backend::Ollama> newClient(const std::string& url,
                                                    const nimbrel::Environment& env) {
  auto client = nimbrel::backend::NewOllama(url);
  if (const std::string ms = env.Get("NIMBREL_STREAM_IDLE_TIMEOUT_MS"); !ms.empty()) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(ms.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && v > 0) client->IdleTimeout = std::chrono::milliseconds(v);
  }
  return client;
}

}  // namespace

using namespace nimbrel;

int main(int argc, char** argv) {
  sessionStart start;
  const std::string arg = parseArgs(argc, argv, start);
  // libcurl loads while settings are read and the prompt is drawn.
  StartHttpLoad();
  const Environment env = Environment::FromProcess();
  console::UseDarkBackground(console::darkBackground(env));

  // The workspace settings live in the working directory, whatever the
  // workspace argument names.
  auto store = std::make_shared<config::FileSettingsStore>(".", env);
  auto settings = store->Load();
  if (!settings) fatal("settings:", settings.error().Message());
  std::shared_ptr<config::Settings> s = *settings;

  const std::string root = arg.empty() ? "." : arg;
  auto agents = config::LoadAgents(root);
  if (!agents) fatal("AGENTS.md:", agents.error().Message());
  for (const std::string& w : agents->warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());

  auto ws = tools::Workspace::New(root);
  if (!ws) fatal("workspace:", ws.error().Message());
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

  term::LineReader reader(STDIN_FILENO, std::cout);

  if (s->Backend.Url.empty() || s->Backend.Model.empty()) {
    auto listModels = [](const std::string& url) {
      Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
      return backend::NewOllama(url)->ListModels(ctx);
    };
    if (auto r = shell::Onboard(s.get(), reader, std::cout, listModels, env); !r) {
      fatal("setup:", r.error().Message());
    }
    if (auto r = store->Save(*s); !r) fatal("saving settings:", r.error().Message());
  }

  std::shared_ptr<backend::Backend> client = newClient(s->Backend.Url, env);
  std::shared_ptr<console::ConsoleUI> ui = console::NewConsoleUI(std::cout, stdoutSize);
  // Where the kernel offers no sandbox, the user hears it with the first
  // approval question and in /settings.
  const std::string sandboxNotice =
      tools::SandboxAvailable() ? "" : std::string(tools::kSandboxUnavailableNotice);
  std::shared_ptr<shell::CLIApprover> cli = shell::NewCLIApprover(reader, std::cout);
  cli->FirstNotice = sandboxNotice;
  std::shared_ptr<agent::Approver> approver = cli;
  agent::Agent ag(client, registry, approver, ui, s, store, agents->contents, workspace->Root(),
                  [&env](const std::string& url) -> std::shared_ptr<backend::Backend> {
                    return newClient(url, env);
                  });
  // Every conversation is saved as it happens; file changes are checkpointed
  // for /undo. Only the newest sessions of the workspace are kept.
  ag.KeepSessions = true;
  editTool->Checkpoints = &ag;
  writeTool->Checkpoints = &ag;
  session::PruneSessions(workspace->Root());
  std::string resumePath, startNotice;
  if (start.Continue) {
    resumePath = session::NewestSession(workspace->Root());
    if (resumePath.empty())
      startNotice = "no saved conversation in this workspace: a new one starts";
  }

  auto repl = shell::New(ag, reader, std::cout,
                         {.Streaming = [&] { return ui->ToggleStreaming(); },
                          .Reasoning = [&] { return ui->ToggleReasoning(); }},
                         {.Settings = s.get(),
                          .ServerModels =
                              [](const Ctx& ctx, const std::string& url) {
                                return backend::NewOllama(url)->ListModels(ctx);
                              },
                          .Store = store.get(),
                          .SettingsNotice = sandboxNotice,
                          .Env = env,
                          .ResumePath = resumePath,
                          .ResumeMenu = start.Menu && !start.Continue,
                          .StartNotice = startNotice});
  repl->Run([&] { return shell::Greeting(s.get(), workspace->Root()); });
  return 0;
}
