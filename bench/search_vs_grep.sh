#!/usr/bin/env bash
# Times the content search, the name search and the tree tool side by side
# with grep, rg, find and tree on the same large real tree, in one run, and
# prints the ratios (ours / theirs: below 1 means ours is faster).
#
#   bench/search_vs_grep.sh [DIR...]        (default: /usr/include /usr/share)
#
# Needs the tools_bench program of a Release build configured with
# -DNIMBREL_BENCH=ON; set TOOLS_BENCH to its path, or NIMBREL_BUILD_DIR to the
# build directory. RUNS sets how many timed rounds are taken (best of).
set -euo pipefail

build=${NIMBREL_BUILD_DIR:-build}
bin=${TOOLS_BENCH:-$build/bench/tools_bench}
if [ ! -x "$bin" ]; then
  echo "tools_bench not found at $bin (build with -DNIMBREL_BENCH=ON)" >&2
  exit 1
fi
if [ $# -gt 0 ]; then roots=("$@"); else roots=(/usr/include /usr/share); fi
runs=${RUNS:-5}
query=zqxjvwkq-matches-nothing
export LC_ALL=C

files=$(find "${roots[@]}" -type f 2>/dev/null | wc -l)
echo "tree: ${roots[*]} ($files files), best of $runs rounds"

now() { date +%s%N; }

# Runs one command, output discarded, and prints its wall time in ns.
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1 || true
  end=$(now)
  echo $((end - start))
}

# compare LABEL -- OURS... -- THEIRS...: alternates the two commands round by
# round (so that both see the same cache and machine load) and prints the
# best times and their ratio.
compare() {
  local label=$1
  shift 2
  local ours=() theirs=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  # One warm-up each, so that both read from the page cache.
  timed "${ours[@]}" >/dev/null
  timed "${theirs[@]}" >/dev/null
  local bestOurs= bestTheirs= t i
  for ((i = 0; i < runs; i++)); do
    t=$(timed "${ours[@]}")
    if [ -z "$bestOurs" ] || [ "$t" -lt "$bestOurs" ]; then bestOurs=$t; fi
    t=$(timed "${theirs[@]}")
    if [ -z "$bestTheirs" ] || [ "$t" -lt "$bestTheirs" ]; then bestTheirs=$t; fi
  done
  awk -v l="$label" -v a="$bestOurs" -v b="$bestTheirs" \
    'BEGIN { printf "%-44s %6.3fx   (ours %.3f s, theirs %.3f s)\n", l, a / b, a / 1e9, b / 1e9 }'
}

compare "search (no match) vs grep -rn" -- \
  "$bin" search "{\"query\":\"$query\"}" "${roots[@]}" -- \
  grep -rn --exclude-dir='.*' "$query" "${roots[@]}"
if command -v rg >/dev/null; then
  compare "search (no match) vs rg -j1" -- \
    "$bin" search "{\"query\":\"$query\"}" "${roots[@]}" -- \
    rg -j1 -n "$query" "${roots[@]}"
fi
compare "search (expression, no match) vs grep -rnE" -- \
  "$bin" search '{"query":"zqx[0-9]+vwk"}' "${roots[@]}" -- \
  grep -rnE --exclude-dir='.*' 'zqx[0-9]+vwk' "${roots[@]}"
compare "find vs find -iname" -- \
  "$bin" find '{"name":"zqxjv"}' "${roots[@]}" -- \
  find "${roots[@]}" -iname '*zqxjv*'
compare "print_tree (whole drawing) vs tree -n" -- \
  "$bin" tree-full "${roots[@]}" -- \
  tree -n --noreport "${roots[@]}"
compare "print_tree (16 KB budget) vs tree -n" -- \
  "$bin" print_tree '{"path":"."}' "${roots[@]}" -- \
  tree -n --noreport "${roots[@]}"
