#pragma once
// GlobalSettings is the per-user file that remembers every Ollama and SearXNG
// address the user has set up, so server menus can offer them in any
// workspace. Nothing is cached: every operation reads the file anew.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

// http, the loopback host name, Ollama's default port.
inline constexpr const char* DefaultBackendURL = "http://localhost:11434";

struct GlobalSettings {
  // Absent lists are written as null, empty ones as [].
  std::optional<std::vector<std::string>> BackendURLs;    // "backend_urls"
  std::optional<std::vector<std::string>> WebSearchURLs;  // "web_search_urls"
};

Result<std::string> GlobalConfigPath();
Result<GlobalSettings> LoadGlobalSettings();
Result<void> SaveGlobalSettings(const GlobalSettings& g);
std::vector<std::string> AppendUniqueURL(std::vector<std::string> list, const std::string& url);
Result<void> AddBackendURL(const std::string& url);
Result<void> AddWebSearchURL(const std::string& url);

}  // namespace nimbrel::config
