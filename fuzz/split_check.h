#pragma once
// The property every incremental decoder's fuzzer checks: however the input
// is split into pieces, what is decoded is the same. decode takes the pieces
// in order and returns everything it decoded, errors included, as one text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::fuzz {

template <typename Decode>
void CheckSplitsAgree(std::string_view in, Decode decode) {
  const std::string whole = decode(std::vector<std::string_view>{in});

  // Two pieces, cut where the first byte says.
  const size_t cut = in.empty() ? 0 : static_cast<uint8_t>(in[0]) % (in.size() + 1);
  if (decode(std::vector<std::string_view>{in.substr(0, cut), in.substr(cut)}) != whole) {
    std::abort();
  }

  // One byte at a time.
  std::vector<std::string_view> bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  if (decode(bytes) != whole) std::abort();
}

}  // namespace nimbrel::fuzz
