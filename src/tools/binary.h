#pragma once
// isBinary tells binary data from text by looking at the first bytes of a
// file; used by read_file and the content search.

#include <string_view>

namespace nimbrel::tools {

bool isBinary(std::string_view bytes);

}  // namespace nimbrel::tools
