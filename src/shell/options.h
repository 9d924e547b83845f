#pragma once
// The command line: the options, the usage text and the workspace argument.
// Parsing is pure (no output, no exit): main prints what it returns and picks
// the exit status. Options follow the usual flag rules of this program: one
// or two dashes, the value as the next argument or after "=", and parsing
// stops at the first argument that is not an option (a lone "-" is one) or
// after "--".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::shell {

// How a one-shot run reports: the answer as text, or JSON Lines events.
enum class OutputFormat { kText, kJson };

struct Options {
  bool Help = false;
  // The first argument that is not an option; "" when there is none.
  std::string Workspace{};
  // -p/--print: the prompt of a one-shot run ("-" reads standard input).
  std::optional<std::string> Prompt{};
  OutputFormat Output = OutputFormat::kText;
  // --allow, split at commas, in order; "all" stays a name here.
  std::vector<std::string> Allow{};
  // --model and --host: this run only, never saved. Empty when not given.
  std::string Model{};
  std::string Host{};
  // -c/--continue: resume the workspace's newest saved conversation;
  // -r/--resume: choose one from a menu first. Interactive runs only.
  bool Continue = false;
  bool Resume = false;
};

// Parses args (the arguments after the program name). The error's text is
// the line to print before the usage ("flag provided but not defined: -x",
// "flag needs an argument: -p", ...); the caller ends with status 2.
Result<Options> ParseOptions(const std::vector<std::string_view>& args);

// The usage text for the program invoked as argv0, every option listed.
std::string UsageText(std::string_view argv0);

}  // namespace nimbrel::shell
