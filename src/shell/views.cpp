/*
 * Renders the /settings and /context views. showSettings reloads the store and prints aligned key
 * and value lines. showContext reads the agent's token counts and asks the backend for the model's
 * maximum under a timeout that Ctrl+C can cut short. It then prints three fixed-width rows and any
 * warnings.
 */
#include "shell/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/context.h"
#include "config/settings.h"
#include "shell/interrupt_posix.h"
#include "shell/style.h"

namespace nimbrel::shell {

namespace {

constexpr auto kContextTimeout = std::chrono::seconds(10);

// used * 100 / configured, rounded toward zero, without overflowing on token
// counts a server may report.
int64_t percentOf(int64_t used, int64_t configured) {
  // Below the threshold the integer path is exact; above it, used * 100 would overflow int64, so
  // long double takes over, e.g. used = 9.3e16 goes to the second branch; configured must be
  // positive, which the caller checks.
  if (used <= std::numeric_limits<int64_t>::max() / 100) return used * 100 / configured;
  return static_cast<int64_t>(static_cast<long double>(used) * 100 / configured);
}

}  // namespace

void showSettings(config::SettingsStore& store, std::ostream& out, std::string_view extra) {
  auto loaded = store.Load();
  if (!loaded) {
    notice(out, "could not read settings: " + errText(loaded.error()));
    return;
  }
  const auto entries = (*loaded)->Entries();
  size_t keyW = 0;
  // keyW is the longest key, so every value starts in the same column; an empty entry list leaves
  // it 0.
  for (const auto& [key, value] : entries) keyW = std::max(keyW, key.size());
  out << " " << dim(config::kSettingsPath) << "\n";
  for (const auto& [key, value] : entries) {
    out << fmt::format(" {:<{}}   {}\n", key, keyW, orange(printable(value)));
  }
  if (!extra.empty()) notice(out, extra);
  out.flush();
}

void showContext(api::Agent& ag, std::ostream& out) {
  const int64_t used = ag.LastPromptTokens();
  const int64_t configured = ag.MaxContextTokens();
  Ctx ctx = Context::WithTimeout(Context::Background(), kContextTimeout);
  // The Result must exist before the watcher's scope opens; the lookup inside always overwrites
  // this placeholder.
  Result<int64_t> max = Fail("");
  {
    // Ctrl+C ends the lookup, not the program.
    InterruptWatcher watch(ctx);
    max = ag.BackendContextLength(ctx);
  }

  std::string usedText;
  if (used <= 0) {
    usedText = dim("(no turn yet)");
  } else {
    usedText = orange(fmt::format("{} tokens", used));
    if (configured > 0) {
      usedText += dim(fmt::format("   ({}% of configured)", percentOf(used, configured)));
    }
  }
  const std::string configuredText =
      configured <= 0 ? dim("(unset)") : orange(fmt::format("{} tokens", configured));
  std::string maxText;
  if (!max) {
    // When interrupted(ctx) holds, a short label replaces the error text.
    maxText = interrupted(ctx) ? dim("(interrupted)")
                               : dim(fmt::format("(unavailable: {})", errText(max.error())));
  } else {
    maxText =
        orange(fmt::format("{} tokens", *max)) + dim("   (" + printable(ag.CurrentModel()) + ")");
  }

  out << fmt::format(" {:<10} {}\n", "used", usedText);
  out << fmt::format(" {:<10} {}\n", "configured", configuredText);
  out << fmt::format(" {:<10} {}\n", "model max", maxText);
  // A warm start that failed is silent when it happens; this is where it
  // shows, since the first answer will have waited for the load after all.
  if (const std::optional<Error> warm = ag.WarmStartError()) {
    out << fmt::format(" {:<10} {}\n", "warm start", dim("(failed: " + errText(*warm) + ")"));
  }
  // Warns only when both sizes are known, e.g. configured 32768 against a model max of 8192; a max
  // of 0, or configured unset (0 or less, never above a positive max), stays silent.
  if (max && *max > 0 && *max < configured) {
    notice(out,
           fmt::format("configured window ({}) exceeds the model's max ({}); Ollama will cap it",
                       configured, *max));
  }
  out.flush();
  // Ends the timeout context once its lookup's result has been shown.
  ctx->Cancel();
}

}  // namespace nimbrel::shell
