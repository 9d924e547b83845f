#pragma once
// The line diff as first described, with the whole table of common-subsequence
// lengths, to check the compact implementation in tools/diff against: the
// diff test and the diff fuzzer compare its script step for step. Quadratic
// in memory, so only for small inputs.

#include <algorithm>
#include <string>
#include <vector>

#include "tools/diff.h"

namespace nimbrel::testing {

inline std::vector<tools::diffOp> ReferenceDiff(const std::vector<std::string>& a,
                                                const std::vector<std::string>& b) {
  using tools::diffKind;
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> t(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  std::vector<tools::diffOp> out;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({diffKind::kEqual, a[i++]});
      ++j;
    } else if (t[i + 1][j] < t[i][j + 1]) {
      out.push_back({diffKind::kAdded, b[j++]});
    } else {
      out.push_back({diffKind::kRemoved, a[i++]});
    }
  }
  while (i < n) out.push_back({diffKind::kRemoved, a[i++]});
  while (j < m) out.push_back({diffKind::kAdded, b[j++]});
  return out;
}

}  // namespace nimbrel::testing
