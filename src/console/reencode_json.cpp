/*
 * Rewrites a JSON text in a compact, canonical form. Whitespace between tokens is dropped, object
 * members are sorted by key with a repeated key collapsed to its last value, strings are decoded
 * and re-escaped minimally, and numbers are copied exactly as written. The scanner reads by
 * recursive descent with one shared cursor, pos_: value picks object, array, string, literal or
 * number from the first byte, and each of these appends to the output its caller passes. Any
 * syntax error makes Value return nullopt, and ReEncodeJson then returns the input unchanged.
 */
#include "console/reencode_json.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace nimbrel::console {

namespace {

// Limits the combined nesting of objects and arrays. value adds one only when it enters a
// container, so scalars do not count, and a text nested 1001 deep is returned raw instead of
// exhausting the stack.
constexpr int kMaxDepth = 1000;

// A recursive-descent scanner that writes the compact form as it reads.
// Numbers are copied as written instead of being converted, which is why it
// does not go through a JSON library's value type.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  std::optional<std::string> Value() {
    std::string out;
    skipSpace();
    if (!value(out, 0)) return std::nullopt;
    return out;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word, std::string& out) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    out += word;
    return true;
  }

  // Any first byte that is not recognised falls through to number, which rejects it.
  bool value(std::string& out, int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        writeString(text, out);
        return true;
      }
      case 't':
        return literal("true", out);
      case 'f':
        return literal("false", out);
      case 'n':
        return literal("null", out);
      default:
        return number(out);
    }
  }

  bool digits() {
    const size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }

  // Follows the JSON number grammar: an optional minus, then a single 0 or a run of digits, then
  // an optional fraction and exponent. "-0.5e+3" is copied unchanged, while "1." fails because a
  // fraction needs a digit. In "[01]" only "0" is read, and array then fails on the '1'.
  bool number(std::string& out) {
    const size_t from = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.append(s_.substr(from, pos_ - from));
    return true;
  }

  // Reads exactly four hex digits and moves pos_ past each one, so "00e9" gives 0xE9. A bad digit
  // leaves pos_ mid-escape, but the whole parse fails anyway.
  std::optional<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // Reads a string literal into its decoded text. Invalid UTF-8 and lone
  // surrogates decode to U+FFFD.
  bool string(std::string& text) {
    // The caller has already checked that this byte is '"'. Raw bytes below 0x20 reject the
    // string, because JSON requires them to be escaped.
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (++pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            text += '"';
            break;
          case '\\':
            text += '\\';
            break;
          case '/':
            text += '/';
            break;
          case 'b':
            text += '\b';
            break;
          case 'f':
            text += '\f';
            break;
          case 'n':
            text += '\n';
            break;
          case 'r':
            text += '\r';
            break;
          case 't':
            text += '\t';
            break;
          case 'u': {
            auto u = hex4();
            if (!u) return false;
            char32_t c = *u;
            if (c >= 0xD800 && c < 0xDC00) {
              // A high surrogate pairs with an immediately following low one.
              if (s_.substr(pos_, 2) == "\\u") {
                const size_t save = pos_;
                pos_ += 2;
                auto lo = hex4();
                if (!lo) return false;
                if (*lo >= 0xDC00 && *lo < 0xE000) {
                  c = 0x10000 + ((c - 0xD800) << 10) + (*lo - 0xDC00);
                } else {
                  c = utf8::kReplacement;
                  // Rewinds so the following escape, which is not a low surrogate, is decoded on
                  // its own in the next pass of the loop.
                  pos_ = save;
                }
              } else {
                c = utf8::kReplacement;
              }
            } else if (c >= 0xDC00 && c < 0xE000) {
              c = utf8::kReplacement;
            }
            utf8::Append(text, c);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (b < 0x80) {
        text += static_cast<char>(b);
        ++pos_;
        continue;
      }
      size_t len;
      const char32_t c = utf8::Decode(s_, pos_, &len);
      // Only a one-byte replacement result counts as an invalid byte. The bytes of any other
      // sequence are copied unchanged.
      if (c == utf8::kReplacement && len == 1) {
        utf8::Append(text, utf8::kReplacement);
      } else {
        text.append(s_.substr(pos_, len));
      }
      pos_ += len;
    }
    return false;
  }

  static void writeString(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }

  bool object(std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    // Members are buffered, each value already compact, because their output order is known only
    // after the closing brace.
    std::vector<std::pair<std::string, std::string>> members;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out += "{}";
      return true;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      skipSpace();
      std::string v;
      // The same depth is passed on, because value adds one only for a nested container.
      if (!value(v, depth)) return false;
      members.emplace_back(std::move(key), std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return false;
    }
    // Sort by key keeping the order of equal keys, then keep the last of
    // each run: a repeated key holds its last value.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      // For {"b":1,"a":2,"b":3}, the stable sort gives a:2, b:1, b:3. b:1 is skipped because its
      // neighbour has the same key, so the output is {"a":2,"b":3}. Keys are compared as decoded
      // bytes.
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (!first) out += ',';
      first = false;
      writeString(members[i].first, out);
      out += ':';
      out += members[i].second;
    }
    out += '}';
    return true;
  }

  bool array(std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    // Elements keep their order and are written straight into out. A failure leaves partial text
    // there, which Value discards.
    out += '[';
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out += ']';
      return true;
    }
    while (true) {
      skipSpace();
      if (!value(out, depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        out += ',';
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out += ']';
        return true;
      }
      return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Text that does not parse is returned exactly as it came.
std::string ReEncodeJson(std::string_view raw) {
  scanner sc(raw);
  if (auto out = sc.Value()) return std::move(*out);
  return std::string(raw);
}

}  // namespace nimbrel::console
