#pragma once
// The two read-only views of the shell: /settings lists the workspace
// settings file as it stands on disk, /context shows how much of the model's
// context window the conversation uses. Neither changes anything, except
// that reading the settings creates the file when it is missing.

#include <ostream>
#include <string_view>

#include "api/agent.h"
#include "config/settings.h"

namespace nimbrel::shell {

// Loads the settings anew from store (the workspace's .nimbrel/settings.json)
// and lists their entries; a load error becomes the notice
// "could not read settings: ...". A non-empty extra is shown as a notice
// after the entries (start-up passes the word that commands run unconfined).
void showSettings(config::SettingsStore& store, std::ostream& out, std::string_view extra = {});

// Prompt tokens of the last reply, the window the agent requests and the
// model's own maximum (asked of the server under a 10-second deadline), a
// "warm start" line when loading the model ahead of time failed, and a
// warning notice when the requested window exceeds the model's.
void showContext(api::Agent& ag, std::ostream& out);

}  // namespace nimbrel::shell
