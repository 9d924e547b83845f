// Fuzzes ReEncodeJson. Whatever it returns is either the input unchanged or
// compact JSON that a strict parser accepts and that re-encodes to itself.
// When a strict parser accepts the whole input, the re-encoded value is the
// same JSON value. Numbers are kept as written, so one too large for a
// double (1e999) is still valid JSON though the parser refuses it; the
// grammar check therefore reads every number as 0.
// CompactRaw, the form sent back to the server, shares the scanner: whatever
// it returns must be accepted by a strict parser (valid UTF-8, no lone
// surrogate) and be stable, so a reply can always be sent again.
// A checking cursor, which the stream decoders use to check and read a chunk
// in one pass, agrees with the scanner on where the first value ends and
// whether it is valid, and decodes a string as a cursor over checked text does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_scan.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// out with every number token outside strings replaced by 0.
std::string numbersAsZero(const std::string& out) {
  std::string r;
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (inString) {
      r += c;
      if (c == '\\' && i + 1 < out.size()) {
        r += out[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      while (i + 1 < out.size() &&
             std::string_view("0123456789.eE+-").find(out[i + 1]) != std::string_view::npos) {
        ++i;
      }
      r += '0';
      continue;
    }
    r += c;
  }
  return r;
}

// The checking cursor against the scanner, on the first value of in.
void checkCursorAgrees(std::string_view in) {
  using nimbrel::json::Cursor;
  using nimbrel::json::Scanner;
  Scanner sc(100000);
  const bool valid = sc.Scan(in, /*last=*/true) == Scanner::Step::kValue;
  Cursor checking = Cursor::Checking(in);
  const std::string_view skipped = checking.Skip();
  if (checking.Ok()) {
    check(valid && sc.ValueEnd() == checking.Offset(),
          "checking cursor accepted what the scanner refuses");
    check(skipped == in.substr(sc.ValueStart(), sc.ValueEnd() - sc.ValueStart()),
          "checking cursor skipped other text");
  } else if (checking.Truncated()) {
    // Cut short with all so far valid: the scanner waits for more too.
    Scanner more(100000);
    check(more.Scan(in) == Scanner::Step::kMore, "checking cursor took a fault for a cut");
  } else if (valid) {
    // It may give up only on nesting deeper than it checks.
    const std::string_view value = in.substr(0, sc.ValueEnd());
    const auto opens =
        std::count(value.begin(), value.end(), '{') + std::count(value.begin(), value.end(), '[');
    check(opens > static_cast<long>(Cursor::kCheckDepth), "checking cursor refused a valid value");
  }
  Cursor first = Cursor::Checking(in);
  if (first.Peek() != '"') return;
  std::string scratch;
  const std::string decoded(first.String(scratch));
  check(first.Ok() == valid, "checking cursor and scanner disagree on a string");
  if (valid) {
    Cursor trusted(in.substr(0, sc.ValueEnd()));
    std::string scratch2;
    check(trusted.String(scratch2) == decoded, "checking cursor decoded a string otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  checkCursorAgrees(in);
  const std::string out = nimbrel::json::ReEncodeJson(in);
  // The oracle takes a NUL byte for the end of its input and would accept
  // "1\n\0garbage"; a NUL is never valid JSON, inside strings or out.
  const bool accepted = in.find('\0') == std::string::npos && nlohmann::json::accept(in);
  if (out == in && !accepted) return 0;
  check(nlohmann::json::accept(numbersAsZero(out)), "output is not JSON");
  check(nimbrel::json::ReEncodeJson(out) == out, "re-encoding is not stable");
  for (char c : out) check(static_cast<unsigned char>(c) >= 0x20, "raw control character");
  if (auto sent = nimbrel::json::CompactRaw(in)) {
    check(nlohmann::json::accept(numbersAsZero(*sent)), "sent form is not strict JSON");
    check(nimbrel::json::CompactRaw(*sent) == *sent, "sent form is not stable");
    // Unless both refuse to go that deep, both forms re-encode alike.
    const std::string again = nimbrel::json::ReEncodeJson(*sent);
    check(again == out || again == *sent, "sent form changed the value");
  } else {
    check(!accepted, "valid JSON refused");
  }
  if (accepted) {
    const auto a = nlohmann::json::parse(in, nullptr, false);
    const auto b = nlohmann::json::parse(out, nullptr, false);
    check(a == b, "value changed");
  }
  return 0;
}
