/*
 * Locates, reads, writes and updates the per-user settings file that holds backend and web-search
 * URL lists. GlobalConfigPath picks the path from XDG_CONFIG_HOME or the home directory in the
 * user database. LoadGlobalSettings creates the directory, writes the default record when the file
 * is missing, and otherwise decodes the JSON into optional lists. SaveGlobalSettings writes
 * GlobalSettingsJSON back atomically. AddBackendURL and AddWebSearchURL both go through addURL,
 * which loads, applies AppendUniqueURL to one member and saves.
 */
#include "config/global.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"

namespace nimbrel::config {

namespace {

// The current user's home directory as the user database records it.
Result<std::string> homeDir() {
  const uid_t uid = ::getuid();
  // sysconf gives -1 when the system sets no limit, so 16384 bytes is the starting size then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small; it doubles from 16384 up to 1048576 bytes, and an
    // ERANGE at that size falls through to the error below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(Errorf("user: lookup userid {}: {}", uid, std::strerror(rc)));
    if (found == nullptr) return Fail(Errorf("user: unknown userid {}", uid));
    // An empty home would be dropped by JoinPath and leave a path relative to the working
    // directory, so it is refused.
    if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return Fail(Errorf("user: no home directory for userid {}", uid));
    }
    return std::string(pw.pw_dir);
  }
}

Result<void> decodeList(const json::Ordered& v, std::string_view where,
                        std::optional<std::vector<std::string>>& out) {
  // Unlike DecodeString, null here resets the list to absent, so a later null member undoes an
  // earlier list.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) {
    return Fail(json::TypeError(v, where, "[]string"));
  }
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& elem : v) {
    // A null element is an empty text, as a null string member would be.
    std::string s;
    // The error names the list, not the index of the bad element.
    if (auto ok = json::DecodeString(elem, where, s); !ok) return Fail(ok.error());
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

json::Ordered listJSON(const std::optional<std::vector<std::string>>& list) {
  // Absent stays null and empty stays [], so the difference survives a save and reload.
  if (!list) return nullptr;
  json::Ordered arr = json::Ordered::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

// Read, change one list in memory, write the whole file back.
Result<void> addURL(const Environment& env,
                    std::optional<std::vector<std::string>> GlobalSettings::*member,
                    const std::string& url) {
  auto g = LoadGlobalSettings(env);
  if (!g) return Fail(g.error());
  auto& list = (*g).*member;
  // The size comparison detects an addition because AppendUniqueURL adds at most one entry.
  const std::vector<std::string> before = list.value_or(std::vector<std::string>{});
  std::vector<std::string> after = AppendUniqueURL(before, url);
  // An absent list stays absent (null) when nothing was added.
  if (after.size() != before.size()) list = std::move(after);
  // Saved even when nothing changed.
  return SaveGlobalSettings(env, *g);
}

}  // namespace

Result<std::string> HomeDir() { return homeDir(); }

Result<std::string> GlobalConfigPath(const Environment& env) {
  // An empty variable counts as unset.
  if (const std::string xdg = env.Get("XDG_CONFIG_HOME"); !xdg.empty()) {
    return JoinPath({xdg, "nimbrel", "global-settings.json"});
  }
  auto home = homeDir();
  if (!home) return Fail(home.error());
  return JoinPath({*home, ".config", "nimbrel", "global-settings.json"});
}

GlobalSettings DefaultGlobalSettings() {
  GlobalSettings g;
  // An empty list rather than an absent one, so a new file holds [] for web search.
  g.BackendURLs = std::vector<std::string>{DefaultBackendURL};
  g.WebSearchURLs = std::vector<std::string>{};
  return g;
}

Result<GlobalSettings> DecodeGlobalSettings(std::string_view text) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  GlobalSettings g;
  // A document that is only null passes and yields both lists absent, not the defaults.
  if (auto ok = json::ExpectObject(*doc, "global settings", "object"); !ok) return Fail(ok.error());
  if (doc->is_null()) return g;
  // Unknown keys are ignored; when two keys match one field, the later one wins, e.g.
  // "Backend_URLs" after "backend_urls".
  for (const auto& [key, val] : doc->items()) {
    Result<void> ok;
    if (json::KeyMatches(key, "backend_urls")) {
      ok = decodeList(val, "\"backend_urls\"", g.BackendURLs);
    } else if (json::KeyMatches(key, "web_search_urls")) {
      ok = decodeList(val, "\"web_search_urls\"", g.WebSearchURLs);
    }
    if (!ok) return Fail(ok.error());
  }
  return g;
}

std::string GlobalSettingsJSON(const GlobalSettings& g) {
  json::Ordered root = json::Ordered::object();
  root["backend_urls"] = listJSON(g.BackendURLs);
  root["web_search_urls"] = listJSON(g.WebSearchURLs);
  return json::Written(root);
}

Result<GlobalSettings> LoadGlobalSettings(const Environment& env) {
  auto path = GlobalConfigPath(env);
  if (!path) return Fail(Wrap("global config path: ", path.error()));
  // For "/home/u/.config/nimbrel/global-settings.json" this creates "/home/u/.config/nimbrel"; a
  // slash at position 0 means the parent is "/", which is skipped.
  const size_t slash = path->find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MakeDirs(path->substr(0, slash), 0755); !ok) return Fail(ok.error());
  }
  auto text = ReadFile(*path);
  if (!text) {
    // Only a missing file leads to defaults; any other read error returns without writing.
    if (!text.error().Is(ErrKind::kNotFound)) return Fail(text.error());
    GlobalSettings g = DefaultGlobalSettings();
    if (auto ok = SaveGlobalSettings(env, g); !ok) return Fail(ok.error());
    return g;
  }
  auto g = DecodeGlobalSettings(*text);
  if (!g) return Fail(Wrap(fmt::format("{}: ", *path), g.error()));
  return g;
}

Result<void> SaveGlobalSettings(const Environment& env, const GlobalSettings& g) {
  auto path = GlobalConfigPath(env);
  if (!path) return Fail(path.error());
  // Replaced atomically, so two programs updating it at once or a full disk
  // never leave a half-written list behind.
  return WriteFileAtomic(*path, GlobalSettingsJSON(g), 0644);
}

std::vector<std::string> AppendUniqueURL(std::vector<std::string> list, const std::string& url) {
  // Only the new url is trimmed; stored entries are compared as they are.
  const std::string_view trimmed = TrimSpace(url);
  if (trimmed.empty()) return list;
  for (const auto& s : list) {
    if (s == trimmed) return list;
  }
  list.emplace_back(trimmed);
  return list;
}

Result<void> AddBackendURL(const Environment& env, const std::string& url) {
  return addURL(env, &GlobalSettings::BackendURLs, url);
}

Result<void> AddWebSearchURL(const Environment& env, const std::string& url) {
  return addURL(env, &GlobalSettings::WebSearchURLs, url);
}

}  // namespace nimbrel::config
