# Shared helpers for the end-to-end tests: a scratch directory, the stand-in
# servers, and a private tmux server for driving the program as a person
# would. Source it; everything started here is stopped by `cleanup` on exit.

set -euo pipefail

BUILD_DIR=${NIMBREL_BUILD_DIR:?NIMBREL_BUILD_DIR must point at the build directory}
SOURCE_DIR=${NIMBREL_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
NIMBREL="$BUILD_DIR/nimbrel"
STANDIN="$BUILD_DIR/tests/ollama_standin"
SEARXNG_STANDIN="$BUILD_DIR/tests/searxng_standin"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-e2e-XXXXXX")
TMUX_SOCKET="nimbrel-e2e-$$"
PIDS=()
export XDG_CONFIG_HOME="$WORK/xdg"
unset NIMBREL_OLLAMA_HOST_URL NIMBREL_MODEL NIMBREL_WEB_SEARCH

cleanup() {
  tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pass_count=0
pass() {
  pass_count=$((pass_count + 1))
  echo "ok: $*"
}

# start_standin SCRIPT_JSON NAME: starts the stand-in Ollama server on a free
# port; sets ${NAME}_URL and ${NAME}_LOG.
start_standin() {
  local script=$1 name=$2
  local portfile="$WORK/$name.port" log="$WORK/$name.log"
  "$STANDIN" --script "$script" --port-file "$portfile" --log "$log" &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.05; done
  [ -s "$portfile" ] || fail "stand-in $name did not start"
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$(cat "$portfile")"
  printf -v "${name}_LOG" '%s' "$log"
}

# A settings file naming the server and model, in directory $1.
write_settings() {
  local dir=$1 url=$2 model=$3 web=${4:-}
  mkdir -p "$dir/.nimbrel"
  cat >"$dir/.nimbrel/settings.json" <<JSON
{
  "backend": {
    "url": "$url",
    "model": "$model",
    "ctx_size": 0
  },
  "max_tool_iterations": 100,
  "web_search": {
    "url": "$web"
  }
}
JSON
}

# tmux helpers: a private server, one window of the given size.
tmux_start() {
  local cols=$1 rows=$2 dir=$3
  shift 3
  tmux -L "$TMUX_SOCKET" -f /dev/null new-session -d -s e2e -x "$cols" -y "$rows" -c "$dir" \
    "env XDG_CONFIG_HOME='$XDG_CONFIG_HOME' TERM=xterm-256color $*; sleep 600"
}
tmux_keys() { tmux -L "$TMUX_SOCKET" send-keys -t e2e "$@"; }
tmux_screen() { tmux -L "$TMUX_SOCKET" capture-pane -p -t e2e; }
tmux_resize() { tmux -L "$TMUX_SOCKET" resize-window -t e2e -x "$1" -y "$2"; }
# wait_for TEXT [SECONDS]: waits until TEXT appears on the screen.
wait_for() {
  local text=$1 secs=${2:-10}
  local tries=$((secs * 20))
  for _ in $(seq "$tries"); do
    tmux_screen | grep -qF -- "$text" && return 0
    sleep 0.05
  done
  echo "---- screen ----" >&2
  tmux_screen >&2
  fail "timed out waiting for: $text"
}
