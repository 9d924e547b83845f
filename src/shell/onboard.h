#pragma once
// First-run onboarding: asks for the Ollama server, lists its tool-capable
// models, lets the user pick one, remembers the server in the per-user
// address list and offers to set up web search. It fills the settings record
// in memory only; start-up saves it. The model menu built here (selectModel
// with modelRows, humanSize and trimZero) also serves the /model and
// /backend pickers.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/types.h"
#include "base/env.h"
#include "base/error.h"
#include "config/settings.h"
#include "term/line_reader.h"

namespace nimbrel::shell {

// Lists the tool-capable models of the server at an address, sorted by name.
// Start-up passes one that asks a fresh Ollama client under a 15-second
// deadline.
using ListModelsFn = std::function<Result<std::vector<backend::ModelInfo>>(const std::string& url)>;

// The menu colours of onboarding: question and options in the terminal's own
// foreground, the choice in orange.
term::SelectStyle modelStyle();

// Runs onboarding. Reads and writes only s->Backend.Url, s->Backend.Model and
// s->WebSearch.Url. Returns the error of the server menu or of the "host: "
// input (a cancel included) and any model-menu error other than a cancel;
// an unreachable server or one without tool-capable models is reported and
// the user chooses again. Blocks on the line reader. The per-user server list
// is found through env.
Result<void> Onboard(config::Settings* s, term::LineReader& in, std::ostream& out,
                     const ListModelsFn& listModels, const Environment& env);

// The server menu: the default address, the remembered ones, and a custom
// entry read from "host: " ("http://" is put in front when the typed address
// has no scheme). May return an empty address.
Result<std::string> chooseBackendUrl(term::LineReader& in, std::ostream& out);

// The model menu over a non-empty list; current, when it names a listed
// model, is preselected. Returns the chosen model's name, or the menu's error
// (term::ErrSelectCancelled on a cancel).
Result<std::string> selectModel(term::LineReader& in, const std::vector<backend::ModelInfo>& models,
                                const std::string& current);

// One menu row per model: name, size and modification date in aligned columns.
std::vector<std::string> modelRows(const std::vector<backend::ModelInfo>& models);

// A short size text in units of 1024: "1023 B", "1.5 KB", "3 GB".
std::string humanSize(int64_t b);

// v with one decimal (exact halves to even), without a trailing ".0".
std::string trimZero(double v);

// Offers to set a SearXNG address; stores it in s->WebSearch.Url and in the
// per-user list. Cancelling, end of input or an empty address change
// nothing. Never fails.
Result<void> setupWebSearch(config::Settings* s, term::LineReader& in, std::ostream& out);

}  // namespace nimbrel::shell
