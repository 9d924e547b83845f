// Fuzzes the Markdown renderer and the output filter it relies on. The first
// byte picks the width; the rest is the document. Beyond surviving, the
// output must be safe for a terminal (every ESC starts an SGR sequence, no
// other control character but the line feed), valid UTF-8, framed by line
// feeds, and the same on a second run. The filter must give the same result
// however its input is split.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text_filter.h"
#include "base/utf8.h"
#include "console/markdown.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Every ESC begins "ESC [ digits/;/: m"; no other control but \n (and \t
// when allowTab).
bool terminalSafe(std::string_view s, bool allowTab) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || (allowTab && c == '\t')) continue;
    if (c == 0x1b) {
      if (i + 1 >= s.size() || s[i + 1] != '[') return false;
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) ++j;
      if (j >= s.size() || s[j] != 'm') return false;
      i = j;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const int width = static_cast<int>(data[0] % 130) - 2;  // -2 .. 127
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string safe = nimbrel::Neutralize(text);
  check(terminalSafe(safe, true), "filter output has a control sequence");
  check(nimbrel::utf8::Valid(safe), "filter output is not valid UTF-8");
  nimbrel::OutputFilter f;
  const size_t cut = text.empty() ? 0 : data[0] % text.size();
  std::string chunked = f.Feed(text.substr(0, cut));
  chunked += f.Feed(text.substr(cut));
  chunked += f.Flush();
  check(chunked == safe, "chunked filtering differs");

  auto r = nimbrel::console::NewMarkdownRenderer(width, nimbrel::console::markdownStyle());
  check(r != nullptr, "no renderer");
  auto out = r->Render(text);
  check(out.has_value(), "render failed");
  check(terminalSafe(*out, false), "rendered output has a control sequence");
  check(nimbrel::utf8::Valid(*out), "rendered output is not valid UTF-8");
  check(out->empty() || (out->front() == '\n' && out->back() == '\n'), "output not framed");
  auto again = r->Render(text);
  check(again.has_value() && *again == *out, "rendering is not deterministic");
  return 0;
}
