#include "base/text_filter.h"

#include <cassert>

#include "base/escapes.h"
#include "base/utf8.h"

namespace nimbrel {

namespace {

// Longest SGR sequence kept, ESC and final 'm' included. Real colour
// sequences are far shorter; a longer run is not treated as one.
constexpr size_t kMaxSgr = 64;
constexpr size_t kIncomplete = static_cast<size_t>(-1);

// Length of the SGR sequence starting with the ESC at s[i], 0 when the bytes
// there are not an SGR sequence, kIncomplete when the text ends before that is
// known.
size_t sgrLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return kIncomplete;
  if (s[i + 1] != '[') return 0;
  for (size_t j = i + 2; j < s.size(); ++j) {
    if (j - i + 1 > kMaxSgr) return 0;
    const char c = s[j];
    if (c == 'm') return j - i + 1;
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return 0;
  }
  return s.size() - i >= kMaxSgr ? 0 : kIncomplete;
}

// True when s[i..] is the start of a multi-byte character cut off by the end
// of the text.
bool truncatedChar(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  if ((b & 0xE0) == 0xC0) {
    need = 2;
  } else if ((b & 0xF0) == 0xE0) {
    need = 3;
  } else if ((b & 0xF8) == 0xF0) {
    need = 4;
  }
  if (need == 0 || i + need <= s.size()) return false;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if ((static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Filters s into out and returns how many bytes were consumed. Unless `final`
// is set, it stops before a tail that the next piece could still change.
size_t filter(std::string_view s, bool final, std::string& out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 &&
             static_cast<unsigned char>(s[j]) < 0x7F) {
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (b == '\n' || b == '\t') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '\r') {
      if (i + 1 < n) {
        if (s[i + 1] != '\n') out += "^M";
        ++i;
        continue;
      }
      // At the very end of the text a carriage return can hide nothing.
      if (!final) break;
      ++i;
      continue;
    }
    if (b == static_cast<unsigned char>(esc::kEsc)) {
      const size_t len = sgrLength(s, i);
      if (len == kIncomplete && !final) break;
      if (len != kIncomplete && len > 0) {
        // What is kept is a whole SGR sequence: ESC "[", then its final "m".
        assert(len >= 3 && s[i + 1] == '[' && s[i + len - 1] == 'm');
        out.append(s.data() + i, len);
        i += len;
        continue;
      }
      out += "^[";
      ++i;
      continue;
    }
    if (b < 0x20) {
      out += '^';
      out += static_cast<char>(b + 0x40);
      ++i;
      continue;
    }
    if (b == 0x7F) {
      out += "^?";
      ++i;
      continue;
    }
    if (!final && truncatedChar(s, i)) break;
    size_t len;
    const char32_t c = utf8::Decode(s, i, &len);
    if (c >= 0x80 && c < 0xA0) {
      // C1 controls: U+009B is a CSI on terminals that honour 8-bit
      // controls, so it gets the caret form of its 7-bit equivalent.
      out += "^[";
      out += static_cast<char>(c - 0x40);
    } else if (c == utf8::kReplacement && len == 1) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return i;
}

}  // namespace

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

namespace {

// One character at a time: invalid bytes become U+FFFD; a control character
// (tab and line feed aside when keepLayout) becomes U+FFFD or is dropped.
std::string perChar(std::string_view text, bool replaceControls, bool keepLayout) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const char32_t c = utf8::Decode(text, i, &len);
    const bool control = IsControl(c) && !(keepLayout && (c == '\t' || c == '\n'));
    if ((control && replaceControls) || (c == utf8::kReplacement && len == 1)) {
      utf8::Append(out, utf8::kReplacement);
    } else if (!control) {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string OneLineField(std::string_view text) { return perChar(text, true, false); }

std::string StripControls(std::string_view text) { return perChar(text, false, true); }

std::string Neutralize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  filter(text, true, out);
  return out;
}

void NeutralizeTo(std::string& out, std::string_view text) { filter(text, true, out); }

std::string OutputFilter::Feed(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + pending_.size());
  if (pending_.empty()) {
    const size_t used = filter(chunk, false, out);
    pending_.assign(chunk.substr(used));
    return out;
  }
  pending_.append(chunk);
  const size_t used = filter(pending_, false, out);
  pending_.erase(0, used);
  return out;
}

std::string OutputFilter::Flush() {
  std::string out;
  filter(pending_, true, out);
  pending_.clear();
  return out;
}

}  // namespace nimbrel
