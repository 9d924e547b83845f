#!/usr/bin/env bash
# Times the Ollama client reading a long chat stream (100,000 chunks) from the
# stand-in server against `curl -sN` reading the same stream to /dev/null, in
# one run, alternating the two, and prints the medians and their ratio. The
# target is a ratio within 1.5.
#
#   [API=openai] [BASELINE=other/bench/stream_read] bench/stream_vs_curl.sh [BUILD_DIR] [ROUNDS]
#
# API=openai runs the same comparison on the OpenAI protocol: the stand-in
# serves /v1/chat/completions as server-sent events, curl reads that, and the
# OpenAI-protocol client is timed against it.
#
# BASELINE names the stream_read of a second build (an earlier commit; before
# it had its own program, stream_bench did the reading); it reads the same
# stream in the same rounds, for a before/after comparison.
#
# BUILD_DIR (default $NIMBREL_BUILD_DIR, else build-bench) must have been
# configured with -DNIMBREL_BENCH=ON and built with the targets ollama_standin
# and stream_read; a Release build gives meaningful numbers.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${NIMBREL_BUILD_DIR:-$src_dir/build-bench}}
rounds=${2:-7}
chunks=100000
standin=$build/tests/ollama_standin
client=$build/bench/stream_read
for prog in "$standin" "$client"; do
  [[ -x $prog ]] || { echo "missing $prog (build with -DNIMBREL_BENCH=ON)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

api=${API:-ollama}
chat_path=/api/chat
client_args=()
protocol='"ollama"'
if [[ $api == openai ]]; then
  chat_path=/v1/chat/completions
  client_args=(--openai)
  protocol='"openai"'
fi

# One long reply per request, two requests per round.
{
  printf '{"protocol":%s,"replies":[' "$protocol"
  for ((i = 0; i < 2 * rounds; i++)); do
    ((i > 0)) && printf ','
    printf '{"chunks":[{"content":"token ","repeat":%d},{"done":true,"prompt_eval_count":26,"eval_count":%d}]}' "$chunks" "$chunks"
  done
  if [[ -n ${BASELINE:-} ]]; then
    for ((i = 0; i < rounds; i++)); do
      printf ',{"chunks":[{"content":"token ","repeat":%d},{"done":true,"prompt_eval_count":26,"eval_count":%d}]}' "$chunks" "$chunks"
    done
  fi
  printf ']}\n'
} >"$work/script.json"

"$standin" --script "$work/script.json" --port-file "$work/port" &
pid=$!
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.05; done
[[ -s $work/port ]] || { echo "the stand-in did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")"
body='{"model":"qwen3:8b","messages":[{"role":"user","content":"Write a long answer."}],"stream":true}'

# Wall time of each run, and the CPU time (user + system) it used; on a
# shared machine the CPU time says more about the work each side does.
curl_times=()
client_times=()
curl_cpu=()
client_cpu=()
base_times=()
base_cpu=()
timed() {  # prints "wall_us cpu_us" for the command
  local t0 t1 cpu
  t0=$(date +%s%N)
  cpu=$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null; } 2>&1 | awk '{printf "%d", ($1 + $2) * 1000000}')
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $cpu"
}
for ((r = 0; r < rounds; r++)); do
  read -r w c < <(timed curl -sN -H 'Content-Type: application/json' -d "$body" "$url$chat_path")
  curl_times+=("$w")
  curl_cpu+=("$c")
  read -r w c < <(timed "$client" --read "$url" "${client_args[@]}")
  client_times+=("$w")
  client_cpu+=("$c")
  if [[ -n ${BASELINE:-} ]]; then
    read -r w c < <(timed "$BASELINE" --read "$url" "${client_args[@]}")
    base_times+=("$w")
    base_cpu+=("$c")
  fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
fastest() { printf '%s\n' "$@" | sort -n | head -1; }
# The fastest run shows what each side needs when the machine leaves it
# alone; the median shows the typical run.
awk -v c="$(median "${curl_times[@]}")" -v k="$(median "${client_times[@]}")" \
  -v cf="$(fastest "${curl_times[@]}")" -v kf="$(fastest "${client_times[@]}")" \
  -v cc="$(median "${curl_cpu[@]}")" -v kc="$(median "${client_cpu[@]}")" \
  -v n="$chunks" -v r="$rounds" -v api="$api" -v load="$(cut -d' ' -f1 /proc/loadavg 2>/dev/null)" 'BEGIN {
  printf "stream of %d chunks, %d rounds, load average %s (process start included)\n", n, r, load
  printf "               median wall  fastest wall  median cpu\n"
  printf "curl -sN:      %8.1f ms   %8.1f ms   %8.1f ms\n", c / 1000, cf / 1000, cc / 1000
  printf "%-6s client: %8.1f ms   %8.1f ms   %8.1f ms\n", api, k / 1000, kf / 1000, kc / 1000
  printf "ratio client/curl: median %.2f, fastest %.2f (target <= 1.5)\n", k / c, kf / cf
}'
if [[ -n ${BASELINE:-} ]]; then
  awk -v c="$(median "${curl_times[@]}")" -v b="$(median "${base_times[@]}")" \
    -v bf="$(fastest "${base_times[@]}")" -v bc="$(median "${base_cpu[@]}")" \
    -v cf="$(fastest "${curl_times[@]}")" 'BEGIN {
    printf "baseline:      %8.1f ms   %8.1f ms   %8.1f ms\n", b / 1000, bf / 1000, bc / 1000
    printf "ratio baseline/curl: median %.2f, fastest %.2f\n", b / c, bf / cf
  }'
fi
