#include "config/settings.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"

namespace nimbrel::config {

namespace {

// A path under dir; relative as written when dir is the working directory,
// so messages name the file the way the user knows it.
std::string under(const std::string& dir, const char* rel) {
  if (dir.empty() || dir == ".") return rel;
  return dir + "/" + rel;
}

// "ollama" or "openai" in any letter case; an empty text is the default.
// Anything else is refused rather than guessed at: the wrong protocol would
// fail every request with a less helpful message.
Result<void> decodeApi(const json::Ordered& v, std::string& api) {
  std::string text;
  if (auto ok = json::DecodeString(v, "\"backend.api\"", text); !ok) return ok;
  if (v.is_null()) return {};
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.empty()) lower = kApiOllama;
  if (lower != kApiOllama && lower != kApiOpenAI) {
    return Fail(Errorf("\"backend.api\" must be \"{}\" or \"{}\", not {}", kApiOllama, kApiOpenAI,
                       json::QuoteString(text)));
  }
  api = std::move(lower);
  return {};
}

Result<void> decodeBackend(const json::Ordered& v, BackendSetting& b) {
  if (auto ok = json::ExpectObject(v, "\"backend\"", "object"); !ok) return ok;
  if (v.is_null()) return {};
  for (const auto& [key, val] : v.items()) {
    Result<void> ok;
    if (json::KeyMatches(key, "url")) {
      ok = json::DecodeString(val, "\"backend.url\"", b.Url);
    } else if (json::KeyMatches(key, "model")) {
      ok = json::DecodeString(val, "\"backend.model\"", b.Model);
    } else if (json::KeyMatches(key, "ctx_size")) {
      ok = json::DecodeInt64(val, "\"backend.ctx_size\"", b.CtxSize);
    } else if (json::KeyMatches(key, "api")) {
      ok = decodeApi(val, b.Api);
    }
    if (!ok) return ok;
  }
  return {};
}

Result<void> decodeWebSearch(const json::Ordered& v, WebSearchSetting& w) {
  if (auto ok = json::ExpectObject(v, "\"web_search\"", "object"); !ok) return ok;
  if (v.is_null()) return {};
  for (const auto& [key, val] : v.items()) {
    if (json::KeyMatches(key, "url")) {
      if (auto ok = json::DecodeString(val, "\"web_search.url\"", w.Url); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Settings::Entries() const {
  // Nested records print like "%v" of a record: their values in order,
  // separated by single spaces, inside braces.
  return {
      {"backend",
       fmt::format("{{{} {} {} {}}}", Backend.Url, Backend.Model, Backend.CtxSize, Backend.Api)},
      {"max_tool_iterations", fmt::format("{}", MaxToolIterations)},
      {"web_search", fmt::format("{{{}}}", WebSearch.Url)},
  };
}

Settings defaultSettings(const Environment& env) {
  Settings s;
  s.Backend.Url = env.Get("NIMBREL_OLLAMA_HOST_URL");
  s.Backend.Model = env.Get("NIMBREL_MODEL");
  s.Backend.CtxSize = 0;
  s.Backend.Api = kApiOllama;
  s.MaxToolIterations = 100;
  s.WebSearch.Url = env.Get("NIMBREL_WEB_SEARCH");
  return s;
}

Result<Settings> DecodeSettings(std::string_view text, Settings base) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  // A document that is just null changes nothing, like an empty object.
  if (auto ok = json::ExpectObject(*doc, "settings", "object"); !ok) return Fail(ok.error());
  if (doc->is_null()) return base;
  for (const auto& [key, val] : doc->items()) {
    Result<void> ok;
    if (json::KeyMatches(key, "backend")) {
      ok = decodeBackend(val, base.Backend);
    } else if (json::KeyMatches(key, "max_tool_iterations")) {
      ok = json::DecodeInt64(val, "\"max_tool_iterations\"", base.MaxToolIterations);
    } else if (json::KeyMatches(key, "web_search")) {
      ok = decodeWebSearch(val, base.WebSearch);
    }
    if (!ok) return Fail(ok.error());
  }
  return base;
}

std::string SettingsJSON(const Settings& s) {
  json::Ordered backend = json::Ordered::object();
  backend["url"] = s.Backend.Url;
  backend["model"] = s.Backend.Model;
  backend["ctx_size"] = s.Backend.CtxSize;
  backend["api"] = s.Backend.Api;
  json::Ordered webSearch = json::Ordered::object();
  webSearch["url"] = s.WebSearch.Url;
  json::Ordered root = json::Ordered::object();
  root["backend"] = std::move(backend);
  root["max_tool_iterations"] = s.MaxToolIterations;
  root["web_search"] = std::move(webSearch);
  return json::Written(root);
}

Result<void> writeJSON(const std::string& path, const Settings& s) {
  // Replaced atomically: an interrupted or failed write leaves the old file
  // whole instead of a truncated one that would stop the next start. Every
  // start saves the settings once; when the file already holds exactly these
  // bytes the save is done without the write and its disk flush, which would
  // otherwise be the largest cost of starting up.
  const std::string bytes = SettingsJSON(s);
  if (auto old = ReadFile(path); old && *old == bytes) return {};
  return WriteFileAtomic(path, bytes, 0644);
}

Result<std::shared_ptr<Settings>> LoadSettings(const std::string& dir, const Environment& env) {
  const std::string path = under(dir, kSettingsPath);
  if (auto ok = MakeDirs(under(dir, kSettingsDir), 0755); !ok) return Fail(ok.error());
  auto text = ReadFile(path);
  if (!text) {
    if (!text.error().Is(ErrKind::kNotFound)) return Fail(text.error());
    auto s = std::make_shared<Settings>(defaultSettings(env));
    // The first run stores the environment's values in the new file.
    if (auto ok = writeJSON(path, *s); !ok) return Fail(ok.error());
    return s;
  }
  auto decoded = DecodeSettings(*text, defaultSettings(env));
  if (!decoded) return Fail(Wrap(fmt::format("{}: ", kSettingsPath), decoded.error()));
  return std::make_shared<Settings>(std::move(*decoded));
}

Result<void> SaveSettings(const std::string& dir, const Settings& s) {
  if (auto ok = MakeDirs(under(dir, kSettingsDir), 0755); !ok) return ok;
  return writeJSON(under(dir, kSettingsPath), s);
}

}  // namespace nimbrel::config
