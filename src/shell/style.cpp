#include "shell/style.h"

#include "base/utf8.h"
#include "console/output_filter.h"

namespace nimbrel::shell {

void notice(std::ostream& out, std::string_view msg) {
  out << " (" << msg << ")\n";
  out.flush();
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = utf8::Decode(s, i, &len);
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (control || (c == utf8::kReplacement && len == 1)) {
      utf8::Append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string errText(const Error& e) { return console::Neutralize(e.Message()); }

}  // namespace nimbrel::shell
