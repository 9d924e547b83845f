#pragma once
// Settings is the workspace settings file .nimbrel/settings.json (under a
// directory start-up names: the working directory): the Ollama server and
// model, the context window to request, the per-turn model call limit and the
// SearXNG address, and the protocol the server speaks ("backend.api": Ollama's
// own, or OpenAI's chat completions; files without it speak Ollama's). One record per process,
// shared by pointer between start-up, the agent and the shell; SettingsStore is how they write it
// back.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace nimbrel::config {

// The protocols a model server may speak, as "backend.api" names them.
inline constexpr const char* kApiOllama = "ollama";
inline constexpr const char* kApiOpenAI = "openai";

struct BackendSetting {
  std::string Url;               // "url"
  std::string Model;             // "model"
  int64_t CtxSize = 0;           // "ctx_size"
  std::string Api = kApiOllama;  // "api": kApiOllama or kApiOpenAI
};

struct WebSearchSetting {
  std::string Url;  // "url"
};

struct Settings {
  BackendSetting Backend;           // "backend"
  int64_t MaxToolIterations = 100;  // "max_tool_iterations"
  WebSearchSetting WebSearch;       // "web_search"

  // Key and value texts for the settings view, in declaration order.
  std::vector<std::pair<std::string, std::string>> Entries() const;
};

inline constexpr const char* kSettingsDir = ".nimbrel";
inline constexpr const char* kSettingsPath = ".nimbrel/settings.json";

// Defaults, with NIMBREL_OLLAMA_HOST_URL, NIMBREL_MODEL and
// NIMBREL_WEB_SEARCH taken from env.
Settings defaultSettings(const Environment& env);
// Loads (creating with defaults on first use) .nimbrel/settings.json under
// dir ("." is the working directory, and paths in errors stay relative). A
// decoding error reads ".nimbrel/settings.json: " and the decoder's message;
// system errors come back unchanged. When the first-use write fails, that
// error is returned (start-up stops on it either way).
Result<std::shared_ptr<Settings>> LoadSettings(const std::string& dir, const Environment& env);
// Stores s in .nimbrel/settings.json under dir, creating the folder.
Result<void> SaveSettings(const std::string& dir, const Settings& s);

// SettingsStore is where the settings are read from and written back to.
// Calls never overlap: the agent's start-up thread saves once, and every
// later save waits for it to finish.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored settings, as LoadSettings gives them.
  virtual Result<std::shared_ptr<Settings>> Load() = 0;
  // Writes s; on error the stored copy is unchanged.
  virtual Result<void> Save(const Settings& s) = 0;
};

// The settings file under a directory fixed at construction.
class FileSettingsStore final : public SettingsStore {
 public:
  FileSettingsStore(std::string dir, Environment env)
      : dir_(std::move(dir)), env_(std::move(env)) {}
  Result<std::shared_ptr<Settings>> Load() override { return LoadSettings(dir_, env_); }
  Result<void> Save(const Settings& s) override { return SaveSettings(dir_, s); }

 private:
  std::string dir_;
  Environment env_;
};

// Encodes s in the written form and stores it at path.
Result<void> writeJSON(const std::string& path, const Settings& s);
// The written form of s, newline included.
std::string SettingsJSON(const Settings& s);
// Decodes a settings document in the read form over `base`: keys matched
// without regard to case, absent or null members keep base's values, a
// wrong type or malformed document is an error (without the file name).
Result<Settings> DecodeSettings(std::string_view text, Settings base);

}  // namespace nimbrel::config
