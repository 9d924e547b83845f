#include "shell/pickers.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/global.h"
#include "shell/banner.h"
#include "shell/interrupt_posix.h"
#include "shell/onboard.h"
#include "shell/style.h"

namespace nimbrel::shell {

namespace {

constexpr auto kPickerTimeout = std::chrono::seconds(10);
constexpr const char* kCustomHost = "Enter a custom host…";

// Runs fn under a fresh 10-second deadline that is released right after;
// Ctrl+C meanwhile cancels it (and sets *cut when given) instead of ending the
// program.
template <typename Fn>
auto withDeadline(Fn&& fn, bool* cut = nullptr) {
  Ctx ctx = Context::WithTimeout(Context::Background(), kPickerTimeout);
  auto result = [&] {
    InterruptWatcher watch(ctx);
    return fn(ctx);
  }();
  if (cut != nullptr) *cut = interrupted(ctx);
  ctx->Cancel();
  return result;
}

}  // namespace

term::SelectStyle backendStyle() {
  term::SelectStyle style = modelStyle();
  style.Url = "38;5;215";
  return style;
}

void chooseModel(api::Agent& ag, term::LineReader& in, std::ostream& out) {
  // The listing and the switch each have their own deadline: the time the
  // user spends in the menu counts against neither. Ctrl+C cancels either,
  // never the program.
  bool cut = false;
  auto models = withDeadline([&](const Ctx& ctx) { return ag.AvailableModels(ctx); }, &cut);
  if (!models && cut) {
    notice(out, "interrupted; model unchanged");
  } else if (!models) {
    notice(out, "could not list models: " + errText(models.error()));
  } else if (models->empty()) {
    notice(out, "no tool-capable models installed on the server");
  } else {
    out.flush();
    auto name = selectModel(in, *models, ag.CurrentModel());
    if (!name) {
      if (name.error().Is(ErrKind::kSelectCancelled)) {
        notice(out, "model unchanged");
      } else {
        notice(out, "model selection failed: " + errText(name.error()));
      }
    } else {
      withDeadline([&](const Ctx& ctx) {
        switchModel(ag, out, ctx, *name);
        return true;
      });
    }
  }
}

void switchModel(api::Agent& ag, std::ostream& out, const Ctx& ctx, const std::string& name) {
  if (auto r = ag.ModelCommand(ctx, "/model " + name); !r && interrupted(ctx)) {
    notice(out, "interrupted; model unchanged");
  } else if (!r) {
    notice(out, "error setting model: " + errText(r.error()));
  }
}

Result<std::string> chooseBackendURL(term::LineReader& in, const Environment& env) {
  std::vector<std::string> options = {config::DefaultBackendURL};
  // An unreadable per-user file only means that nothing is remembered.
  if (auto g = config::LoadGlobalSettings(env); g && g->BackendURLs) {
    for (const auto& url : *g->BackendURLs) {
      if (url != config::DefaultBackendURL) options.push_back(url);
    }
  }
  options.push_back(kCustomHost);
  auto chosen = in.SelectLabeled("Ollama backend:", options, options, 0, backendStyle());
  if (!chosen) return Fail(chosen.error());
  if (static_cast<size_t>(*chosen) + 1 == options.size()) {
    auto typed = in.ReadLine("host: ");
    if (!typed) return Fail(typed.error());
    std::string url(TrimSpace(*typed));
    if (!url.empty() && url.find("://") == std::string::npos) url = "http://" + url;
    return url;
  }
  return options.at(static_cast<size_t>(*chosen));
}

void chooseBackend(api::Agent& ag, term::LineReader& in, std::ostream& out,
                   const ServerModelsFn& serverModels, const config::Settings* settings,
                   const Environment& env) {
  std::string url;
  for (;;) {
    out.flush();
    auto chosen = chooseBackendURL(in, env);
    if (!chosen) return;
    if (chosen->empty()) continue;
    const std::string shown = printable(*chosen);
    out << "  connecting to " << shown << " …\n";
    out.flush();
    bool cut = false;
    auto models = withDeadline(
        [&](const Ctx& ctx) -> Result<std::vector<backend::ModelInfo>> {
          if (!serverModels) return Fail("listing models is not available");
          return serverModels(ctx, *chosen);
        },
        &cut);
    if (cut) {
      // Nothing was switched yet: the conversation and server stay.
      notice(out, "interrupted; backend unchanged");
      return;
    }
    if (!models) {
      out << "  ✗ couldn't reach " << shown << " (" << errText(models.error()) << ")\n\n";
      continue;
    }
    if (models->empty()) {
      out << "  ✗ reachable but no tool-capable models installed\n";
      continue;
    }
    url = *chosen;
    break;
  }

  // Kept to switch back when the model menu is cancelled.
  const std::string previous = settings ? settings->Backend.Url : "";
  if (auto r = ag.SetBackend(url); !r) {
    notice(out, "failed to switch backend: " + errText(r.error()));
    return;
  }
  bool cut = false;
  auto models = withDeadline([&](const Ctx& ctx) { return ag.AvailableModels(ctx); }, &cut);
  if (cut) {
    // Back to the server the conversation had, as a cancelled menu does.
    if (!previous.empty()) (void)ag.SetBackend(previous);
    notice(out, "interrupted; backend unchanged");
    return;
  }
  if (!models) {
    notice(out, "could not list models after switch: " + errText(models.error()));
    return;
  }
  out.flush();
  auto name = selectModel(in, *models, ag.CurrentModel());
  if (!name) {
    if (!name.error().Is(ErrKind::kSelectCancelled)) {
      notice(out, "model selection failed: " + errText(name.error()));
      return;
    }
    // The agent already talks to the new server and has saved it; going back
    // keeps the server, the model and the settings file in agreement.
    if (!previous.empty()) {
      if (auto r = ag.SetBackend(previous); !r) {
        notice(out, "failed to switch backend: " + errText(r.error()));
        return;
      }
    }
    notice(out, "backend unchanged");
    return;
  }
  auto set = withDeadline([&](const Ctx& ctx) { return ag.ModelCommand(ctx, "/model " + *name); });
  if (!set) {
    notice(out, "error setting model: " + errText(set.error()));
    return;
  }
  (void)config::AddBackendURL(env, url);
  out << "  ✓ " << printable(*name) << " on " << printable(url) << "\n\n";
  out.flush();
}

namespace {

// "2026-12-16 17:33" in local time from an RFC 3339 UTC time; the text as it
// is when it does not read as one.
std::string localTime(const std::string& rfc3339) {
  std::tm tm{};
  if (::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return rfc3339;
  const std::time_t t = ::timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return buf;
}

}  // namespace

std::string sessionRow(const api::SessionInfo& s, int cols) {
  const std::string prompts = s.Prompts == 1 ? "1 prompt" : std::to_string(s.Prompts) + " prompts";
  const std::string head = localTime(s.Started) + "  " + printable(s.Model) + "  ";
  const std::string tail = "  (" + prompts + ")";
  std::string first(TrimSpace(s.FirstPrompt));
  if (const size_t nl = first.find('\n'); nl != std::string::npos) first = first.substr(0, nl);
  // The menu's marker and number take a few columns before the row.
  const int room = std::max(8, cols - 8 - utf8::Width(head) - utf8::Width(tail));
  return head + truncateWidth(printable(first), room) + tail;
}

void chooseSession(api::Agent& ag, term::LineReader& in, std::ostream& out, int cols,
                   std::string_view onCancel) {
  const std::vector<api::SessionInfo> sessions = ag.Sessions();
  if (sessions.empty()) {
    notice(out, "no saved conversations in this workspace");
    return;
  }
  std::vector<std::string> rows;
  for (const api::SessionInfo& s : sessions) rows.push_back(sessionRow(s, cols));
  term::SelectStyle style = modelStyle();
  style.Digits = static_cast<int>(rows.size());
  out.flush();
  auto chosen = in.SelectLabeled("Resume a conversation:", rows, rows, 0, style);
  if (!chosen) {
    if (chosen.error().Is(ErrKind::kSelectCancelled)) {
      notice(out, onCancel);
    } else {
      notice(out, "session selection failed: " + errText(chosen.error()));
    }
    return;
  }
  if (*chosen < 0 || static_cast<size_t>(*chosen) >= sessions.size()) return;
  if (auto r = ag.Resume(sessions[static_cast<size_t>(*chosen)].Path); !r) {
    notice(out, "could not resume: " + errText(r.error()));
  }
  out.flush();
}

}  // namespace nimbrel::shell
