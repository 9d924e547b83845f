/*
 * Writes the shell's parenthesised notice line and filters outside text through OneLineField and
 * Neutralize from base.
 */
#include "shell/style.h"

#include "base/text_filter.h"
#include "base/utf8.h"

namespace nimbrel::shell {

void notice(std::ostream& out, std::string_view msg) {
  out << " (" << msg << ")\n";
  out.flush();
}

std::string printable(std::string_view s) { return OneLineField(s); }

std::string errText(const Error& e) { return Neutralize(e.Message()); }

}  // namespace nimbrel::shell
