#pragma once
// Settings is the workspace settings file .nimbrel/settings.json (relative to
// the working directory): the Ollama server and model, the context window to
// request, the per-turn model call limit and the SearXNG address. One record
// per process, shared by pointer between start-up, the agent and the shell.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

struct BackendSetting {
  std::string Url;      // "url"
  std::string Model;    // "model"
  int64_t CtxSize = 0;  // "ctx_size"
};

struct WebSearchSetting {
  std::string Url;  // "url"
};

struct Settings {
  BackendSetting Backend;          // "backend"
  int64_t MaxToolIterations = 100; // "max_tool_iterations"
  WebSearchSetting WebSearch;      // "web_search"

  // Key and value texts for the settings view, in declaration order.
  std::vector<std::pair<std::string, std::string>> Entries() const;
};

inline constexpr const char* kSettingsDir = ".nimbrel";
inline constexpr const char* kSettingsPath = ".nimbrel/settings.json";

// Defaults, with the three NIMBREL_* environment variables read now.
Settings defaultSettings();
// Loads (creating with defaults on first use) .nimbrel/settings.json.
Result<std::shared_ptr<Settings>> LoadSettings();
Result<void> SaveSettings(const Settings& s);
// Encodes s in the written form and stores it at path.
Result<void> writeJSON(const std::string& path, const Settings& s);
// The written form of s, newline included.
std::string SettingsJSON(const Settings& s);

}  // namespace nimbrel::config
