#!/usr/bin/env bash
# The folder dependencies that docs/ARCHITECTURE.md lists must be exactly the
# ones the sources' #include lines make, so the document cannot drift from the
# code: a new include across folders needs the document's consent.
set -euo pipefail
src=${NIMBREL_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}

documented=$(sed -n '/^```deps$/,/^```$/p' "$src/docs/ARCHITECTURE.md" | { grep -- '->' || true; } | sort)

actual=$(
  for dir in "$src"/src/*/; do
    folder=$(basename "$dir")
    deps=$(grep -hoE '^#include "[a-z_]+/' "$dir"*.h "$dir"*.cpp 2>/dev/null |
      sed -E 's/#include "([a-z_]+)\//\1/' | grep -vx "$folder" | sort -u | paste -sd, - |
      sed 's/,/, /g')
    if [ -n "$deps" ]; then echo "$folder -> $deps"; fi
  done | sort
)

if [ "$documented" != "$actual" ]; then
  echo "docs/ARCHITECTURE.md lists:"; echo "$documented"
  echo "the includes make:"; echo "$actual"
  diff <(echo "$documented") <(echo "$actual") || true
  exit 1
fi
echo "1 passed, 0 failed"
