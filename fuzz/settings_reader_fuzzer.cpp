// Feeds arbitrary bytes to the readers of the workspace settings file and the
// per-user address file. Beyond surviving, whatever a reader accepts must
// survive a round trip: its written form reads back to the same record, from
// any starting record, and writes again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "config/global.h"
#include "config/settings.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool same(const nimbrel::config::Settings& a, const nimbrel::config::Settings& b) {
  return a.Backend.Url == b.Backend.Url && a.Backend.Model == b.Backend.Model &&
         a.Backend.CtxSize == b.Backend.CtxSize && a.MaxToolIterations == b.MaxToolIterations &&
         a.WebSearch.Url == b.WebSearch.Url;
}

void settingsRoundTrip(std::string_view text) {
  using nimbrel::config::Settings;
  auto s = nimbrel::config::DecodeSettings(text, Settings{});
  if (!s) {
    check(!s.error().Message().empty(), "settings error without a message");
    return;
  }
  check(nimbrel::utf8::Valid(s->Backend.Url) && nimbrel::utf8::Valid(s->Backend.Model) &&
            nimbrel::utf8::Valid(s->WebSearch.Url),
        "settings text is not valid UTF-8");
  check(s->Entries().size() == 3, "settings entries are not three pairs");
  const std::string written = nimbrel::config::SettingsJSON(*s);
  // Start from a record that differs in every field: the written form must
  // set all of them.
  Settings other;
  other.Backend = {"x", "y", 7};
  other.MaxToolIterations = -7;
  other.WebSearch.Url = "z";
  auto back = nimbrel::config::DecodeSettings(written, other);
  check(back.has_value(), "written settings do not read back");
  check(same(*s, *back), "settings changed in a round trip");
  check(nimbrel::config::SettingsJSON(*back) == written, "settings written form is unstable");
}

void globalRoundTrip(std::string_view text) {
  auto g = nimbrel::config::DecodeGlobalSettings(text);
  if (!g) {
    check(!g.error().Message().empty(), "global error without a message");
    return;
  }
  const std::string written = nimbrel::config::GlobalSettingsJSON(*g);
  auto back = nimbrel::config::DecodeGlobalSettings(written);
  check(back.has_value(), "written global settings do not read back");
  check(back->BackendURLs == g->BackendURLs && back->WebSearchURLs == g->WebSearchURLs,
        "global settings changed in a round trip");
  check(nimbrel::config::GlobalSettingsJSON(*back) == written, "global written form is unstable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  settingsRoundTrip(text);
  globalRoundTrip(text);
  return 0;
}
