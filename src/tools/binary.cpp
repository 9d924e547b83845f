#include "tools/binary.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::tools {

bool isBinary(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto zeros = static_cast<double>(std::count(bytes.begin(), bytes.end(), '\0'));
  // Zero bytes per thousand, rounded half away from zero: 299.5 and above
  // (29.95%) counts as binary. Other control bytes and invalid UTF-8 do not
  // count, so text in other encodings is still text.
  const double perMille = std::round(zeros / static_cast<double>(bytes.size()) * 1000.0);
  return perMille >= 300.0;
}

}  // namespace nimbrel::tools
