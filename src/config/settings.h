#pragma once
// Settings is the workspace settings file .nimbrel/settings.json (relative to
// the working directory): the Ollama server and model, the context window to
// request, the per-turn model call limit and the SearXNG address. One record
// per process, shared by pointer between start-up, the agent and the shell.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
// Loads (creating with defaults on first use) .nimbrel/settings.json. A
// decoding error reads ".nimbrel/settings.json: " and the decoder's message;
// system errors come back unchanged. When the first-use write fails, that
// error is returned (start-up stops on it either way).
Result<std::shared_ptr<Settings>> LoadSettings();
Result<void> SaveSettings(const Settings& s);
// Encodes s in the written form and stores it at path.
Result<void> writeJSON(const std::string& path, const Settings& s);
// The written form of s, newline included.
std::string SettingsJSON(const Settings& s);
// Decodes a settings document in the read form over `base`: keys matched
// without regard to case, absent or null members keep base's values, a
// wrong type or malformed document is an error (without the file name).
Result<Settings> DecodeSettings(std::string_view text, Settings base);

}  // namespace nimbrel::config
