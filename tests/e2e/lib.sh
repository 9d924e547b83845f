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
# Prompt history goes to the scratch directory, never the user's own.
export XDG_STATE_HOME="$WORK/state"
unset NIMBREL_HISTORY_FILE
unset NIMBREL_OLLAMA_HOST_URL NIMBREL_MODEL NIMBREL_WEB_SEARCH
# A key of the user's own is never sent to a stand-in.
unset NIMBREL_API_KEY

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

# --- the server's protocol -------------------------------------------------------
# E2E_API=openai runs a script against the stand-in speaking the OpenAI
# protocol (unset: Ollama's): start_standin serves every script that way and
# write_settings names it. The rest of the script checks through the names
# below, which say what differs between the two protocols.
E2E_API=${E2E_API:-ollama}
case "$E2E_API" in
  ollama)
    CHAT_PATH=/api/chat
    POST_FAILED="post to ollama"
    ;;
  openai)
    CHAT_PATH=/v1/chat/completions
    POST_FAILED="post to server"
    ;;
  *)
    echo "E2E_API must be ollama or openai, not $E2E_API" >&2
    exit 2
    ;;
esac
# The python checks learn the protocol from E2E_API too (e2e_log.py, beside
# this file).
export E2E_API
export PYTHONPATH="$SOURCE_DIR/tests/e2e${PYTHONPATH:+:$PYTHONPATH}"
# Nothing is written into the source tree.
export PYTHONDONTWRITEBYTECODE=1
openai() { [ "$E2E_API" = openai ]; }

# model_row ROW: an extended regular expression for the model menu's row ROW
# as Ollama's catalogue shows it ("tiny:1b   777.5 MB   2024-03-17"), exact.
# Under OpenAI, /v1/models reports no size and the stand-in gives every model
# one creation date, so the row is the name, then that date.
model_row() {
  local quoted
  quoted=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$1")
  if openai; then quoted="${quoted%% *} +2024-05-01"; fi
  printf '%s\n' "$quoted"
}

# start_standin SCRIPT_JSON NAME: starts the stand-in server on a free port,
# speaking the protocol E2E_API names (a script that names its own protocol
# keeps it); sets ${NAME}_URL and ${NAME}_LOG.
start_standin() {
  local script=$1 name=$2
  local portfile="$WORK/$name.port" log="$WORK/$name.log"
  if openai; then
    python3 - "$script" "$WORK/$name.openai.json" <<'PY' || fail "stand-in $name: script not rewritten"
import json, sys
script = json.load(open(sys.argv[1]))
script.setdefault("protocol", "openai")
json.dump(script, open(sys.argv[2], "w"))
PY
    script="$WORK/$name.openai.json"
  fi
  "$STANDIN" --script "$script" --port-file "$portfile" --log "$log" &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.05; done
  [ -s "$portfile" ] || fail "stand-in $name did not start"
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$(cat "$portfile")"
  printf -v "${name}_LOG" '%s' "$log"
}

