#!/usr/bin/env bash
# Renders the same 50 KB Markdown answer three ways in one run and prints the
# times and ratios:
#   ours      the console's renderer (markdown_bench, in process)
#   cmark-lib cmark-gfm parsing and rendering HTML (markdown_bench, in process)
#   cmark-cmd the cmark-gfm command rendering HTML, process start included
# Usage: bench/markdown_vs_cmark.sh [build-dir]   (a build configured with
# -DNIMBREL_BENCH=ON and -DCMAKE_BUILD_TYPE=Release; default build-bench)
set -euo pipefail

build=${1:-${NIMBREL_BUILD_DIR:-build-bench}}
bin="$build/bench/markdown_bench"
[[ -x "$bin" ]] || { echo "no $bin: configure with -DNIMBREL_BENCH=ON and build markdown_bench" >&2; exit 1; }
command -v cmark-gfm >/dev/null || { echo "cmark-gfm command not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" --dump_sample="$tmp/answer.md"
size=$(wc -c <"$tmp/answer.md")

# Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,...
"$bin" --benchmark_format=csv --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null >"$tmp/bench.csv"
# Column 3 is wall time, 4 CPU time; on a shared machine CPU time is the
# steadier figure, so both are shown.
median() { awk -F, -v n="\"$1_median\"" -v col="$2" '$1 == n { print $col }' "$tmp/bench.csv"; }
ours_us=$(median BM_RenderMarkdown50KB 3)
lib_us=$(median BM_CmarkGfmHtml50KB 3)
ours_cpu=$(median BM_RenderMarkdown50KB 4)
lib_cpu=$(median BM_CmarkGfmHtml50KB 4)

runs=200
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do
  cmark-gfm -e table -e strikethrough -e autolink -e tasklist "$tmp/answer.md" >/dev/null
done
end=$(date +%s%N)
cmd_us=$(awk -v a="$start" -v b="$end" -v n="$runs" 'BEGIN { printf "%.1f", (b - a) / n / 1000 }')

awk -v size="$size" -v ours="$ours_us" -v lib="$lib_us" -v cmd="$cmd_us" \
    -v oursCpu="$ours_cpu" -v libCpu="$lib_cpu" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "sample: %d bytes of Markdown; load average %s\n", size, load
  printf "                                          wall        cpu\n"
  printf "ours (terminal render, in process):   %8.1f us %8.1f us  (target < 5000 us)\n", ours, oursCpu
  printf "cmark-gfm library (HTML, in process): %8.1f us %8.1f us\n", lib, libCpu
  printf "cmark-gfm command (HTML, per run):    %8.1f us\n", cmd
  printf "ratio ours / cmark-gfm library:  %.2f wall, %.2f cpu\n", ours / lib, oursCpu / libCpu
  printf "ratio ours / cmark-gfm command:  %.2f wall\n", ours / cmd
}'
