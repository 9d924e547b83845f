#include "shell/onboard.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/strings.h"
#include "config/global.h"
#include "shell/style.h"

namespace nimbrel::shell {

namespace {

constexpr const char* kCustomBackend = "Enter a custom backend…";
constexpr const char* kCustomURL = "Enter a custom URL…";

// A typed address without a scheme is taken as plain HTTP.
std::string withScheme(std::string_view typed) {
  std::string url(TrimSpace(typed));
  if (!url.empty() && url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

// The calendar date of t in the local zone, or "" for the zero time. The
// listing keeps no zone of its own; a local server reports local times, so
// the local zone gives the date the server shows.
std::string dateText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "";
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tmv {};
  if (localtime_r(&secs, &tmv) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
}

void printNoToolModels(std::ostream& out, const std::string& url) {
  out << "  ✗ " << url << " is reachable, but none of its models support tool calling,\n"
      << "    which nimbrel needs to read/edit files and run commands.\n"
      << "    Install a tool-capable model (e.g. `ollama pull qwen2.5-coder`) and pick a host "
         "again.\n\n";
}

// What ends setup when the user leaves any of its menus (q, Escape, Ctrl+C,
// Ctrl+D): start-up reports it as "setup: cancelled" and exits with status 1.
// Going back a step instead could never end where the server is preset.
Error setupCancelled() { return Error("cancelled", ErrKind::kSelectCancelled); }

// A menu's cancel becomes the end of setup; other failures pass unchanged.
Error cancelOr(Error err) {
  return err.Is(ErrKind::kSelectCancelled) ? setupCancelled() : std::move(err);
}

}  // namespace

term::SelectStyle modelStyle() {
  // The terminal's own foreground for the text, readable on dark and light.
  return term::SelectStyle{
      .Question = "", .Option = "", .Selected = "38;5;215", .Url = "", .Digits = 0};
}

std::string trimZero(double v) {
  // snprintf rounds the exact binary value, so an exact half goes to the even
  // digit, as the menu's sizes have always been shown.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s(buf);
  if (s.size() >= 2 && HasSuffix(s, ".0")) s.resize(s.size() - 2);
  return s;
}

std::string humanSize(int64_t b) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (b >= kGB) return trimZero(static_cast<double>(b) / kGB) + " GB";
  if (b >= kMB) return trimZero(static_cast<double>(b) / kMB) + " MB";
  if (b >= kKB) return trimZero(static_cast<double>(b) / kKB) + " KB";
  return fmt::format("{} B", b);
}

std::vector<std::string> modelRows(const std::vector<backend::ModelInfo>& models) {
  // Names come from the server: shown with control characters replaced.
  std::vector<std::string> names, sizes;
  size_t nameW = 0, sizeW = 0;
  for (const auto& m : models) {
    names.push_back(printable(m.Name));
    sizes.push_back(m.Size > 0 ? humanSize(m.Size) : "");
    nameW = std::max(nameW, names.back().size());
    sizeW = std::max(sizeW, sizes.back().size());
  }
  std::vector<std::string> rows;
  rows.reserve(models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    rows.push_back(fmt::format("{:<{}}   {:>{}}   {}", names[i], nameW, sizes[i], sizeW,
                               dateText(models[i].Modified)));
  }
  return rows;
}

Result<std::string> selectModel(term::LineReader& in, const std::vector<backend::ModelInfo>& models,
                                const std::string& current) {
  const std::vector<std::string> rows = modelRows(models);
  std::vector<std::string> labels;
  int initial = 0;
  for (size_t i = 0; i < models.size(); ++i) {
    labels.push_back(printable(models[i].Name));
    if (models[i].Name == current) initial = static_cast<int>(i);
  }
  term::SelectStyle style = modelStyle();
  style.Digits = static_cast<int>(models.size());
  auto chosen = in.SelectLabeled("Select a model:", rows, labels, initial, style);
  if (!chosen) return Fail(chosen.error());
  if (*chosen < 0 || static_cast<size_t>(*chosen) >= models.size()) {
    return Fail(Errorf("select: choice {} out of range", *chosen));
  }
  return models[*chosen].Name;
}

Result<std::string> chooseBackendUrl(term::LineReader& in, std::ostream& out,
                                     const Environment& env) {
  std::vector<std::string> options = {config::DefaultBackendURL};
  // A file that cannot be read only means that nothing is remembered.
  if (auto g = config::LoadGlobalSettings(env); g && g->BackendURLs) {
    for (const auto& url : *g->BackendURLs) {
      if (url != config::DefaultBackendURL) options.push_back(url);
    }
  }
  options.push_back(kCustomBackend);
  out.flush();
  auto chosen = in.SelectLabeled("Backend:", options, options, 0, modelStyle());
  if (!chosen) return Fail(chosen.error());
  if (static_cast<size_t>(*chosen) + 1 == options.size()) {
    auto typed = in.ReadLine("host: ");
    if (!typed) return Fail(typed.error());
    return withScheme(*typed);
  }
  return options.at(static_cast<size_t>(*chosen));
}

Result<void> setupWebSearch(config::Settings* s, term::LineReader& in, std::ostream& out,
                            const Environment& env) {
  out.flush();
  auto want =
      in.SelectLabeled("Configure web search (SearXNG)?", {"No, skip for now", "Yes, configure it"},
                       std::nullopt, 0, modelStyle());
  if (!want && want.error().Is(ErrKind::kSelectCancelled)) return Fail(setupCancelled());
  if (!want || *want == 0) return {};

  std::vector<std::string> options = {kCustomURL};
  if (auto g = config::LoadGlobalSettings(env); g && g->WebSearchURLs) {
    options.insert(options.end(), g->WebSearchURLs->begin(), g->WebSearchURLs->end());
  }
  auto chosen = in.SelectLabeled("SearXNG URL:", options, options, 0, modelStyle());
  if (!chosen && chosen.error().Is(ErrKind::kSelectCancelled)) return Fail(setupCancelled());
  if (!chosen || *chosen < 0 || static_cast<size_t>(*chosen) >= options.size()) return {};
  std::string url = options[static_cast<size_t>(*chosen)];
  if (url == kCustomURL) {
    auto typed = in.ReadLine("SearXNG URL: ");
    if (!typed) return {};
    url = withScheme(*typed);
  }
  if (url.empty()) return {};
  s->WebSearch.Url = url;
  (void)config::AddWebSearchURL(env, url);
  out << "  ✓ web search via " << printable(url) << "\n\n";
  out.flush();
  return {};
}

Result<void> Onboard(config::Settings* s, term::LineReader& in, std::ostream& out,
                     const ListModelsFn& listModels, const Environment& env) {
  out << " Welcome to Nimbrel Daro — let's get you set up.\n\n";
  std::string url;
  Result<std::string> model;
  for (;;) {
    url = s->Backend.Url;
    while (url.empty()) {
      auto chosen = chooseBackendUrl(in, out, env);
      if (!chosen) return Fail(cancelOr(chosen.error()));
      url = *chosen;
    }
    out << "  connecting to " << printable(url) << " …\n";
    out.flush();
    Result<std::vector<backend::ModelInfo>> models = Fail("listing models is not available");
    if (listModels) models = listModels(url);
    if (!models) {
      out << "  ✗ couldn't reach " << printable(url) << " (" << errText(models.error()) << ")\n\n";
      s->Backend.Url.clear();
      continue;
    }
    if (models->empty()) {
      printNoToolModels(out, printable(url));
      s->Backend.Url.clear();
      continue;
    }
    model = selectModel(in, *models, s->Backend.Model);
    break;
  }
  if (!model) return Fail(cancelOr(model.error()));

  s->Backend.Url = url;
  s->Backend.Model = *model;
  out << "  ✓ " << printable(*model) << " on " << printable(url) << "\n\n";
  out.flush();
  (void)config::AddBackendURL(env, url);
  return setupWebSearch(s, in, out, env);
}

}  // namespace nimbrel::shell
