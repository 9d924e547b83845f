#pragma once
// GlobalSettings is the per-user file that remembers every Ollama and SearXNG
// address the user has set up, so server menus can offer them in any
// workspace. Nothing is cached: every operation reads the file anew.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace nimbrel::config {

// http, the loopback host name, Ollama's default port.
inline constexpr const char* DefaultBackendURL = "http://localhost:11434";

struct GlobalSettings {
  // Absent lists are written as null, empty ones as [].
  std::optional<std::vector<std::string>> BackendURLs;    // "backend_urls"
  std::optional<std::vector<std::string>> WebSearchURLs;  // "web_search_urls"
};

// The current user's home directory as the user database records it (not
// $HOME, which a caller may have changed); an error when the user has none.
Result<std::string> HomeDir();

// $XDG_CONFIG_HOME/nimbrel/global-settings.json when that variable is set and
// not empty, otherwise ~/.config/nimbrel/global-settings.json with the home
// directory taken from the user database (its lookup error when it has none).
// The variable is read from env, not from the process.
Result<std::string> GlobalConfigPath(const Environment& env);
// Reads the file, creating its directory, and the file with the default
// record when it is missing. A malformed file is an error that begins with
// the path and a colon, and is left untouched.
Result<GlobalSettings> LoadGlobalSettings(const Environment& env);
// Replaces the file (atomically) with g in the written form; does not create
// the directory.
Result<void> SaveGlobalSettings(const Environment& env, const GlobalSettings& g);
// list with the trimmed url appended, unless it is empty or already present
// byte for byte.
std::vector<std::string> AppendUniqueURL(std::vector<std::string> list, const std::string& url);
// Load, append to one list, save (even when nothing was added).
Result<void> AddBackendURL(const Environment& env, const std::string& url);
Result<void> AddWebSearchURL(const Environment& env, const std::string& url);

// The record a new file holds: DefaultBackendURL alone, no web search address.
GlobalSettings DefaultGlobalSettings();
// Decodes the read form into an empty record: keys matched without regard to
// case, a missing or null list stays absent, an element that is not a string
// is an error (without the file name).
Result<GlobalSettings> DecodeGlobalSettings(std::string_view text);
// The written form of g, newline included.
std::string GlobalSettingsJSON(const GlobalSettings& g);

}  // namespace nimbrel::config
