/*
 * Parses bytes the terminal sends back. splitAnswers walks them once, picking out the OSC 11
 * colour text and the CSI ? ... c device-attributes reply while copying every other byte to typed.
 * darkColour turns an rgb: colour into a dark or light verdict through component.
 */
#include "term/bg_query.h"

#include <array>

#include "base/strings.h"

namespace nimbrel::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\a';

// One component of "rgb:": 1 to 4 hex digits scaled to 0..1.
std::optional<double> component(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : hex) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
  }
  // Scales by the largest value that many digits can hold: "ff" gives 255/255 = 1.0, "8" gives
  // 8/15, about 0.53.
  const unsigned max = (1u << (4 * hex.size())) - 1;
  return static_cast<double>(value) / max;
}

}  // namespace

terminalAnswers splitAnswers(std::string_view b) {
  terminalAnswers out;
  size_t i = 0;
  while (i < b.size()) {
    if (b[i] == kEsc && i + 1 < b.size() && b[i + 1] == ']') {
      // An OSC answer, ended by BEL or ST (ESC \).
      size_t end = i + 2;
      while (end < b.size() && b[end] != kBel && b[end] != kEsc) ++end;
      // With no terminator yet, the rest of the buffer is discarded rather than copied to typed.
      if (end >= b.size()) break;  // cut off: dropped
      const std::string_view body = b.substr(i + 2, end - (i + 2));
      // A later OSC 11 answer replaces an earlier one; other OSC answers are skipped.
      if (HasPrefix(body, "11;")) out.background = std::string(body.substr(3));
      i = end + (b[end] == kEsc ? 2 : 1);
      continue;
    }
    if (b[i] == kEsc && i + 2 < b.size() && b[i + 1] == '[' && b[i + 2] == '?') {
      // The device-attributes answer: CSI ? digits and semicolons c.
      size_t end = i + 3;
      while (end < b.size() && ((b[end] >= '0' && b[end] <= '9') || b[end] == ';')) ++end;
      // A CSI ? sequence unfinished at the end is dropped too; one ended by anything but 'c' falls
      // through, so its ESC is kept as a typed key.
      if (end >= b.size()) break;
      if (b[end] == 'c') {
        out.deviceAttributes = true;
        i = end + 1;
        continue;
      }
    }
    out.typed += b[i];
    ++i;
  }
  return out;
}

std::optional<bool> darkColour(std::string_view rgb) {
  if (!HasPrefix(rgb, "rgb:")) return std::nullopt;
  rgb.remove_prefix(4);
  std::array<double, 3> c{};
  for (size_t k = 0; k < 3; ++k) {
    const size_t slash = rgb.find('/');
    // The first two parts end at a slash and the third takes the rest, so "rgb:1/2/3/4" fails in
    // component on "3/4".
    const std::string_view part = k < 2 ? rgb.substr(0, slash) : rgb;
    if (k < 2 && slash == std::string_view::npos) return std::nullopt;
    const std::optional<double> v = component(part);
    if (!v) return std::nullopt;
    c[k] = *v;
    if (k < 2) rgb.remove_prefix(slash + 1);
  }
  // Relative luminance (Rec. 709 weights) of the colour as given.
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2] < 0.5;
}

}  // namespace nimbrel::term
