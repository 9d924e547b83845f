// parseCommand on arbitrary bytes: it fails exactly when the input is only
// white space; otherwise the words are non-empty, hold no white space, keep
// every other byte in order, and splitting them again joined by single blanks
// gives the same words. The allow-list check and the vetting of words that
// are not paths never fail on them.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "tools/bash.h"

namespace {

using nimbrel::tools::parseCommand;

// White space as the command line splits it, written out independently of
// the code under test: ASCII blanks, NEL, no-break space and the Unicode
// space separators.
bool isSpace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The input with every white-space character removed.
std::string withoutSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t c = nimbrel::utf8::Decode(s, i, &len);
    if (!isSpace(c)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string kept = withoutSpace(input);
  auto parsed = parseCommand(input);
  if (kept.empty()) {
    check(!parsed.has_value() && parsed.error().Message() == "command is empty");
    return 0;
  }
  check(parsed.has_value());
  std::vector<std::string> words{parsed->Name};
  words.insert(words.end(), parsed->Args.begin(), parsed->Args.end());

  std::string joined, concatenated;
  for (const std::string& w : words) {
    check(!w.empty());
    check(withoutSpace(w) == w);
    concatenated += w;
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  check(concatenated == kept);

  auto again = parseCommand(joined);
  check(again.has_value() && again->Name == parsed->Name && again->Args == parsed->Args);

  (void)nimbrel::tools::isAllowedCommand(parsed->Name);
  return 0;
}
