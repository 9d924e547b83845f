#include "shell/options.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace nimbrel::shell {

namespace {

// The options that take a value, by every name they answer to.
enum class valueOpt { kPrint, kOutput, kAllow, kModel, kHost };

struct optName {
  std::string_view name;
  valueOpt opt;
};

constexpr optName kValueOpts[] = {
    {"p", valueOpt::kPrint},     {"print", valueOpt::kPrint}, {"output", valueOpt::kOutput},
    {"allow", valueOpt::kAllow}, {"model", valueOpt::kModel}, {"host", valueOpt::kHost},
};

Result<void> apply(Options& o, valueOpt opt, std::string_view name, std::string_view value) {
  switch (opt) {
    case valueOpt::kPrint:
      o.Prompt = std::string(value);
      break;
    case valueOpt::kOutput:
      if (value == "text") {
        o.Output = OutputFormat::kText;
      } else if (value == "json") {
        o.Output = OutputFormat::kJson;
      } else {
        return Fail(
            fmt::format("invalid value \"{}\" for flag -{}: want text or json", value, name));
      }
      break;
    case valueOpt::kAllow:
      for (std::string_view tool : Split(value, ',')) {
        tool = TrimSpace(tool);
        if (tool.empty())
          return Fail(fmt::format("invalid value \"{}\" for flag -{}", value, name));
        o.Allow.emplace_back(tool);
      }
      break;
    case valueOpt::kModel:
      o.Model = std::string(value);
      break;
    case valueOpt::kHost:
      o.Host = std::string(value);
      break;
  }
  return {};
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string_view>& args) {
  Options o;
  size_t i = 0;
  bool oneShotOnly = false;  // an option that means something only with -p
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      o.Help = true;
      return o;
    }
    if (!value && (name == "c" || name == "continue")) {
      o.Continue = true;
      continue;
    }
    if (!value && (name == "r" || name == "resume")) {
      o.Resume = true;
      continue;
    }
    const optName* found = nullptr;
    for (const optName& v : kValueOpts) {
      if (v.name == name) found = &v;
    }
    if (found == nullptr) return Fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      // The next argument is the value, even when it starts with a dash:
      // "-p -" reads the prompt from standard input.
      if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (Result<void> r = apply(o, found->opt, name, *value); !r) return Fail(std::move(r.error()));
    if (found->opt != valueOpt::kPrint) oneShotOnly = true;
  }
  if (i < args.size()) o.Workspace = std::string(args[i]);
  // Arguments after the workspace are ignored; in a one-shot run an option
  // there ("-p x . --allow write_file") would silently change what the run
  // may do, so it is refused.
  for (size_t j = i + 1; o.Prompt && j < args.size(); ++j) {
    if (args[j].size() > 1 && args[j][0] == '-') {
      return Fail(fmt::format("options go before the workspace directory: {}", args[j]));
    }
  }
  // In the interactive program a model or server is chosen with /model and
  // /backend and saved; an override that is never saved, or output meant for
  // scripts, belongs to a one-shot run only.
  if (oneShotOnly && !o.Prompt) {
    return Fail("--output, --allow, --model and --host need -p");
  }
  if (o.Prompt && (o.Continue || o.Resume)) {
    return Fail("--continue and --resume do not go with -p");
  }
  return o;
}

std::string UsageText(std::string_view argv0) {
  return fmt::format(
      "Usage: {0} [options] [workspace-dir]\n"
      "       {0} -p PROMPT [options] [workspace-dir]\n"
      "\n"
      "Configuration lives in {1}/settings.json and {1}/AGENTS.md,\n"
      "created with defaults on first run.\n"
      "\n"
      "Options:\n"
      "  -p, --print PROMPT  run one turn for PROMPT and exit; \"-\" reads the prompt\n"
      "                      from standard input\n"
      "  --output FORMAT     text (the answer on standard output, default) or json\n"
      "                      (JSON Lines events)\n"
      "  --allow TOOLS       run these tools without asking (repeatable, or a comma\n"
      "                      list; \"all\" for every tool); other changes are denied\n"
      "  --model NAME        use this model for this run only (never saved)\n"
      "  --host URL          use this server (Ollama, or OpenAI-compatible when\n"
      "                      backend.api says so) for this run only (never saved)\n"
      "  -c, --continue      resume the newest saved conversation of the workspace\n"
      "  -r, --resume        choose a saved conversation of the workspace to resume\n"
      "  -h, --help          show this help\n"
      "\n"
      "Exit status with -p: 0 the turn completed, 1 it ended with an error,\n"
      "2 usage or configuration error, 130 interrupted.\n",
      argv0, ".nimbrel");
}

}  // namespace nimbrel::shell
