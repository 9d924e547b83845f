#pragma once
// The /model and /backend pickers: change the model, or the Ollama server and
// the model, while the program runs. They reuse onboarding's model menu and
// change the agent only through the Agent contract (which saves the
// settings). Each runs to completion between two prompts and keeps nothing.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "config/settings.h"
#include "term/line_reader.h"

namespace nimbrel::shell {

// Lists the tool-capable models of the server at url under ctx, without
// touching the agent. Start-up passes one that asks a temporary Ollama client.
using ServerModelsFn =
    std::function<Result<std::vector<backend::ModelInfo>>(const Ctx& ctx, const std::string& url)>;

// The menu colours of /backend: onboarding's, with addresses in orange.
term::SelectStyle backendStyle();

// /model: lists the models of the current server, preselects the model in
// force and switches to the chosen one; one 10-second deadline covers the
// listing, the menu and the switch. Failures are shown as notices on out.
void chooseModel(api::Agent& ag, term::LineReader& in, std::ostream& out);

// "/model NAME": switches to the model the user named, once the server
// confirms it under ctx; an unknown name or a failed switch is shown as a
// notice on out and leaves the model as it was.
void switchModel(api::Agent& ag, std::ostream& out, const Ctx& ctx, const std::string& name);

// The server menu of /backend: the default address, the remembered ones and
// "Enter a custom host…". Returns the address (possibly empty) or the menu's
// error, a cancel included.
Result<std::string> chooseBackendURL(term::LineReader& in, const Environment& env);

// /backend: asks for a server until one answers with tool-capable models
// (each probe under a 10-second deadline), switches the agent to it, lets the
// user pick a model there and remembers the server in the per-user list.
// Cancelling the server menu ends it silently. Cancelling the model menu
// switches the agent back to the server in `settings` before the switch, so
// the agent, the settings file and the greeting keep naming the old server
// and model. settings is the live record (may be null: then a cancelled model
// menu leaves the new server in place).
void chooseBackend(api::Agent& ag, term::LineReader& in, std::ostream& out,
                   const ServerModelsFn& serverModels, const config::Settings* settings,
                   const Environment& env);

// One row of the sessions menu: local date and time, model, the first prompt
// (its first line) and the number of prompts, cut to cols display columns.
std::string sessionRow(const api::SessionInfo& s, int cols);

// The sessions menu of /resume and `--resume`: the workspace's saved
// conversations, newest first; the chosen one replaces the current
// conversation. Cancelling keeps the current one (at start: a new one) and
// shows onCancel as a notice.
void chooseSession(api::Agent& ag, term::LineReader& in, std::ostream& out, int cols,
                   std::string_view onCancel);

}  // namespace nimbrel::shell