# A settings file naming the server and model, in directory $1; $5, when
# given, is the server's protocol ("backend.api"), otherwise the one E2E_API
# names, left out for Ollama as in files written before the setting existed;
# $6 is the context window.
write_settings() {
  local dir=$1 url=$2 model=$3 web=${4:-} api=${5:-} ctx=${6:-0}
  if [ -z "$api" ] && openai; then api=openai; fi
  local api_line=""
  [ -n "$api" ] && api_line=$',\n    "api": "'"$api"'"'
  mkdir -p "$dir/.nimbrel"
  cat >"$dir/.nimbrel/settings.json" <<JSON
{
  "backend": {
    "url": "$url",
    "model": "$model",
    "ctx_size": $ctx$api_line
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
    "env XDG_CONFIG_HOME='$XDG_CONFIG_HOME' XDG_STATE_HOME='$XDG_STATE_HOME' TERM=xterm-256color $*; sleep 600"
}
tmux_keys() { tmux -L "$TMUX_SOCKET" send-keys -t e2e "$@"; }
tmux_screen() { tmux -L "$TMUX_SOCKET" capture-pane -p -t e2e; }
tmux_resize() { tmux -L "$TMUX_SOCKET" resize-window -t e2e -x "$1" -y "$2"; }
# wait_for [-E] TEXT [SECONDS]: waits until TEXT appears on the screen; with
# -E, until a line matches TEXT as an extended regular expression.
wait_for() {
  local how=-F
  if [ "$1" = -E ]; then
    how=-E
    shift
  fi
  local text=$1 secs=${2:-10}
  local tries=$((secs * 20))
  for _ in $(seq "$tries"); do
    tmux_screen | grep -q "$how" -- "$text" && return 0
    sleep 0.05
  done
  echo "---- screen ----" >&2
  tmux_screen >&2
  fail "timed out waiting for: $text"
}

# --- helpers for whole-program sessions in tmux --------------------------------

# start_searxng SCRIPT_JSON NAME: starts the stand-in SearXNG instance on a free
# port (SCRIPT_JSON may be empty); sets ${NAME}_URL and ${NAME}_LOG.
start_searxng() {
  local script=$1 name=$2
  local portfile="$WORK/$name.port" log="$WORK/$name.log"
  local args=(--port-file "$portfile" --log "$log")
  [ -n "$script" ] && args+=(--script "$script")
  "$SEARXNG_STANDIN" "${args[@]}" &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.05; done
  [ -s "$portfile" ] || fail "stand-in $name did not start"
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$(tr -d '\n' <"$portfile")"
  printf -v "${name}_LOG" '%s' "$log"
}

# pane_script NAME [ARGS...]: writes $WORK/NAME.sh, a pane command that records
# the terminal mode (stty -g) to NAME.stty_before and NAME.stty_after around one
# run of the program, its standard error to NAME.err and its exit status to
# NAME.rc; prints the script's path.
pane_script() {
  local name=$1
  shift
  local quoted=""
  [ $# -gt 0 ] && quoted=$(printf ' %q' "$@")
  cat >"$WORK/$name.sh" <<SH
#!/bin/sh
# Ctrl+C in the pane reaches the whole foreground group; the wrapper must
# outlive it (a caught signal is reset to the default for the program).
trap : INT
export XDG_CONFIG_HOME='$XDG_CONFIG_HOME' XDG_STATE_HOME='$XDG_STATE_HOME' TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8
stty -g >'$WORK/$name.stty_before'
'$NIMBREL'$quoted 2>'$WORK/$name.err'
echo \$? >'$WORK/$name.rc.tmp'
stty -g >'$WORK/$name.stty_after'
mv '$WORK/$name.rc.tmp' '$WORK/$name.rc'
exec sleep 600
SH
  chmod +x "$WORK/$name.sh"
  echo "$WORK/$name.sh"
}

# tmux_start_pane COLS ROWS DIR NAME [ARGS...]: like tmux_start, with the pane
# running the program directly through pane_script NAME (the wrapper is the
# pane's only shell, so Ctrl+C cannot end the pane).
tmux_start_pane() {
  local cols=$1 rows=$2 dir=$3 name=$4
  shift 4
  local script
  script=$(pane_script "$name" "$@")
  # -u: the pane speaks UTF-8 whatever the caller's locale.
  tmux -u -L "$TMUX_SOCKET" -f /dev/null new-session -d -s e2e -x "$cols" -y "$rows" -c "$dir" "$script"
}

# pane_finished NAME [SECONDS]: waits for the run of pane_script NAME to end and
# checks that it ended with status 0, left the terminal mode as it found it and
# wrote nothing to standard error beyond the lines allowed by the pattern $3
# (sanitizer reports included).
pane_finished() {
  local name=$1 secs=${2:-10} allowed=${3:-}
  for _ in $(seq $((secs * 20))); do [ -f "$WORK/$name.rc" ] && break; sleep 0.05; done
  [ -f "$WORK/$name.rc" ] || { tmux_screen >&2 || true; fail "$name: the program did not end"; }
  [ "$(cat "$WORK/$name.rc")" = 0 ] || { cat "$WORK/$name.err" >&2; fail "$name: status $(cat "$WORK/$name.rc")"; }
  cmp -s "$WORK/$name.stty_before" "$WORK/$name.stty_after" ||
    fail "$name: terminal mode changed: $(cat "$WORK/$name.stty_before") -> $(cat "$WORK/$name.stty_after")"
  local extra
  if [ -n "$allowed" ]; then
    extra=$(grep -v -e '^$' -e "$allowed" "$WORK/$name.err" || true)
  else
    extra=$(grep -v '^$' "$WORK/$name.err" || true)
  fi
  [ -z "$extra" ] || fail "$name: unexpected standard error: $extra"
}

# tmux_type TEXT: types TEXT literally (no key names).
tmux_type() { tmux -L "$TMUX_SOCKET" send-keys -t e2e -l -- "$1"; }
# tmux_history: the whole pane, scroll-back included, wrapped lines joined.
tmux_history() { tmux -L "$TMUX_SOCKET" capture-pane -p -J -S - -t e2e; }
# wait_for_history TEXT [SECONDS]: like wait_for, over the scroll-back too.
wait_for_history() {
  local text=$1 secs=${2:-10}
  for _ in $(seq $((secs * 20))); do
    tmux_history | grep -qF -- "$text" && return 0
    sleep 0.05
  done
  echo "---- screen ----" >&2
  tmux_history | tail -40 >&2
  fail "timed out waiting for: $text"
}
# wait_prompt [SECONDS]: waits until the last thing on the screen is an empty
# framed prompt, i.e. the program is reading the next line.
wait_prompt() {
  local secs=${1:-10}
  for _ in $(seq $((secs * 20))); do
    tmux_screen | grep -v '^[[:space:]]*$' | tail -2 | head -1 | grep -qE '^│ ›[[:space:]]*│$' && return 0
    sleep 0.05
  done
  echo "---- screen ----" >&2
  tmux_screen >&2
  fail "timed out waiting for an empty prompt"
}
# submit TEXT: waits for an empty prompt, types TEXT and Enter.
submit() {
  wait_prompt
  tmux_type "$1"
  tmux_keys Enter
}
# menu_pick TEXT: in an open menu, moves down until the selected entry (❯)
# contains TEXT and chooses it.
menu_pick() {
  local text=$1
  for _ in $(seq 20); do
    if tmux_screen | grep '❯' | tail -1 | grep -qF -- "$text"; then
      tmux_keys Enter
      return 0
    fi
    tmux_keys Down
    sleep 0.1
  done
  tmux_screen >&2
  fail "no menu entry: $text"
}
